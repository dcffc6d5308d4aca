// The session's timeline drawn for people who would rather look than read:
// one lane per line and per handle, writes as bars coloured by outcome (a
// file sent as one bar with its totals), the bytes sent and received as
// marks, line errors flagged, a time axis in ms above and below the lanes.
#pragma once

#include <cstdio>
#include <string>

#include "tools/term/timeline.h"

namespace term {

void WriteSvgChart(const TimelineSnapshot& timeline, const std::string& title, FILE* out);

}  // namespace term
