// The session's timeline as a Value Change Dump (IEEE 1364), for waveform
// viewers and logic-analyser software. Every signal is a one-bit wire, which
// the widest range of readers takes; the received bytes are drawn as the UART
// frames they came in, so a UART decoder reads them back.
#pragma once

#include <cstdio>
#include <string>

#include "tools/term/timeline.h"

namespace term {

// date and version go into the header as they are.
void WriteVcd(const TimelineSnapshot& timeline, const std::string& date,
              const std::string& version, FILE* out);

// Where each received burst lies on the line: it ends when it was reported
// and takes the time its characters need, without overlapping the one before;
// a burst reported sooner than its characters could come (a pty has no line
// rate) starts after the line's idle start and ends after its report.
struct BurstSpan {
    uint64_t startMicros;
    uint64_t endMicros;
};
std::vector<BurstSpan> BurstSpans(const TimelineSnapshot& timeline);

}  // namespace term
