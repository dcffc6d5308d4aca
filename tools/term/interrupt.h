// Ctrl-C, and closing the console window or its terminal: the first ends the
// session as ':quit' does (release, reports, summary, files written), a
// second ends the process at once with exit status 130.
#pragma once

namespace term {

constexpr int kExitInterrupted = 130;

// Handles the interruptions from construction to destruction, and puts back
// what handled them before. One at a time.
class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
};

// An interruption has come since the scope began.
bool Interrupted();

}  // namespace term
