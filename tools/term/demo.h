// The scripted session of --demo: the whole life of a port on a simulated
// echo device, in a few seconds.
#pragma once

#include "tools/term/options.h"

namespace term {

// The demo's settings and commands; they run like any other commands.
Options DemoOptions();
// What the demo shows, printed before it starts.
const char* DemoBanner();

}  // namespace term
