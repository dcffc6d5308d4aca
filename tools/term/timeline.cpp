// Recording the port's events from several threads, and the snapshot the trace and chart read.
#include "tools/term/timeline.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "common/locks.h"

namespace term {
namespace {

// Packs the handle into the high 32 bits and the user value into the low 32. The cast to uint32_t
// stops a negative user value from sign-extending over the handle: handle 3 with value -1 gives
// 0x00000003FFFFFFFF.
uint64_t SpanKey(uint32_t handle, int32_t userValue) {
    return uint64_t{handle} << 32 | static_cast<uint32_t>(userValue);
}

}  // namespace

Timeline::Timeline() : lock_(plat::CreateMutex(nullptr)) {}

Timeline::~Timeline() {
    if (lock_) plat::CloseHandle(lock_);
}

// Sets the zero that later event times are measured from, so it comes before the first event. With
// keepHistory false, writes, groups and the tally are still recorded, but no written bytes,
// levels, received bursts or errors.
void Timeline::Start(bool keepHistory) {
    keep_ = keepHistory;
    startMicros_ = FarEnd::NowMicros();
}

// Times come from *moment instead of the clock. The pointer is kept and read again at each event,
// so the caller advances the moment before reporting an event and keeps it alive as long as this
// object records.
void Timeline::StartGiven(bool keepHistory, const GivenMoment* moment) {
    keep_ = keepHistory;
    startMicros_ = 0;
    given_ = moment;
}

uint64_t Timeline::Now() const {
    return given_ ? given_->micros : FarEnd::NowMicros() - startMicros_;
}

void Timeline::SetLine(const PortSettings& settings) {
    tarnwick::MutexLock guard(lock_);
    // A rate of 0 becomes 1 because LineMicros divides by it.
    data_.baudRate = settings.baudRate ? settings.baudRate : 1;
    data_.dataBits = settings.byteSize;
    data_.parity = settings.parity;
    data_.stopBits = settings.stopBits;
    // Start bit, data bits, optional parity bit, stop bits: 8 data bits without parity and one
    // stop bit make 10, 7 with parity and two stop bits make 11.
    data_.frameBits = 1u + settings.byteSize + (settings.parity ? 1u : 0u) +
                      (settings.stopBits == 2 ? 2u : 1u);
}

void Timeline::ChartFrom(uint64_t micros) {
    tarnwick::MutexLock guard(lock_);
    // Unlike startMicros_, this shifts no recorded time; it only travels in the snapshot.
    data_.startMicros = micros;
}

void Timeline::HandleReadiness(uint32_t handle, int ready) {
    tarnwick::MutexLock guard(lock_);
    // Handles are listed once, in order of first appearance, even without history; EventsByHandle
    // returns its lists in this order.
    if (handlesSeen_.insert(handle).second) data_.handles.push_back(handle);
    if (keep_) data_.handleLevels.push_back({Now(), handle, ready});
}

void Timeline::LineControl(int raised) { LineLevels(raised, raised); }

void Timeline::LineLevels(int dtr, int rts) {
    tarnwick::MutexLock guard(lock_);
    if (keep_) data_.control.push_back({Now(), dtr, rts});
}

size_t Timeline::WriteCalled(uint32_t handle, int32_t userValue, const std::string& bytes,
                             uint32_t flags) {
    tarnwick::MutexLock guard(lock_);
    WriteSpan span;
    span.handle = handle;
    span.userValue = userValue;
    span.length = static_cast<uint32_t>(bytes.size());
    if (keep_) span.bytes = bytes;
    span.flags = flags;
    return AddWrite(std::move(span));
}

size_t Timeline::WriteCalledUnrecorded(uint32_t handle, int32_t userValue, uint32_t length,
                                       uint32_t flags) {
    tarnwick::MutexLock guard(lock_);
    WriteSpan span;
    span.handle = handle;
    span.userValue = userValue;
    span.length = length;
    span.unrecorded = true;
    span.flags = flags;
    return AddWrite(std::move(span));
}

// The caller holds lock_. Writes sharing a handle and user value queue up under one key, oldest
// first. The returned index stays valid because spans are never removed.
size_t Timeline::AddWrite(WriteSpan span) {
    span.startMicros = Now();
    data_.writes.push_back(std::move(span));
    const WriteSpan& added = data_.writes.back();
    open_[SpanKey(added.handle, added.userValue)].push_back(data_.writes.size() - 1);
    ++tally_.made;
    ++tally_.open;
    tally_.bytesAsked += added.length;
    tally_.bytesOpen += added.length;
    return data_.writes.size() - 1;
}

// Takes back what AddWrite counted, while the span stays in the history with its code. Its index
// also stays in the open_ queue until OutputComplete skips it as ended.
void Timeline::WriteRefused(size_t index, int32_t code) {
    tarnwick::MutexLock guard(lock_);
    if (index >= data_.writes.size()) return;
    WriteSpan& span = data_.writes[index];
    if (span.ended) return;
    --tally_.made;
    --tally_.open;
    tally_.bytesAsked -= span.length;
    tally_.bytesOpen -= span.length;
    span.ended = true;
    span.endMicros = Now();
    span.refusedCode = code;
}

void Timeline::OutputComplete(uint32_t result, uint32_t, int32_t userValue, uint32_t bytesSent,
                              uint32_t handle) {
    tarnwick::MutexLock guard(lock_);
    const WriteReport report{Now(), result, bytesSent};
    // The oldest span still open for this handle and user value.
    std::vector<WriteSpan>& writes = data_.writes;
    while (firstOpen_ < writes.size() && writes[firstOpen_].ended) ++firstOpen_;
    const auto found = open_.find(SpanKey(handle, userValue));
    if (found == open_.end()) return;
    std::deque<size_t>& open = found->second;
    while (!open.empty() && writes[open.front()].ended) open.pop_front();
    // No write is waiting for this report, so neither the tally nor the listener sees it.
    if (open.empty()) {
        open_.erase(found);
        return;
    }
    WriteSpan& span = writes[open.front()];
    const uint32_t sentBefore = span.reports.empty() ? 0 : span.reports.back().bytesSent;
    span.reports.push_back(report);
    // bytesSent is a running total for the write, so the previous report's figure is replaced, not
    // added to. For a 100-byte write reporting 40 and then 100, the tally grows by 40 and then 60.
    tally_.bytesSent = tally_.bytesSent - sentBefore + bytesSent;
    // What the line still owes this write, as its reports tell it.
    const uint32_t leftBefore = span.length - std::min(sentBefore, span.length);
    const uint32_t leftNow = span.length - std::min(bytesSent, span.length);
    const bool ends = result == OUTPUT_COMPLETE || result == OUTPUT_CANCELLED;
    // A progress report takes off only what newly went; an ending one takes off all that was left,
    // so a 100-byte write cancelled at 40 drops 40, then 60. The min calls keep the unsigned
    // subtractions from wrapping when a report exceeds the length or falls below the one before.
    tally_.bytesOpen -= leftBefore - (ends ? 0 : std::min(leftNow, leftBefore));
    if (bytesSent > sentBefore) tally_.lastProgressMicros = report.micros;
    if (ends) {
        span.ended = true;
        span.endMicros = report.micros;
        --tally_.open;
        ++(result == OUTPUT_COMPLETE ? tally_.completed
           : span.givenUp            ? tally_.givenUp
                                     : tally_.cancelled);
        tally_.lastProgressMicros = report.micros;
        open.pop_front();
        if (open.empty()) open_.erase(found);
    }
    // Under the lock, so that a listener being removed is not running.
    if (listener_) listener_(span, report);
}

void Timeline::DataReceived(const uint8_t* data, uint32_t count) {
    tarnwick::MutexLock guard(lock_);
    if (!keep_) return;
    if (data) {
        data_.bursts.push_back({Now(), std::string(reinterpret_cast<const char*>(data), count)});
    } else {
        // Without data the burst carries just its length.
        data_.bursts.push_back({Now(), std::string(), count});
    }
}

void Timeline::CommError(uint32_t code) {
    tarnwick::MutexLock guard(lock_);
    if (keep_) data_.errors.push_back({Now(), code});
}

void Timeline::RecordsLost(uint64_t count) {
    tarnwick::MutexLock guard(lock_);
    if (keep_) data_.lost.push_back({Now(), count});
}

void Timeline::SetReportListener(ReportListener listener) {
    tarnwick::MutexLock guard(lock_);
    listener_ = std::move(listener);
}

size_t Timeline::BeginGroup(const std::string& name) {
    tarnwick::MutexLock guard(lock_);
    WriteGroup group;
    group.name = name;
    // Groups are half-open index ranges, empty until EndGroup: begun after 5 writes and ended
    // after 3 more, it covers 5 to 7 with endWrite 8.
    group.firstWrite = group.endWrite = data_.writes.size();
    data_.groups.push_back(group);
    return data_.groups.size() - 1;
}

void Timeline::EndGroup(size_t group) {
    tarnwick::MutexLock guard(lock_);
    if (group < data_.groups.size()) data_.groups[group].endWrite = data_.writes.size();
}

uint64_t Timeline::LineMicros(uint64_t bytes) const {
    tarnwick::MutexLock guard(lock_);
    // Multiplying before dividing keeps the precision: 960 bytes of 10 bits at 9600 baud give
    // 1000000 microseconds.
    return bytes * data_.frameBits * 1000000 / data_.baudRate;
}

WriteTally Timeline::Tally() const {
    tarnwick::MutexLock guard(lock_);
    return tally_;
}

// Only marks the writes; OutputComplete then counts their cancellation as given up instead of
// cancelled. It therefore has to run before those reports arrive.
void Timeline::GiveUpOpenWrites() {
    tarnwick::MutexLock guard(lock_);
    for (size_t i = firstOpen_; i < data_.writes.size(); ++i) {
        if (!data_.writes[i].ended) data_.writes[i].givenUp = true;
    }
}

TimelineSnapshot Timeline::Snapshot(const std::vector<DeviceLineChange>& deviceLines,
                                    std::vector<DeviceByte> deviceReceived) const {
    tarnwick::MutexLock guard(lock_);
    TimelineSnapshot copy = data_;
    copy.endMicros = Now();
    // Device times are still on the unshifted clock, whereas the recorded events were shifted by
    // Now(). With a start of 5000, 7200 becomes 2200, and anything earlier than the start becomes
    // 0.
    auto since = [this](uint64_t micros) {
        return micros > startMicros_ ? micros - startMicros_ : 0;
    };
    for (const DeviceLineChange& change : deviceLines) {
        DeviceLineChange c = change;
        c.micros = since(c.micros);
        copy.deviceLines.push_back(c);
    }
    for (DeviceByte& b : deviceReceived) b.micros = since(b.micros);
    copy.deviceReceived = std::move(deviceReceived);
    return copy;
}

// The result runs parallel to t.handles and holds indices into t.writes and t.handleLevels, in
// recorded order. Events of a handle missing from t.handles are left out.
std::vector<HandleEvents> EventsByHandle(const TimelineSnapshot& t) {
    std::unordered_map<uint32_t, size_t> at;
    for (size_t i = 0; i < t.handles.size(); ++i) at.emplace(t.handles[i], i);
    std::vector<HandleEvents> events(t.handles.size());
    for (size_t i = 0; i < t.writes.size(); ++i) {
        const auto found = at.find(t.writes[i].handle);
        if (found != at.end()) events[found->second].writes.push_back(i);
    }
    for (size_t i = 0; i < t.handleLevels.size(); ++i) {
        const auto found = at.find(t.handleLevels[i].handle);
        if (found != at.end()) events[found->second].levels.push_back(i);
    }
    return events;
}

}  // namespace term
