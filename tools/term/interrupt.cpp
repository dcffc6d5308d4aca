// The console-control handler on Windows and the signal handlers elsewhere, which only count.
#include "tools/term/interrupt.h"

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace term {
namespace {

// Read by the session's loops; the handlers may touch nothing else.
std::atomic<int> interruptions{0};
static_assert(std::atomic<int>::is_always_lock_free, "touched from a signal handler");

#ifdef _WIN32
// Set when the session has written its files: a closing window ends the
// process as soon as its handler returns, so the handler waits for this.
HANDLE sessionDone = nullptr;

BOOL WINAPI OnConsoleControl(DWORD event) {
    if (interruptions.fetch_add(1) > 0 &&
        (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)) {
        TerminateProcess(GetCurrentProcess(), kExitInterrupted);
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Windows allows a closing window's handler about 5 s.
        if (sessionDone) WaitForSingleObject(sessionDone, 4500);
    }
    return TRUE;
}
#else
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction before[3];

void OnSignal(int) {
    if (interruptions.fetch_add(1) > 0) _exit(kExitInterrupted);
}
#endif

}  // namespace

InterruptScope::InterruptScope() {
    interruptions = 0;
#ifdef _WIN32
    if (!sessionDone) sessionDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(sessionDone);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a read of the terminal returns to look
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &before[i]);
#endif
}

InterruptScope::~InterruptScope() {
#ifdef _WIN32
    SetEvent(sessionDone);
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    // Kept for the next scope: a handler of a window closed just now may
    // still wait on it.
#else
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &before[i], nullptr);
#endif
}

bool Interrupted() { return interruptions.load() > 0; }

}  // namespace term
