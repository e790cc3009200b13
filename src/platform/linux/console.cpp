// The Linux side of the process and its console: standard output written at once (in the
// terminal's encoding on a terminal) and the key wait on /dev/tty, whose mode a stop puts back.
#include "platform/linux/cp932.h"
#include "platform/linux/posix.h"
#include "platform/platform.h"
#include "platform/report_line.h"
#include "platform/status_line.h"
#include "platform/test_hooks.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

namespace {

using posix::Descriptor;

// The terminal the key wait has put in raw mode, its mode before, and the mode the wait set, for
// a stop to put back.
volatile std::sig_atomic_t raw_terminal = -1;
termios terminal_mode_before;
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

// --- console ------------------------------------------------------------------------------

// A terminal shows the report in its locale's encoding when that is UTF-8 (as nearly every
// terminal today decodes), else as zconv's own CP932 bytes. The locale is asked once and then put
// back to "C", so that nothing else in the run depends on it.
ConsoleForm standard_output_form()
{
    ConsoleForm form;
    form.terminal = ::isatty(STDOUT_FILENO) == 1;
    if (form.terminal && std::setlocale(LC_CTYPE, "") != nullptr) {
        form.utf8 = std::strcmp(::nl_langinfo(CODESET), "UTF-8") == 0;
        std::setlocale(LC_CTYPE, "C");
    }
    return form;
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

void start()
{
    // A reader that went away must not end the run: every file still gets converted. A write past
    // the file-size limit fails like a full disk, for that output alone.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    posix::handle_stops();
    posix::tune_heap();
}

namespace {

const ConsoleForm& output_form()
{
    static const ConsoleForm form = standard_output_form();
    return form;
}

// Nothing can be done about a console that will not take the text; the run goes on.
void write_out(std::string_view text)
{
    posix::write_all(STDOUT_FILENO, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::size_t terminal_columns()
{
    winsize size{};
    return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col : 80;
}

} // namespace

void print_plain(std::string_view text)
{
    write_out(text);
}

bool status_console()
{
    return output_form().terminal;
}

// Drawn over the line the cursor is on, one column short of its end, so that it never wraps.
void draw_status(const Status& status)
{
    const ConsoleForm& form = output_form();
    std::string text = status_text(status, form.utf8 ? status.step.utf8 : status.step.cp932, status.percent,
                                   harmless_name(status.name.text, form.utf8));
    write_out("\r" + fit_columns(text, form.utf8, terminal_columns() - 1) + "\x1b[K");
}

void erase_status()
{
    write_out("\r\x1b[K");
}

// A terminal shows each name in its own encoding, as the user named it; anything else keeps the
// report in CP932, names included.
void print(const Words& pattern, std::initializer_list<Name> names, const Words& ending)
{
    const ConsoleForm& form = output_form();
    std::vector<std::string> converted;
    for (const Name& name : names)
        converted.push_back(form.terminal ? name.text : posix::cp932_name(name.text));
    std::vector<std::string_view> texts(converted.begin(), converted.end());
    write_out(report_line(form, pattern, texts, ending));
}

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
    terminal_mode_before = saved;
    {
        // No stop between the change and its record, which lets a stop put the terminal back.
        // TCSANOW, not TCSAFLUSH: a key typed during the conversions must end the wait. The mode
        // is read back as the terminal holds it, to be known again later.
        posix::StopsHeld held;
        if (::tcsetattr(tty.fd, TCSANOW, &raw) != 0 || ::tcgetattr(tty.fd, &terminal_mode_set) != 0) {
            ::tcsetattr(tty.fd, TCSANOW, &saved);
            return;
        }
        raw_terminal = tty.fd;
    }
    test_hooks::event("key wait");
    read_one_key(tty.fd);
    test_hooks::event("key read");
    posix::StopsHeld held;
    posix::restore_terminal();
    raw_terminal = -1;
}

} // namespace platform
