"""Makes the Windows release zip: zconv.exe, README.txt and LICENSE.txt, the text files in UTF-8
with CR LF line ends (README.txt with a byte-order mark, so that Notepad on any Windows reads it as
UTF-8). Every entry has the same fixed time, so that the same files give the same zip.

    make_zip.py ZCONV_EXE VERSION SOURCE_DATE_EPOCH OUTPUT_ZIP
    make_zip.py --texts VERSION FOLDER    only the two texts, into FOLDER (for the installer)
"""
import os
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))


def windows_text(path, bom=False, version=None):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if version is not None:
        text = text.replace("@VERSION@", version)
    return ("\ufeff" if bom else "").encode("utf-8") + text.replace("\n", "\r\n").encode("utf-8")


def entry(name, when):
    info = zipfile.ZipInfo(name, date_time=time.gmtime(when)[:6])
    info.compress_type = zipfile.ZIP_DEFLATED
    info.create_system = 0  # MS-DOS: no Unix modes
    return info


def texts(version):
    return [("README.txt", windows_text(os.path.join(HERE, "README.txt"), bom=True, version=version)),
            ("LICENSE.txt", windows_text(os.path.join(TOP, "LICENSE")))]


def main(exe, version, epoch, output):
    when = max(int(epoch), 315532800)  # zip times begin in 1980
    with open(exe, "rb") as f:
        files = [("zconv.exe", f.read())] + texts(version)
    with zipfile.ZipFile(output, "w") as z:
        for name, data in files:
            z.writestr(entry(name, when), data)


def write_texts(version, folder):
    for name, data in texts(version):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--texts":
        write_texts(*sys.argv[2:])
    elif len(sys.argv) == 5:
        main(*sys.argv[1:])
    else:
        sys.exit(__doc__)
