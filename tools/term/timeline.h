// What happened on the port over time, kept for the trace and the chart:
// line status per handle as reported, DTR/RTS as set, each write from its
// Write call to its final report, received bursts, line errors, and (sim
// build) the device's own lines. Events come on several threads at once,
// timed by the port's clock; or, read back from a field trace, one at a
// time at the times the trace gives.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "include/tarnwick.h"
#include "platform/platform.h"
#include "tools/term/far_end.h"

namespace term {

// A level that is not known: before the claim, or after the release.
constexpr int kUnknown = -1;

struct HandleLevel {
    uint64_t micros;
    uint32_t handle;
    int ready;  // 1 ready, 0 not ready, kUnknown
};

// DTR and RTS as the host or the library set them: each 1 raised, 0
// dropped, kUnknown. A live session sets both at once; a trace tells of
// each line.
struct ControlLevel {
    uint64_t micros;
    int dtr;
    int rts;
};

struct WriteReport {
    uint64_t micros;
    uint32_t result;
    uint32_t bytesSent;
};

struct WriteSpan {
    uint32_t handle = 0;
    int32_t userValue = 0;
    uint32_t length = 0;
    uint32_t flags = 0;
    uint64_t startMicros = 0;
    // Set at the final report (OUTPUT_COMPLETE or OUTPUT_CANCELLED), or when
    // Write refused the request.
    bool ended = false;
    // The run stopped waiting for it and cleared it: a cancel then ends a
    // write that timed out, not one the script or the device cancelled.
    bool givenUp = false;
    uint64_t endMicros = 0;
    int32_t refusedCode = 0;  // the result code of a Write that failed
    std::vector<WriteReport> reports;
    std::string bytes;  // kept with the history only: the trace draws them on tx
    // Its bytes are not known, only their number (a field trace of lengths
    // only): bytes is empty, and the trace draws unknown bits on tx.
    bool unrecorded = false;
};

// Writes made as one job (a file sent), drawn as one span with its totals.
struct WriteGroup {
    std::string name;
    size_t firstWrite = 0;  // indexes into TimelineSnapshot::writes
    size_t endWrite = 0;    // one past the last
};


struct Burst {
    uint64_t micros;  // when it was reported
    std::string bytes;
    // Bytes whose values are not known, only their number (a field trace
    // of lengths only); bytes is then empty.
    uint32_t unrecorded = 0;
    uint64_t size() const { return bytes.size() + unrecorded; }
};

struct ErrorMark {
    uint64_t micros;
    uint32_t code;
};

// Records a field trace lost there (its buffer was full): what the
// timeline shows around it may lack events.
struct LostRecords {
    uint64_t micros;
    uint64_t count;
};

// What became of the writes so far: each accepted write is open until its
// final report, then completed or cancelled. Kept as the reports come, so
// that a long session's wait need not walk its spans.
struct WriteTally {
    size_t made = 0;  // accepted by Write; a refused one is no write made
    size_t completed = 0;
    size_t cancelled = 0;
    size_t open = 0;
    size_t givenUp = 0;  // ended by the run's own clear once it stopped waiting
    uint64_t bytesAsked = 0;
    uint64_t bytesSent = 0;  // as the latest report of each write says
    uint64_t bytesOpen = 0;  // of the open writes, not yet reported sent
    // The last report that ended a write or told of more bytes sent; a
    // time-out report that repeats the count moves nothing on.
    uint64_t lastProgressMicros = 0;
};

// Everything recorded, as of one moment; times are since the start.
struct TimelineSnapshot {
    // Where the chart's time axis begins: the start, but the first record
    // of a later part of a field trace.
    uint64_t startMicros = 0;
    uint64_t endMicros = 0;
    std::vector<uint32_t> handles;
    std::vector<HandleLevel> handleLevels;
    std::vector<ControlLevel> control;
    std::vector<WriteSpan> writes;
    std::vector<Burst> bursts;
    std::vector<ErrorMark> errors;
    std::vector<LostRecords> lost;  // read from a field trace only
    std::vector<WriteGroup> groups;
    std::vector<DeviceLineChange> deviceLines;  // sim build only
    std::vector<DeviceByte> deviceReceived;     // sim build only
    // The line's character frame, for drawing the bytes of a burst.
    uint32_t baudRate = 9600;
    uint32_t frameBits = 10;  // start, data, parity, stop
    uint32_t dataBits = 8;
    uint8_t parity = 0;
    uint8_t stopBits = 0;
};

// The moment of the event being fed, for a timeline and a console fed from
// a field trace's records rather than by the port: the reader sets it
// before each event it hands on.
struct GivenMoment {
    uint64_t micros = 0;     // since the trace's start
    bool hostThread = false;  // on a thread that made PortDriver calls
};

// The writes and the line-status levels of each handle, as indexes into a
// snapshot's writes and handleLevels, one entry per handle in the order of
// its handles: a session that opened thousands of handles is drawn without
// walking every write for each of them.
struct HandleEvents {
    std::vector<size_t> writes;
    std::vector<size_t> levels;
};
std::vector<HandleEvents> EventsByHandle(const TimelineSnapshot& snapshot);

class Timeline {
public:
    Timeline();
    ~Timeline();
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    // Time zero; and whether the history is kept (only the trace and the
    // chart need it; the write spans are followed in any case).
    void Start(bool keepHistory);
    // Instead, every event at the time moment holds when it comes, and the
    // snapshot's end at the time it holds then.
    void StartGiven(bool keepHistory, const GivenMoment* moment);
    void SetLine(const PortSettings& settings);
    // The chart's time axis begins here, not at the start.
    void ChartFrom(uint64_t micros);

    void HandleReadiness(uint32_t handle, int ready);
    void LineControl(int raised);
    // Each line on its own, as a trace tells of them.
    void LineLevels(int dtr, int rts);
    // Returns the span's index, for WriteRefused.
    size_t WriteCalled(uint32_t handle, int32_t userValue, const std::string& bytes,
                       uint32_t flags);
    // A write whose bytes are not known, only their number.
    size_t WriteCalledUnrecorded(uint32_t handle, int32_t userValue, uint32_t length,
                                 uint32_t flags);
    void WriteRefused(size_t span, int32_t code);
    void OutputComplete(uint32_t result, uint32_t flags, int32_t userValue, uint32_t bytesSent,
                        uint32_t handle);
    // data null: count bytes whose values are not known.
    void DataReceived(const uint8_t* data, uint32_t count);
    void CommError(uint32_t code);
    void RecordsLost(uint64_t count);

    // Called on the reporting thread after each write report is noted, with
    // the timeline locked: it must not call back into the timeline.
    using ReportListener = std::function<void(const WriteSpan& span, const WriteReport& report)>;
    void SetReportListener(ReportListener listener);

    // The writes made from now until EndGroup form one group; returns its index.
    size_t BeginGroup(const std::string& name);
    void EndGroup(size_t group);

    // deviceReceived is taken over: a long session's can be large.
    TimelineSnapshot Snapshot(const std::vector<DeviceLineChange>& deviceLines,
                              std::vector<DeviceByte> deviceReceived = {}) const;
    WriteTally Tally() const;
    // Marks the writes still open as given up on, before the run clears them.
    void GiveUpOpenWrites();
    // Microseconds since the start, the time the tally's are in.
    uint64_t Elapsed() const { return Now(); }
    // How long bytes take on the line at its rate, in whole frames.
    uint64_t LineMicros(uint64_t bytes) const;

private:
    uint64_t Now() const;
    // Under lock_.
    size_t AddWrite(WriteSpan span);

    plat::Handle lock_;
    bool keep_ = false;
    uint64_t startMicros_ = 0;
    const GivenMoment* given_ = nullptr;
    TimelineSnapshot data_;
    std::unordered_set<uint32_t> handlesSeen_;  // data_.handles, to look up
    size_t firstOpen_ = 0;  // no span before it is still open
    // The spans not yet ended by a report, oldest first, by handle and user
    // value (a refused one is passed over when met): a report finds its
    // span at once, also while a write that never ends (its report lost
    // with a trace's dropped records, or held for good on another handle)
    // keeps firstOpen_ where it is.
    std::unordered_map<uint64_t, std::deque<size_t>> open_;
    WriteTally tally_;
    ReportListener listener_;
};

}  // namespace term
