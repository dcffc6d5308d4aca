// The files a session reads and writes, all looked at before any is written:
// bad input loses nothing that a file held. Each output is written beside
// its target, as NAME.partial, and put in its place only once whole, so a
// run that fails or is cut short leaves yesterday's file as it was.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tools/term/options.h"

namespace term {

struct SessionFiles {
    FILE* log = nullptr;
    FILE* trace = nullptr;
    FILE* chart = nullptr;

    SessionFiles() = default;
    // Whatever was not committed is removed; the targets stay as they were.
    ~SessionFiles();
    SessionFiles(const SessionFiles&) = delete;
    SessionFiles& operator=(const SessionFiles&) = delete;

    // The files to send first, then the outputs and their partial files:
    // each must be a file on a disk, and none may be an input or another
    // output by any of its names. Only once all is well are the partial
    // files emptied and kept open here. False with a one-line message,
    // every file as it was.
    bool Open(const Options& options, std::string* error);

    // Flushes and closes each output and puts it over its target. Every
    // output that fails (a write, the flush, the close or the rename) is
    // left out, its target as it was, with one line each in *errors.
    bool Commit(std::vector<std::string>* errors);

private:
    struct Pending {
        std::string option;
        std::string path;    // as given
        std::string target;  // the file it names, through any link
        FILE** stream;
    };
    std::vector<Pending> pending_;
    void Abandon();
};

// Where an output is written until it is whole.
std::string PartialPath(const std::string& path);

}  // namespace term
