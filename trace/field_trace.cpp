#include "trace/field_trace.h"

#include <cstdio>
#include <cstring>

#include "trace/trace_file.h"


namespace tarnwick {
namespace {

// How a record waits in the ring: this head, its values, the bytes kept,
// the text.
struct RecordHead {
    uint16_t op;
    uint8_t valueCount;
    uint8_t bytesKept;
    uint32_t thread;
    uint64_t start;
    uint64_t took;
    uint32_t byteCount;    // of the operation: what it carried
    uint32_t storedBytes;  // of them, in the ring
    uint32_t textLength;
    uint32_t total;        // the whole record in the ring
};

void CopyIn(uint8_t* ring, uint32_t size, uint64_t at, const void* from, uint32_t length) {
    const auto* bytes = static_cast<const uint8_t*>(from);
    const uint32_t offset = static_cast<uint32_t>(at % size);
    const uint32_t first = length < size - offset ? length : size - offset;
    std::memcpy(ring + offset, bytes, first);
    std::memcpy(ring, bytes + first, length - first);
}

void CopyOut(const uint8_t* ring, uint32_t size, uint64_t at, void* to, uint32_t length) {
    auto* bytes = static_cast<uint8_t*>(to);
    const uint32_t offset = static_cast<uint32_t>(at % size);
    const uint32_t first = length < size - offset ? length : size - offset;
    std::memcpy(bytes, ring + offset, first);
    std::memcpy(bytes + first, ring, length - first);
}

}  // namespace

void AppendEscaped(LineOut& out, const char* text, uint32_t length) {
    static const char kHex[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c <= ' ' || c >= 0x7F || c == '%' || c == '=') {
            const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
            out.Append(escaped, 3);
        } else {
            out.Append(reinterpret_cast<const char*>(&c), 1);
        }
    }
}

FieldTrace::FieldTrace() {
    lock_.SetRank(RANK_TRACE, "traceLock");
    // Taken before the buffer's lock, and only where no lock of the driver
    // is held.
    sessionLock_.SetRank(RANK_TRACE, "traceSessionLock");
}

FieldTrace::~FieldTrace() {
    Stop(kAnySession);
    on_ = false;
    if (ring_) plat::Free(ring_);
    if (batch_) plat::Free(batch_);
    if (wake_) plat::CloseHandle(wake_);
}

uint64_t FieldTrace::Now() const {
    const uint64_t frequency = frequency_.load(std::memory_order_relaxed);
    const uint64_t count = plat::QueryPerformanceCounter() - startCount_.load(std::memory_order_relaxed);
    // Split so that a long session at a high counter rate does not overflow.
    return count / frequency * 1000000 + count % frequency * 1000000 / frequency;
}

bool FieldTrace::Fits(uint64_t size) {
    if (!ring_ || size > ringSize_ || head_ - tail_ + size > ringSize_) {
        ++dropped_;
        return false;
    }
    return true;
}

namespace {

void Store(uint8_t* ring, uint32_t ringSize, uint64_t* head, const RecordHead& record,
           const int64_t* values, const void* bytes, const char* text) {
    uint64_t at = *head;
    CopyIn(ring, ringSize, at, &record, sizeof record);
    at += sizeof record;
    CopyIn(ring, ringSize, at, values, record.valueCount * sizeof(int64_t));
    at += record.valueCount * sizeof(int64_t);
    if (record.storedBytes) CopyIn(ring, ringSize, at, bytes, record.storedBytes);
    at += record.storedBytes;
    if (record.textLength) CopyIn(ring, ringSize, at, text, record.textLength);
    *head += record.total;
}

}  // namespace

void FieldTrace::Add(trace::Op op, uint64_t startMicros, std::initializer_list<int64_t> values,
                     const void* bytes, uint32_t byteCount, const char* text) {
    if (!On() || !lock_.Ready()) return;
    const uint64_t now = Now();
    // Begun before the session's clock started (a Claim that starts the
    // session): from the session's start, never a time that wraps.
    if (startMicros > now) startMicros = 0;
    RecordHead head = {};
    head.op = static_cast<uint16_t>(op);
    head.valueCount = static_cast<uint8_t>(values.size() < trace::kMaxValues ? values.size()
                                                                             : trace::kMaxValues);
    head.bytesKept = WithData() && bytes ? 1 : 0;
    head.thread = plat::GetCurrentThreadId();
    head.start = startMicros;
    head.took = now - startMicros;
    head.byteCount = byteCount;
    head.storedBytes = head.bytesKept ? byteCount : 0;
    head.textLength = text ? static_cast<uint32_t>(std::strlen(text)) : 0;
    if (head.textLength > 255) head.textLength = 255;
    // Summed wide: bytes of a write near 4 GiB must make a record too large
    // for the ring, not one whose size wraps to almost nothing.
    const uint64_t total = sizeof head + head.valueCount * sizeof(int64_t) +
                           uint64_t{head.storedBytes} + head.textLength;
    // Exact whenever the record fits the ring, the only case it is stored.
    head.total = static_cast<uint32_t>(total);
    int64_t copied[trace::kMaxValues] = {};
    uint32_t n = 0;
    for (int64_t v : values) {
        if (n == head.valueCount) break;
        copied[n++] = v;
    }
    plat::Handle wake = nullptr;
    {
        MutexLock guard(lock_);
        if (!On()) return;
        // Records lost before this one are told of where they were lost,
        // by a Dropped record ahead of it.
        const uint64_t lost = dropped_ - droppedReported_;
        RecordHead marker = {};
        int64_t count = static_cast<int64_t>(lost);
        if (lost) {
            marker.op = static_cast<uint16_t>(trace::Op::Dropped);
            marker.valueCount = 1;
            marker.thread = head.thread;
            marker.start = now;
            marker.total = sizeof marker + sizeof count;
        }
        if (!Fits(total + marker.total)) return;
        if (lost) {
            Store(ring_, ringSize_, &head_, marker, &count, nullptr, nullptr);
            droppedReported_ = dropped_;
        }
        Store(ring_, ringSize_, &head_, head, copied, bytes, text);
        // The thread is woken once as the ring passes half full, not per record.
        if (wake_ && !wakeSignalled_ && head_ - tail_ > ringSize_ / 2) {
            wakeSignalled_ = true;
            wake = wake_;
        }
    }
    if (wake) plat::SetEvent(wake);
}

bool FieldTrace::BeginLocked(bool withData, uint32_t bufferBytes) {
    if (!ring_ || ringSize_ != bufferBytes) {
        if (ring_) plat::Free(ring_);
        if (batch_) plat::Free(batch_);
        ring_ = static_cast<uint8_t*>(plat::Allocate(bufferBytes));
        batch_ = ring_ ? static_cast<uint8_t*>(plat::Allocate(bufferBytes)) : nullptr;
        if (!batch_) {
            plat::Free(ring_);
            ring_ = nullptr;
        }
        ringSize_ = ring_ ? bufferBytes : 0;
        if (!ring_) return false;
    }
    head_ = tail_ = 0;
    dropped_ = droppedReported_ = 0;
    wakeSignalled_ = false;
    stopping_ = false;
    withData_ = withData;
    const uint64_t frequency = plat::QueryPerformanceFrequency();
    frequency_ = frequency ? frequency : 1;
    startCount_ = plat::QueryPerformanceCounter();
    return true;
}

bool FieldTrace::StartInMemory(bool withData, uint32_t bufferBytes) {
    if (!lock_.Ready()) return false;
    MutexLock guard(lock_);
    if (!BeginLocked(withData, bufferBytes)) return false;
    on_ = true;
    return true;
}

void FieldTrace::StopInMemory() {
    if (!lock_.Ready()) return;
    MutexLock guard(lock_);
    on_ = false;
}

uint64_t FieldTrace::DroppedRecords() const {
    if (!lock_.Ready()) return 0;
    MutexLock guard(lock_);
    return dropped_;
}

uint32_t FieldTrace::Start(const TraceSettings& settings, const TraceHeader& header,
                           bool* started) {
    *started = false;
    if (!lock_.Ready() || !sessionLock_.Ready()) return 0;
    MutexLock session(sessionLock_);
    if (thread_) return session_.load();
    if (!wake_) wake_ = plat::CreateAutoResetEvent();
    if (!wake_) return 0;
    {
        MutexLock guard(lock_);
        if (on_ || !BeginLocked(settings.withData, ringBytes_)) return 0;
    }
    file_ = plat::New<TraceFile>();
    if (!file_ || !file_->Create(settings, header)) {
        plat::Delete(file_);
        file_ = nullptr;
        return 0;
    }
    {
        MutexLock guard(lock_);
        on_ = true;
    }
    thread_ = plat::CreateThread(WriterEntry, this);
    if (!thread_) {
        {
            MutexLock guard(lock_);
            on_ = false;
        }
        file_->Abandon(plat::ERROR_NOT_ENOUGH_MEMORY, "no thread for the trace");
        plat::Delete(file_);
        file_ = nullptr;
        return 0;
    }
    if (++sessions_ == 0) ++sessions_;
    session_ = sessions_;
    *started = true;
    return sessions_;
}

void FieldTrace::Stop(uint32_t session) {
    if (!sessionLock_.Ready() || session_.load() == 0) return;
    MutexLock guard(sessionLock_);
    if (!thread_ || (session != kAnySession && session != session_)) return;
    {
        MutexLock ring(lock_);
        on_ = false;
        stopping_ = true;
    }
    plat::SetEvent(wake_);
    uint64_t returned = file_->WritesReturned();
    while (plat::WaitForSingleObject(thread_, kStopPatienceMs) == plat::WAIT_TIMEOUT) {
        const uint64_t now = file_->WritesReturned();
        if (now != returned) {
            returned = now;  // a slow disk, but one that answers
            continue;
        }
        // The write fails as any failed write does, and the thread ends.
        // Cancelled a moment before the thread's next write (found none),
        // that write is cancelled the next time round.
        plat::CancelSynchronousIo(thread_);
    }
    plat::CloseHandle(thread_);
    thread_ = nullptr;
    plat::Delete(file_);
    file_ = nullptr;
    session_ = 0;
}

void FieldTrace::ForgetNamesMade() { TraceFile::ForgetNamesMade(); }

uint32_t FieldTrace::Session() const { return session_.load(); }

uint32_t FieldTrace::Take(uint64_t* unmarkedDrops, bool* stopping) {
    MutexLock guard(lock_);
    // Never more than the ring holds, which is the batch's size.
    const auto waiting = static_cast<uint32_t>(head_ - tail_);
    if (waiting) CopyOut(ring_, ringSize_, tail_, batch_, waiting);
    tail_ = head_;
    wakeSignalled_ = false;
    // Drops after the last record taken: no record behind them tells of them.
    *unmarkedDrops = dropped_ - droppedReported_;
    droppedReported_ = dropped_;
    if (stopping) *stopping = stopping_;
    return waiting;
}

template <typename Each>
void FieldTrace::ForEachRecord(const uint8_t* taken, uint32_t length, Each each) {
    size_t at = 0;
    while (at + sizeof(RecordHead) <= length) {
        RecordHead head;
        std::memcpy(&head, taken + at, sizeof head);
        const uint8_t* rest = taken + at + sizeof head;
        int64_t values[trace::kMaxValues] = {};
        std::memcpy(values, rest, head.valueCount * sizeof(int64_t));
        rest += head.valueCount * sizeof(int64_t);
        const char* text = reinterpret_cast<const char*>(rest + head.storedBytes);
        each([&](LineOut& out) {
            FormatRecordTo(out, static_cast<trace::Op>(head.op), head.start, head.took,
                           head.thread, values, head.valueCount, rest, head.byteCount,
                           head.bytesKept != 0, text, head.textLength);
        });
        at += head.total;
    }
}

namespace {

struct StringOut final : LineOut {
    std::string* line;
    explicit StringOut(std::string* to) : line(to) {}
    void Append(const char* text, size_t length) override { line->append(text, length); }
};

struct CountOut final : LineOut {
    size_t length = 0;
    void Append(const char*, size_t n) override { length += n; }
};

}  // namespace

void FieldTrace::DrainLines(std::string* out) {
    if (!lock_.Ready()) return;
    // Taken out under the lock, formatted without it.
    uint64_t unmarked = 0;
    const uint32_t taken = Take(&unmarked, nullptr);
    StringOut into(out);
    ForEachRecord(batch_, taken, [&](const auto& format) {
        format(into);
        out->push_back('\n');
    });
    if (unmarked) {
        const int64_t count = static_cast<int64_t>(unmarked);
        FormatRecordTo(into, trace::Op::Dropped, Now(), 0, plat::GetCurrentThreadId(), &count, 1,
                       nullptr, 0, false, nullptr, 0);
        out->push_back('\n');
    }
}

uint32_t PLAT_STDCALL FieldTrace::WriterEntry(void* trace) {
    return static_cast<FieldTrace*>(trace)->RunWriter();
}

uint32_t FieldTrace::RunWriter() {
    // The batch is the trace thread's own; it never holds the buffer's lock
    // while it formats or writes.
    uint64_t lost = 0;  // records that fitted no file, or waited in no ring
    bool stopping = false;
    while (!file_->Stopped()) {
        plat::WaitForSingleObject(wake_, kWritePeriodMs);
        uint64_t unmarked = 0;
        const uint32_t taken = Take(&unmarked, &stopping);
        file_->SetTime(Now());
        ForEachRecord(batch_, taken, [&](const auto& format) {
            CountOut count;
            format(count);
            if (!file_->MakeRoom(count.length + 1)) {
                if (file_->Stopped()) return;
                // Longer than a whole part: lost where it stood.
                ++lost;
                file_->Dropped(1);
                return;
            }
            format(file_->Out());
            file_->EndLine();
        });
        if (unmarked && file_->MakeRoom(0)) file_->Dropped(unmarked);
        if (stopping) {
            uint64_t dropped = 0;
            {
                MutexLock guard(lock_);
                dropped = dropped_;
            }
            file_->End(dropped + lost);
            break;
        }
        file_->Flush();
    }
    if (file_->Stopped()) {
        // The port's work goes on without its trace.
        MutexLock guard(lock_);
        on_ = false;
    }
    return 0;
}

void FormatRecordTo(LineOut& out, trace::Op op, uint64_t startMicros, uint64_t tookMicros,
                    uint32_t thread, const int64_t* values, uint32_t valueCount,
                    const uint8_t* bytes, uint32_t byteCount, bool bytesKept, const char* text,
                    uint32_t textLength) {
    const trace::OpInfo& info = trace::Info(op);
    char number[64];
    int n = std::snprintf(number, sizeof number, "%llu %lu %s ",
                          static_cast<unsigned long long>(startMicros),
                          static_cast<unsigned long>(thread), trace::KindName(info.kind));
    out.Append(number, static_cast<size_t>(n));
    out.Append(info.name, std::strlen(info.name));
    for (uint32_t i = 0; i < valueCount && i < trace::kMaxValues && info.fields[i]; ++i) {
        n = std::snprintf(number, sizeof number, " %s=%lld", info.fields[i],
                          static_cast<long long>(values[i]));
        out.Append(number, static_cast<size_t>(n));
    }
    if (bytesKept) {
        static const char kHex[] = "0123456789abcdef";
        out.Append(" data=", 6);
        char pair[2];
        for (uint32_t i = 0; i < byteCount; ++i) {
            pair[0] = kHex[bytes[i] >> 4];
            pair[1] = kHex[bytes[i] & 0xF];
            out.Append(pair, 2);
        }
    }
    if (textLength) {
        out.Append(" text=", 6);
        AppendEscaped(out, text, textLength);
    }
    n = std::snprintf(number, sizeof number, " took=%llu", static_cast<unsigned long long>(tookMicros));
    out.Append(number, static_cast<size_t>(n));
}

std::string FormatRecord(trace::Op op, uint64_t startMicros, uint64_t tookMicros, uint32_t thread,
                         const int64_t* values, uint32_t valueCount, const uint8_t* bytes,
                         uint32_t byteCount, bool bytesKept, const char* text,
                         uint32_t textLength) {
    std::string line;
    StringOut into(&line);
    FormatRecordTo(into, op, startMicros, tookMicros, thread, values, valueCount, bytes, byteCount,
                   bytesKept, text, textLength);
    return line;
}

}  // namespace tarnwick
