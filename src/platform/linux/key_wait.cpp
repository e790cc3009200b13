// The Linux key wait: one key from /dev/tty taken raw, whose mode a stop puts back and a continue
// takes again, and which a mode another program set meanwhile leaves alone.
#include "platform/linux/posix.h"
#include "platform/linux/stops.h"
#include "platform/linux/terminal.h"
#include "platform/platform.h"
#include "platform/test_hooks.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

namespace {


using posix::Descriptor;

// The terminal the key wait has put in raw mode, its mode before, the raw mode asked for, and the
// mode the terminal then held, for a stop to put back and a continue to take again.
volatile std::sig_atomic_t raw_terminal = -1;
termios terminal_mode_before;
termios terminal_mode_raw;
termios terminal_mode_set;

bool same_mode(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// --- key wait -------------------------------------------------------------------------------

constexpr int key_piece_timeout_ms = 50;

// One byte from the terminal; with a timeout, only when it arrives within it.
bool read_key_byte(int fd, unsigned char& byte, int timeout_ms = -1)
{
    if (timeout_ms >= 0) {
        pollfd p{fd, POLLIN, 0};
        int ready;
        do
            ready = ::poll(&p, 1, timeout_ms);
        while (ready < 0 && errno == EINTR);
        if (ready <= 0)
            return false;
    }
    ssize_t n;
    do
        n = ::read(fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    return n == 1;
}

// The rest of an escape sequence (cursor and function keys send ESC [ ... final, or ESC O x),
// so that one press leaves none of its bytes behind.
void consume_escape_sequence(int fd)
{
    unsigned char byte;
    if (!read_key_byte(fd, byte, key_piece_timeout_ms))
        return; // the Esc key itself
    if (byte == 'O') {
        read_key_byte(fd, byte, key_piece_timeout_ms);
        return;
    }
    if (byte != '[')
        return; // Alt with a key
    bool first = true;
    for (int i = 0; i < 16 && read_key_byte(fd, byte, key_piece_timeout_ms); ++i) {
        if (first && byte == '[') { // the Linux console's F1 to F5: ESC [ [ A
            first = false;
            continue;
        }
        first = false;
        if (byte >= 0x40 && byte <= 0x7E)
            return;
    }
}

// The continuation bytes of a UTF-8 character typed as one key.
void consume_utf8_tail(int fd, unsigned char lead)
{
    int tail = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    unsigned char byte;
    while (tail-- > 0 && read_key_byte(fd, byte, key_piece_timeout_ms)) {
    }
}

void read_one_key(int fd)
{
    unsigned char byte;
    if (!read_key_byte(fd, byte))
        return;
    if (byte == 0x1B)
        consume_escape_sequence(fd);
    else if (byte >= 0xC2 && byte <= 0xF4)
        consume_utf8_tail(fd, byte);
}

} // namespace

// Only a mode that is still the one the wait set is put back: a program that changed the terminal
// meanwhile (a pager reading zconv's report) keeps its own, and puts back its own.
void posix::restore_terminal() noexcept
{
    termios now;
    int fd = raw_terminal;
    if (fd >= 0 && ::tcgetattr(fd, &now) == 0 && same_mode(now, terminal_mode_set))
        ::tcsetattr(fd, TCSANOW, &terminal_mode_before);
}

namespace {

// After a stop the terminal is as zconv found it (zconv put it back, or the shell put back the
// same mode): the wait takes it raw again. A mode another program set meanwhile stays its own.
void retake_terminal() noexcept
{
    termios now;
    int fd = raw_terminal;
    if (fd >= 0 && ::tcgetattr(fd, &now) == 0 && same_mode(now, terminal_mode_before) &&
        ::tcsetattr(fd, TCSANOW, &terminal_mode_raw) == 0)
        ::tcgetattr(fd, &terminal_mode_set);
}

void catch_during_wait(int signal, void (*handler)(int), struct sigaction* before = nullptr)
{
    struct sigaction action{};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask); // nothing else touches the terminal's record meanwhile
    ::sigaction(signal, &action, before);
}

// A stop from outside (kill -TSTP; Ctrl+Z is an ordinary key in raw mode) gives the terminal back
// to the shell as it was, then stops the way the signal would have, so that the shell sees a
// stopped job. Where the stop is not carried out (an orphaned process group), the wait goes on.
void stop_during_wait(int) noexcept
{
    int saved_errno = errno;
    posix::restore_terminal();
    struct sigaction defaults{};
    defaults.sa_handler = SIG_DFL;
    ::sigaction(SIGTSTP, &defaults, nullptr);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, SIGTSTP);
    ::raise(SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr); // stopped here until continued
    ::sigprocmask(SIG_BLOCK, &just_this, nullptr);
    catch_during_wait(SIGTSTP, stop_during_wait);
    retake_terminal();
    errno = saved_errno;
}

// Also after kill -STOP, which cannot be caught, and whose shell put back its own mode.
void continue_during_wait(int) noexcept
{
    int saved_errno = errno;
    retake_terminal();
    errno = saved_errno;
}

// The job-control signals held back while the wait's record of the terminal changes.
struct JobSignalsHeld {
    sigset_t before;
    JobSignalsHeld()
    {
        sigset_t job;
        sigemptyset(&job);
        sigaddset(&job, SIGTSTP);
        sigaddset(&job, SIGCONT);
        ::sigprocmask(SIG_BLOCK, &job, &before);
    }
    ~JobSignalsHeld() { ::sigprocmask(SIG_SETMASK, &before, nullptr); }
    JobSignalsHeld(const JobSignalsHeld&) = delete;
    JobSignalsHeld& operator=(const JobSignalsHeld&) = delete;
};

// While the wait has the terminal raw, a stop and a continue look after its mode; before and after,
// they act as they did.
struct JobSignalsCaught {
    struct sigaction stop_before{};
    struct sigaction continue_before{};
    bool stop_caught = false;
    JobSignalsCaught()
    {
        // A run started with stops ignored (a shell without job control) keeps ignoring them.
        stop_caught = ::sigaction(SIGTSTP, nullptr, &stop_before) == 0 && stop_before.sa_handler != SIG_IGN;
        if (stop_caught)
            catch_during_wait(SIGTSTP, stop_during_wait);
        catch_during_wait(SIGCONT, continue_during_wait, &continue_before);
    }
    ~JobSignalsCaught()
    {
        if (stop_caught)
            ::sigaction(SIGTSTP, &stop_before, nullptr);
        ::sigaction(SIGCONT, &continue_before, nullptr);
    }
    JobSignalsCaught(const JobSignalsCaught&) = delete;
    JobSignalsCaught& operator=(const JobSignalsCaught&) = delete;
};

} // namespace

void wait_for_key()
{
    Descriptor tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty.fd < 0)
        return;
    termios saved;
    if (::tcgetattr(tty.fd, &saved) != 0)
        return;
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    std::optional<JobSignalsCaught> caught;
    {
        // No stop or continue between the change and its record, which lets a stop put the
        // terminal back and a continue take it again. TCSANOW, not TCSAFLUSH: a key typed during
        // the conversions must end the wait. The mode is read back as the terminal holds it, to be
        // known again later.
        JobSignalsHeld job_held;
        posix::StopsHeld held;
        terminal_mode_before = saved;
        terminal_mode_raw = raw;
        if (::tcsetattr(tty.fd, TCSANOW, &raw) != 0 || ::tcgetattr(tty.fd, &terminal_mode_set) != 0) {
            ::tcsetattr(tty.fd, TCSANOW, &saved);
            return;
        }
        raw_terminal = tty.fd;
        caught.emplace();
    }
    test_hooks::event("key wait");
    read_one_key(tty.fd);
    test_hooks::event("key read");
    JobSignalsHeld job_held;
    posix::StopsHeld held;
    posix::restore_terminal();
    raw_terminal = -1;
    caught.reset();
}

} // namespace platform
