"""A root of its own, as root: what a run writes at / goes with it."""
import os
import shutil
import subprocess
import tempfile

from .process import MEMORY_CHECKED

THROWAWAY_ROOT_SETUP = r"""
fail() { echo "throwaway root: $*" >&2; exit 97; }
top=$1; shift
# Nothing mounted here may reach the system's own mount table. Where / is no mount point (a
# chroot), its propagation cannot be changed: the tmpfs then goes over /proc, made private first.
if mount --make-rprivate / 2>/dev/null; then
    mount -t tmpfs -o mode=755 zconv-root "$top" || fail "no tmpfs"
else
    mount --make-private /proc 2>/dev/null && mount -t tmpfs -o mode=755 zconv-root /proc || fail "no private mount"
    top=/proc
fi
root=$top/root  # a folder, no mount point, as a chroot's root
mkdir "$root" "$root/proc" "$root/tmp" "$root/usr" "$root/etc" || fail "mkdir"
chmod 1777 "$root/tmp"
mount --rbind /usr "$root/usr" && mount --make-rslave "$root/usr" || fail "no /usr"
for name in bin sbin lib lib32 lib64 libx32; do
    if [ -L "/$name" ]; then
        ln -s "$(readlink "/$name")" "$root/$name"
    elif [ -d "/$name" ]; then
        mkdir "$root/$name" && mount --rbind "/$name" "$root/$name" && mount --make-rslave "$root/$name" || fail "/$name"
    fi
done
mount -t proc proc "$root/proc" || fail "no /proc"
printf '%s\n' "$ZCONV_ROOT_BINDS" | while IFS= read -r folder; do
    [ -n "$folder" ] || continue
    mkdir -p "$root$folder" && mount --rbind "$folder" "$root$folder" && mount --make-rslave "$root$folder" || fail "$folder"
done || exit $?
cd /
exec chroot "$root" /bin/sh -c "$ZCONV_ROOT_SCRIPT" sh "$@"
"""


def in_a_root_of_its_own(case, script, binds, args=(), env=None, preexec_fn=None):
    """Runs the sh `script` (with `args` as $1...) chrooted into a root of its own, in a mount
    namespace of its own: a tmpfs holding /usr and its links, a fresh /proc, and each folder of
    `binds` at its own path; its root is a folder in that tmpfs, not a mount point, as a chroot's
    is. What the script writes outside the folders bound goes with the namespace. Returns the
    finished process; the case is skipped where this machine allows no such root."""
    case.require_root("a mount namespace and a chroot")
    if not shutil.which("unshare") or not shutil.which("chroot"):
        case.skipTest("unshare and chroot are needed (util-linux, coreutils)")
    if MEMORY_CHECKED:
        case.skipTest("a memory checker's files are not in the root of its own")
    top = tempfile.mkdtemp(prefix="zconv-root-")
    case.addCleanup(os.rmdir, top)
    environment = dict(env or os.environ, ZCONV_ROOT_SCRIPT=script,
                       ZCONV_ROOT_BINDS="\n".join(os.fsdecode(b) for b in binds))
    proc = subprocess.run(["unshare", "-m", "--propagation", "unchanged", "sh", "-c", THROWAWAY_ROOT_SETUP, "sh", top]
                          + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=environment, timeout=120, preexec_fn=preexec_fn)
    if proc.returncode == 97 and proc.stderr.startswith(b"throwaway root:"):
        case.skipTest(proc.stderr.decode(errors="replace").strip())
    return proc
