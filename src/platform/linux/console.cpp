// The Linux side of the process and its console: process set-up, and standard output written at
// once (in the terminal's encoding on a terminal), the status line drawn over its own line.
#include "platform/linux/cp932.h"
#include "platform/linux/memory.h"
#include "platform/linux/posix.h"
#include "platform/linux/stops.h"
#include "platform/platform.h"
#include "platform/report_line.h"
#include "platform/status_line.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

namespace {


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

// A terminal that states no size (0 columns) is taken as the traditional 80.
std::size_t terminal_columns()
{
    winsize size{};
    return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

// A dumb terminal (an editor's shell buffer, TERM=dumb) promises neither a carriage return that
// goes back nor an erase: a status line there would leave each of its forms on a line of its own
// between the report lines, or as stray control codes, so it gets none.
bool dumb_terminal()
{
    const char* term = std::getenv("TERM");
    return term != nullptr && std::strcmp(term, "dumb") == 0;
}

} // namespace

void print_plain(std::string_view text)
{
    write_out(text);
}

bool status_console()
{
    static const bool shown = output_form().terminal && !dumb_terminal();
    return shown;
}

// Drawn over the line the cursor is on, one column short of its end, so that it never wraps; on a
// terminal too narrow for any of it, not at all.
void draw_status(const Status& status)
{
    const ConsoleForm& form = output_form();
    std::size_t room = terminal_columns() - 1;
    if (room == 0)
        return;
    std::string text = status_text(status, form.utf8 ? status.step.utf8 : status.step.cp932, status.percent,
                                   harmless_name(status.name.text, form.utf8));
    // Built by appends: GCC 12 warns falsely (-Wrestrict) on "\r" + a temporary string.
    std::string line = "\r";
    line += fit_columns(text, form.utf8, room);
    line += "\x1b[K";
    write_out(line);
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

} // namespace platform
