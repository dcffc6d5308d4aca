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

class TraceFile;

// Where and how a session writes, as the configuration gives it.
struct TraceSettings {
    const char* folder = nullptr;  // an absolute path, without a separator at its end
    uint32_t limitBytes = 4096u * 1024;  // of one file
    bool withData = false;
};

// What a file's header tells of the driver as the session began.
struct TraceHandleMode {
    uint32_t id;
    uint32_t mode;
};
struct TraceHeader {
    const char* library = "";  // the library's version
    const char* port = "";     // "COM5"
    uint32_t baud = 0;
    uint32_t bits = 0;
    uint32_t parity = 0;
    uint32_t stop = 0;
    uint32_t timeout = 0;
    uint32_t buffer = 0;
    uint32_t mask = 0;
    const TraceHandleMode* handles = nullptr;
    uint32_t handleCount = 0;
};

// Where a record's line goes, piece by piece.
class LineOut {
public:
    virtual void Append(const char* text, size_t length) = 0;

protected:
    ~LineOut() = default;
};

// A text as one word of a line: blanks, '%', '=' and anything not
// printable are written as %XX.
void AppendEscaped(LineOut& out, const char* text, uint32_t length);

class FieldTrace {
public:
    // The ring a session's records wait in, unless a test asks for another.
    static constexpr uint32_t kRingBytes = 256u * 1024;
    // How often the trace thread writes out what waits, at the latest.
    static constexpr uint32_t kWritePeriodMs = 100;
    // How long Stop lets the trace thread go without a write returning
    // before it cancels the write: a local disk takes milliseconds for the
    // largest (a ring's worth), so only a share that stopped answering
    // reaches it, and a host's Release is held up a second or two, not
    // for as long as the share hangs.
    static constexpr uint32_t kStopPatienceMs = 1000;

    FieldTrace();
    ~FieldTrace();
    FieldTrace(const FieldTrace&) = delete;
    FieldTrace& operator=(const FieldTrace&) = delete;

    // False when its locks could not be set up: its driver is then refused.
    bool Ready() const { return lock_.Ready() && sessionLock_.Ready(); }
    // Whether records are taken now. A record made a moment before or after
    // the switch either way is harmless; Add itself decides. Acquire, so
    // that a trace point that sees it on sees the session's start time.
    bool On() const { return on_.load(std::memory_order_acquire); }
    // Whether data bytes are to be recorded, not only their lengths.
    bool WithData() const { return withData_.load(std::memory_order_relaxed); }
    // Microseconds of the performance counter since the session began.
    uint64_t Now() const;

    // One record of op, begun at startMicros (Now() when it began) and ended
    // now; values in the order of the op's fields (trace_ops.cpp). bytes
    // are kept only WithData(); text (a port name, a path) always. Never
    // waits for anything but the trace's lock.
    void Add(trace::Op op, uint64_t startMicros, std::initializer_list<int64_t> values,
             const void* bytes = nullptr, uint32_t byteCount = 0, const char* text = nullptr);

    // A session that writes to a file in settings.folder, written by a
    // thread of its own, unless one runs already. Returns the session's
    // number (0 when there is none: the folder is no real folder, the file
    // cannot be created safely, memory or a thread is lacking) and whether
    // this call started it. Never changes anything of the driver.
    uint32_t Start(const TraceSettings& settings, const TraceHeader& header, bool* started);
    // Ends the session numbered session, if it still runs: the records
    // taken are written, then End, the file is closed and the thread has
    // ended when it returns. A write that has not returned for
    // kStopPatienceMs is cancelled, which stops the trace there, with
    // nothing more written. kAnySession ends whichever runs.
    static constexpr uint32_t kAnySession = 0xFFFFFFFFu;
    void Stop(uint32_t session);
    // The number of the session running now, 0 when none.
    uint32_t Session() const;
    // Forgets which trace files this process made, as a new process would
    // (tests, whose kernel starts afresh in one process).
    static void ForgetNamesMade();
    // The size of the ring the first session allocates (tests).
    void SetRingBytes(uint32_t bytes) { ringBytes_ = bytes; }

    // A session that keeps its records in memory only, for tests of the
    // trace points: DrainLines formats what was recorded since, one line
    // per record as the file has them.
    bool StartInMemory(bool withData, uint32_t bufferBytes = 1u << 20);
    void StopInMemory();
    void DrainLines(std::string* out);
    uint64_t DroppedRecords() const;

private:
    // Under lock_: whether a record of size bytes fits; counts it dropped if not.
    bool Fits(uint64_t size);
    // Under lock_: a ring of bufferBytes, empty, and the session's clock.
    bool BeginLocked(bool withData, uint32_t bufferBytes);
    // Takes what waits out of the ring into batch_, and the count of the
    // records dropped since the last of them that is marked in it; returns
    // the bytes taken.
    uint32_t Take(uint64_t* unmarkedDrops, bool* stopping);
    // Calls each(format) for every record of the taken bytes, where
    // format(out) writes the record's line to out.
    template <typename Each>
    static void ForEachRecord(const uint8_t* taken, uint32_t length, Each each);

    static uint32_t PLAT_STDCALL WriterEntry(void* trace);
    uint32_t RunWriter();

    std::atomic<bool> on_{false};
    std::atomic<bool> withData_{false};
    std::atomic<uint64_t> startCount_{0};
    std::atomic<uint64_t> frequency_{1};
    mutable LocalMutex lock_;
    // Held by Start and Stop, never by a trace point: the session's file,
    // thread and number change only under it.
    mutable LocalMutex sessionLock_;
    // Read without the lock, so that a Release or a deletion without a
    // trace makes no call for it.
    std::atomic<uint32_t> session_{0};
    uint32_t sessions_ = 0;
    plat::Handle thread_ = nullptr;
    TraceFile* file_ = nullptr;
    uint32_t ringBytes_ = kRingBytes;
    // Kept, as the ring, from the first session to the trace's end, so
    // that a trace point that set it a moment after a session ended never
    // meets a closed handle.
    plat::Handle wake_ = nullptr;
    // Under lock_: the trace thread was woken for this filling already;
    // the session's end is asked for.
    bool wakeSignalled_ = false;
    bool stopping_ = false;
    // A ring of serialized records; head_ and tail_ count bytes ever
    // written and taken, so their difference is what waits.
    uint8_t* ring_ = nullptr;
    uint32_t ringSize_ = 0;
    // Of the ring's size, where the trace thread takes the waiting records
    // to: the library's own memory, had with the ring, so that the thread
    // asks no allocator for anything while it runs.
    uint8_t* batch_ = nullptr;
    uint64_t head_ = 0;
    uint64_t tail_ = 0;
    uint64_t dropped_ = 0;
    // Of them, those a Dropped record in the ring or a line tells of.
    uint64_t droppedReported_ = 0;
};

// One record's line, as FormatRecord below makes it, into out piece by piece.
void FormatRecordTo(LineOut& out, trace::Op op, uint64_t startMicros, uint64_t tookMicros,
                    uint32_t thread, const int64_t* values, uint32_t valueCount,
                    const uint8_t* bytes, uint32_t byteCount, bool bytesKept, const char* text,
                    uint32_t textLength);

// One record as a line of the file, without its end of line:
// "<micros> <thread> <kind> <name> field=value ... took=<micros>".
std::string FormatRecord(trace::Op op, uint64_t startMicros, uint64_t tookMicros, uint32_t thread,
                         const int64_t* values, uint32_t valueCount, const uint8_t* bytes,
                         uint32_t byteCount, bool bytesKept, const char* text, uint32_t textLength);

}  // namespace tarnwick
