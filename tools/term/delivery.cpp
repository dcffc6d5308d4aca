// Waiting for the final report of every write, and the line that tells what reached the device.
#include "tools/term/delivery.h"

#include <algorithm>

#include "tools/term/interrupt.h"

namespace term {

bool AwaitWrites(FarEnd& farEnd, const Timeline& timeline, uint64_t patienceMs) {
    const uint64_t start = timeline.Elapsed();
    for (;;) {
        const WriteTally tally = timeline.Tally();
        if (tally.open == 0) return true;
        if (Interrupted()) return false;
        // The patience begins once the line could have sent what is left.
        const uint64_t from = std::max(start, tally.lastProgressMicros) +
                              timeline.LineMicros(tally.bytesOpen);
        const uint64_t now = timeline.Elapsed();
        if (now >= from && now - from >= patienceMs * 1000) return false;
        farEnd.RunFor(50);
    }
}

void ClearOpenWrites(Session& session, FarEnd& farEnd, Timeline& timeline, bool timedOut) {
    if (timeline.Tally().open == 0) return;
    if (timedOut) timeline.GiveUpOpenWrites();
    session.Clear(CLEAR_OUTPUT, -1, 0);
    for (int i = 0; i < 20 && timeline.Tally().open > 0; ++i) farEnd.RunFor(50);
}

std::string TallyText(const WriteTally& t, const char* openWord) {
    return "writes: " + std::to_string(t.made) + " made, " + std::to_string(t.completed) +
           " completed, " + std::to_string(t.cancelled) + " cancelled, " +
           std::to_string(t.open + t.givenUp) + " " + openWord + "; " +
           std::to_string(t.bytesSent) + " of " + std::to_string(t.bytesAsked) + " bytes sent";
}

bool Delivered(const WriteTally& t) {
    return t.completed == t.made && t.bytesSent == t.bytesAsked;
}

}  // namespace term
