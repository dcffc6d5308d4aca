// The files a session reads and writes, all looked at before any is written:
// bad input loses nothing that a file held.
#pragma once

#include <cstdio>
#include <string>

#include "tools/term/options.h"

namespace term {

struct SessionFiles {
    FILE* log = nullptr;
    FILE* trace = nullptr;
    FILE* chart = nullptr;

    SessionFiles() = default;
    ~SessionFiles();
    SessionFiles(const SessionFiles&) = delete;
    SessionFiles& operator=(const SessionFiles&) = delete;

    // The files to send first, then the outputs: each must be a file on a
    // disk, and none may be an input or another output by any of its names.
    // Only once all is well are the outputs emptied and kept open here.
    // False with a one-line message, every file as it was.
    bool Open(const Options& options, std::string* error);
};

}  // namespace term
