// Reading a field trace of the library (the file docs/field-trace.md
// describes): its header and its records, each record's values taken by the
// names of its operation's fields in the record table that the library's
// writer goes by too (trace/trace_ops.cpp). The text comes in pieces, as it
// is read from the file; what it holds is handed on record by record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "trace/trace_ops.h"

namespace term {

// The newest version of the format this reader knows.
constexpr uint32_t kTraceFormatVersion = 1;

struct TraceHeader {
    uint32_t version = 0;
    std::string library;  // the library's version
    uint32_t process = 0;
    std::string port;
    bool withData = false;  // "data bytes": the records carry their data bytes
    uint64_t limit = 0;
    uint32_t part = 1;
    // The driver's line settings, when the header has them (DCB codes for
    // parity and stop bits).
    bool hasLine = false;
    uint32_t baudRate = 0;
    uint32_t dataBits = 8;
    uint32_t parity = 0;
    uint32_t stopBits = 0;
    uint32_t timeoutMs = 0;
    uint32_t bufferSize = 0;
    // The handles open as the session began.
    struct Handle {
        uint32_t id;
        uint32_t mode;
    };
    std::vector<Handle> handles;
    int64_t mask = 0;
};

struct TraceRecord {
    size_t line = 0;  // in the file, from 1
    uint64_t start = 0;
    uint64_t took = 0;
    uint32_t thread = 0;
    tarnwick::trace::Op op = tarnwick::trace::Op::Count_;
    int64_t values[tarnwick::trace::kMaxValues] = {};
    uint32_t present = 0;  // a bit per field of the op that the record has
    bool hasData = false;  // data= was there: its bytes are in data
    std::string data;
    std::string text;  // text=, its %XX undone

    // The value of the op's field of that name; false when the record has
    // none (or the op no such field).
    bool Get(const char* field, int64_t* value) const;
    // The same, for a field the caller may miss: fallback when absent.
    int64_t Value(const char* field, int64_t fallback = 0) const;
};

// Where a field's value is kept in a record of op: its place in the op's
// fields, or -1 when the op has no field of that name.
int FieldIndex(tarnwick::trace::Op op, const char* field);

class TraceReader {
public:
    enum class Status {
        Reading,    // nothing wrong so far
        Whole,      // read to its end, the trace's own last record there
        NotATrace,  // empty, or of another format: nothing is used
        Newer,      // a newer version of the format: nothing is used
        Cut,        // ended in the middle of a line or without the trace's end
        Damaged,    // a line that cannot be read; the lines before it are used
    };

    // Each record, in the order of the file, as it is read.
    using RecordSink = std::function<void(const TraceRecord&)>;
    explicit TraceReader(RecordSink sink);

    // More of the file's text; after a refusal or damage, nothing more is
    // taken.
    void Feed(const char* data, size_t size);
    // The end of the file.
    void Finish();

    Status status() const { return status_; }
    // For every status but Reading and Whole: one line saying what is wrong
    // and where, without the file's name.
    const std::string& problem() const { return problem_; }
    const TraceHeader& header() const { return header_; }
    // The records read, those of operations this reader does not know
    // among them (skipped: a newer library may trace more of its work in
    // the same format).
    size_t records() const { return records_; }
    size_t unknownRecords() const { return unknown_; }
    // The last record of this file when it is one of the trace's own
    // endings (End, Stopped, Rotated); Count_ while there is none.
    tarnwick::trace::Op ending() const { return ending_; }

private:
    void Line(std::string line);
    bool FirstLine(const std::string& line);
    bool HeaderLine(const std::string& line);
    bool RecordLine(const std::string& line);
    void Fail(Status status, const std::string& problem);

    RecordSink sink_;
    Status status_ = Status::Reading;
    std::string problem_;
    TraceHeader header_;
    std::string pending_;  // the part of a line read so far
    size_t lineNumber_ = 0;
    bool inRecords_ = false;
    size_t records_ = 0;
    size_t unknown_ = 0;
    tarnwick::trace::Op ending_ = tarnwick::trace::Op::Count_;
};

}  // namespace term
