// The session's timeline as a Value Change Dump (IEEE 1364), for waveform
// viewers and logic-analyser software. Every signal is a one-bit wire, which
// the widest range of readers takes; the bytes received and the bytes sent
// are drawn as UART frames at the line rate, so a UART decoder reads both
// directions back.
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

// Where the bytes of each write lie on the line, from its reports: the bytes
// a report adds to the write's count went out between the write's start and
// that report, after the bytes laid out before them. Those of an
// OUTPUT_COMPLETE end at it (a write completes as its last byte leaves);
// those of any other report, and of a write that waits for the reply, went
// as soon as the line was free, since such a report comes after the progress
// has stopped (a time-out, a cancel) or the reply has come.
struct TxSpan {
    uint64_t startMicros;
    uint64_t endMicros;
    size_t write;   // index into TimelineSnapshot::writes
    uint32_t from;  // the write's bytes [from, to)
    uint32_t to;
};
std::vector<TxSpan> TxSpans(const TimelineSnapshot& timeline);

}  // namespace term
