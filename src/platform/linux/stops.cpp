// The Linux side of a stop from outside: every signal that ends a process first removes the name
// of an output that is not complete yet and puts the terminal back, then ends the run the way that
// signal would; a stretch of work that must not be cut holds them back.
#include "platform/linux/stops.h"

#include "platform/linux/terminal.h"

#include <atomic>
#include <csignal>
#include <cstdio>

#include <unistd.h>

namespace platform::posix {

namespace {

// Every signal whose default action ends the process, but the processor's faults (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT), which tell of a fault in zconv itself.
const sigset_t& stop_signals()
{
    static const sigset_t set = [] {
        sigset_t signals;
        sigemptyset(&signals);
        for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU,
                           SIGIO, SIGPWR, SIGSTKFLT})
            sigaddset(&signals, signal);
        for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
            sigaddset(&signals, signal);
        return signals;
    }();
    return set;
}

// A temporary name, recorded before it exists and until it is the output's, so that a stop at any
// moment in between removes it. The handler reads it, so it is plain bytes behind a flag that is
// set only once they are written.
struct PendingName {
    int folder;
    char leaf[256]; // a name's most
};
PendingName pending_name;
volatile std::sig_atomic_t name_pending = 0;

void remove_pending_name() noexcept
{
    if (name_pending)
        ::unlinkat(pending_name.folder, pending_name.leaf, 0);
}

// Removes what an unfinished output left, puts the terminal back, then ends the process the way
// the signal itself would have (SA_RESETHAND has restored its default action; it is delivered
// again once the handler returns), so that the shell sees the usual status.
void stop(int signal)
{
    remove_pending_name();
    restore_terminal();
    ::raise(signal);
}

void clean_up_on(int signal, const sigset_t& all)
{
    struct sigaction current{};
    // A signal the run was started without (nohup, a background job) stays ignored.
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
        return;
    struct sigaction action{};
    action.sa_handler = stop;
    action.sa_flags = SA_RESETHAND;
    action.sa_mask = all; // one stop at a time
    ::sigaction(signal, &action, nullptr);
}

} // namespace

void handle_stops()
{
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&stop_signals(), signal) == 1)
            clean_up_on(signal, stop_signals());
}

void note_pending_name(int folder, const std::string& leaf)
{
    name_pending = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pending_name.folder = folder;
    std::snprintf(pending_name.leaf, sizeof pending_name.leaf, "%s", leaf.c_str());
    std::atomic_signal_fence(std::memory_order_seq_cst);
    name_pending = 1;
}

void clear_pending_name()
{
    name_pending = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

StopsHeld::StopsHeld()
{
    ::sigprocmask(SIG_BLOCK, &stop_signals(), &before);
}

StopsHeld::~StopsHeld()
{
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

} // namespace platform::posix
