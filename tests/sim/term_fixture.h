// Runs tarnwick-term in-process and keeps what it printed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tools/term/event_printer.h"
#include "tools/term/term.h"
#include "tools/term/timeline.h"
#include "tools/term/trace_replay.h"

namespace term_test {

// Calls the terminal's entry point inside the test process, with two temporary files in place of
// its output and error streams, and returns the exit code with both texts. Untimed and Contains
// then let a test match lines whatever their timestamps.
struct TermRun {
    int exitCode = 0;
    std::string out;
    std::string err;
};

// Closes the file as well, so the caller must not use it afterwards.
inline std::string ReadAll(FILE* file) {
    std::string text;
    std::rewind(file);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
}

inline TermRun RunTerm(std::vector<std::string> args) {
    args.insert(args.begin(), "tarnwick-term");
    std::vector<const char*> argv;
    // These pointers point into args, which must stay unchanged until the call returns.
    for (const std::string& a : args) argv.push_back(a.c_str());
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    TermRun run;
    run.exitCode = term::RunTerm(static_cast<int>(argv.size()), argv.data(), out, err);
    run.out = ReadAll(out);
    run.err = ReadAll(err);
    return run;
}

// The printed lines without their "[   120 ms] " timestamps.
inline std::vector<std::string> Untimed(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        const size_t stamp = line.find(" ms] ");
        if (!line.empty() && line[0] == '[' && stamp != std::string::npos) {
            // The 5 skips " ms] ": in "[   120 ms] host" the match is at 7, so the text starts at
            // 12.
            line = line.substr(stamp + 5);
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A field trace's text read back as --from-trace reads it.
struct TraceReading {
    term::TraceReader::Status status = term::TraceReader::Status::Reading;
    std::string problem;  // the reader's one line, when not read whole
    std::string lines;    // the event lines and the summary, as printed
    std::string summary;
    term::TimelineSnapshot snapshot;  // what the VCD and the chart are drawn from
    // Fields the reader asked for that the record table does not name.
    std::set<std::string> fieldsNotInTable;
};

inline TraceReading ReadTrace(const std::string& text) {
    TraceReading reading;
    term::TraceReplay replay;
    replay.ReadText(text);
    reading.status = replay.reader().status();
    reading.problem = replay.reader().problem();
    if (replay.Refused()) return reading;
    FILE* out = std::tmpfile();
    {
        term::Console console(out);
        term::Timeline timeline;
        replay.Play(console, timeline, true);
        reading.snapshot = timeline.Snapshot({});
    }
    reading.lines = ReadAll(out);
    reading.summary = replay.Summary();
    reading.fieldsNotInTable = replay.FieldsNotInTable();
    return reading;
}

}  // namespace term_test
