// tarnwick-term as a function, so that tests can run it in-process.
#pragma once

#include <cstdio>

namespace term {

// Runs the console with argv[1..]; writes events to out and option errors to
// err. Returns the exit status: 0, the failing result code, or 2 for bad
// options.
int RunTerm(int argc, const char* const* argv, FILE* out, FILE* err);

}  // namespace term
