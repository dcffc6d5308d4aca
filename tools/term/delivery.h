// Whether what the run wrote reached the device: the wait for every write's
// final report, the line that sums them up, and the exit status it makes.
#pragma once

#include <cstdint>
#include <string>

#include "tools/term/far_end.h"
#include "tools/term/session.h"
#include "tools/term/timeline.h"

namespace term {

// Exit statuses of the console's own; the others are 0 and the result codes.
constexpr int kExitBadOptions = 2;
// A write did not complete, or a file was not sent whole.
constexpr int kExitNotDelivered = 3;
// An output (log, trace, chart) could not be written whole.
constexpr int kExitOutputFailed = 4;
// The field trace read back was cut or damaged: what came before is written.
constexpr int kExitTraceDamaged = 5;

// Lets the port run until no write is open, or until the run is interrupted,
// or until patienceMs of port time have passed beyond the later of the call
// and the last report that moved a write on, plus the time the line takes
// at its rate for the bytes still open. True when none is left open.
bool AwaitWrites(FarEnd& farEnd, const Timeline& timeline, uint64_t patienceMs);

// Clears the output still queued or under way on every handle, and lets the
// port run (a second at most) for each write's final report, so that nothing
// goes out once the run stopped waiting and each report says what went.
// timedOut: the patience ran out, and the cleared writes count as timed out
// rather than cancelled.
void ClearOpenWrites(Session& session, FarEnd& farEnd, Timeline& timeline, bool timedOut);

// "writes: 3 made, 2 completed, 1 cancelled, 0 timed out without completing;
// 40 of 60 bytes sent", where a write timed out when the wait gave up on it,
// still open or cleared then; openWord says what became of those.
std::string TallyText(const WriteTally& tally,
                      const char* openWord = "timed out without completing");

// Every write made has completed with all its bytes.
bool Delivered(const WriteTally& tally);

}  // namespace term
