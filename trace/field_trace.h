// The field trace of one driver: records of what the library did, kept in a
// bounded buffer in memory and written out by a thread of the trace's own,
// so that no thread of the port waits for a disk or holds a lock of the
// library while a record is written.
//
// Off, a trace point costs one test of a flag (On()). On, Add copies the
// record into the buffer under the trace's own lock, the last in the lock
// order, held only for the copy; a full buffer drops the record and counts it.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "common/locks.h"
#include "platform/platform.h"
#include "trace/trace_ops.h"

namespace tarnwick {

class FieldTrace {
public:
    FieldTrace();
    ~FieldTrace();
    FieldTrace(const FieldTrace&) = delete;
    FieldTrace& operator=(const FieldTrace&) = delete;

    // False when its lock could not be set up: its owner refuses to be bound.
    bool Ready() const { return lock_.Ready(); }
    // Whether records are taken now. Relaxed: a record made a moment before
    // or after the switch either way is harmless; Add itself decides.
    bool On() const { return on_.load(std::memory_order_relaxed); }
    // Whether data bytes are to be recorded, not only their lengths.
    bool WithData() const { return withData_; }
    // Microseconds of the performance counter since the session began.
    uint64_t Now() const;

    // One record of op, begun at startMicros (Now() when it began) and ended
    // now; values in the order of the op's fields (trace_ops.cpp). bytes
    // are kept only WithData(); text (a port name, a path) always. Never
    // waits for anything but the trace's lock.
    void Add(trace::Op op, uint64_t startMicros, std::initializer_list<int64_t> values,
             const void* bytes = nullptr, uint32_t byteCount = 0, const char* text = nullptr);

    // A session that keeps its records in memory only, for tests of the
    // trace points: DrainLines formats what was recorded since, one line
    // per record as the file has them.
    bool StartInMemory(bool withData, uint32_t bufferBytes = 1u << 20);
    void StopInMemory();
    void DrainLines(std::string* out);
    uint64_t DroppedRecords() const;

private:
    // Under lock_: whether a record of size bytes fits; counts it dropped if not.
    bool Fits(uint32_t size);

    std::atomic<bool> on_{false};
    bool withData_ = false;
    uint64_t startCount_ = 0;
    uint64_t frequency_ = 1;
    mutable LocalMutex lock_;
    // A ring of serialized records; head_ and tail_ count bytes ever
    // written and taken, so their difference is what waits.
    uint8_t* ring_ = nullptr;
    uint32_t ringSize_ = 0;
    uint64_t head_ = 0;
    uint64_t tail_ = 0;
    uint64_t dropped_ = 0;
    uint64_t droppedReported_ = 0;
};

// One record as a line of the file, without its end of line:
// "<micros> <thread> <kind> <name> field=value ... took=<micros>".
std::string FormatRecord(trace::Op op, uint64_t startMicros, uint64_t tookMicros, uint32_t thread,
                         const int64_t* values, uint32_t valueCount, const uint8_t* bytes,
                         uint32_t byteCount, bool bytesKept, const char* text, uint32_t textLength);

}  // namespace tarnwick
