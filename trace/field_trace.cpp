#include "trace/field_trace.h"

#include <cstdio>
#include <cstring>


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

// A text as one word of the line: blanks, '%', '=' and anything not
// printable are written as %XX.
void AppendText(std::string* line, const char* text, uint32_t length) {
    static const char kHex[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c <= ' ' || c >= 0x7F || c == '%' || c == '=') {
            line->push_back('%');
            line->push_back(kHex[c >> 4]);
            line->push_back(kHex[c & 0xF]);
        } else {
            line->push_back(static_cast<char>(c));
        }
    }
}

}  // namespace

FieldTrace::FieldTrace() { lock_.SetRank(RANK_TRACE, "traceLock"); }

FieldTrace::~FieldTrace() {
    on_ = false;
    if (ring_) plat::Free(ring_);
}

uint64_t FieldTrace::Now() const {
    const uint64_t count = plat::QueryPerformanceCounter() - startCount_;
    // Split so that a long session at a high counter rate does not overflow.
    return count / frequency_ * 1000000 + count % frequency_ * 1000000 / frequency_;
}

bool FieldTrace::Fits(uint32_t size) {
    if (!ring_ || size > ringSize_ || head_ - tail_ + size > ringSize_) {
        ++dropped_;
        return false;
    }
    return true;
}

void FieldTrace::Add(trace::Op op, uint64_t startMicros, std::initializer_list<int64_t> values,
                     const void* bytes, uint32_t byteCount, const char* text) {
    if (!On() || !lock_.Ready()) return;
    const uint64_t took = Now() - startMicros;
    RecordHead head = {};
    head.op = static_cast<uint16_t>(op);
    head.valueCount = static_cast<uint8_t>(values.size() < trace::kMaxValues ? values.size()
                                                                             : trace::kMaxValues);
    head.bytesKept = withData_ && bytes ? 1 : 0;
    head.thread = plat::GetCurrentThreadId();
    head.start = startMicros;
    head.took = took;
    head.byteCount = byteCount;
    head.storedBytes = head.bytesKept ? byteCount : 0;
    head.textLength = text ? static_cast<uint32_t>(std::strlen(text)) : 0;
    if (head.textLength > 255) head.textLength = 255;
    head.total = static_cast<uint32_t>(sizeof head + head.valueCount * sizeof(int64_t)) +
                 head.storedBytes + head.textLength;
    int64_t copied[trace::kMaxValues] = {};
    uint32_t n = 0;
    for (int64_t v : values) {
        if (n == head.valueCount) break;
        copied[n++] = v;
    }
    MutexLock guard(lock_);
    if (!On() || !Fits(head.total)) return;
    uint64_t at = head_;
    CopyIn(ring_, ringSize_, at, &head, sizeof head);
    at += sizeof head;
    CopyIn(ring_, ringSize_, at, copied, head.valueCount * sizeof(int64_t));
    at += head.valueCount * sizeof(int64_t);
    if (head.storedBytes) CopyIn(ring_, ringSize_, at, bytes, head.storedBytes);
    at += head.storedBytes;
    if (head.textLength) CopyIn(ring_, ringSize_, at, text, head.textLength);
    head_ += head.total;
}

bool FieldTrace::StartInMemory(bool withData, uint32_t bufferBytes) {
    if (!lock_.Ready()) return false;
    MutexLock guard(lock_);
    if (!ring_ || ringSize_ != bufferBytes) {
        if (ring_) plat::Free(ring_);
        ring_ = static_cast<uint8_t*>(plat::Allocate(bufferBytes));
        ringSize_ = ring_ ? bufferBytes : 0;
        if (!ring_) return false;
    }
    head_ = tail_ = 0;
    dropped_ = droppedReported_ = 0;
    withData_ = withData;
    frequency_ = plat::QueryPerformanceFrequency();
    if (!frequency_) frequency_ = 1;
    startCount_ = plat::QueryPerformanceCounter();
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

void FieldTrace::DrainLines(std::string* out) {
    if (!lock_.Ready()) return;
    // Taken out under the lock, formatted without it.
    std::string taken;
    uint64_t newlyDropped = 0;
    {
        MutexLock guard(lock_);
        const uint64_t waiting = head_ - tail_;
        taken.resize(static_cast<size_t>(waiting));
        if (waiting) CopyOut(ring_, ringSize_, tail_, &taken[0], static_cast<uint32_t>(waiting));
        tail_ = head_;
        newlyDropped = dropped_ - droppedReported_;
        droppedReported_ = dropped_;
    }
    size_t at = 0;
    while (at + sizeof(RecordHead) <= taken.size()) {
        RecordHead head;
        std::memcpy(&head, taken.data() + at, sizeof head);
        const uint8_t* rest = reinterpret_cast<const uint8_t*>(taken.data()) + at + sizeof head;
        int64_t values[trace::kMaxValues] = {};
        std::memcpy(values, rest, head.valueCount * sizeof(int64_t));
        rest += head.valueCount * sizeof(int64_t);
        const uint8_t* bytes = rest;
        const char* text = reinterpret_cast<const char*>(rest + head.storedBytes);
        out->append(FormatRecord(static_cast<trace::Op>(head.op), head.start, head.took,
                                 head.thread, values, head.valueCount, bytes, head.byteCount,
                                 head.bytesKept != 0, text, head.textLength));
        out->push_back('\n');
        at += head.total;
    }
    if (newlyDropped) {
        const int64_t count = static_cast<int64_t>(newlyDropped);
        out->append(FormatRecord(trace::Op::Dropped, Now(), 0, plat::GetCurrentThreadId(), &count,
                                 1, nullptr, 0, false, nullptr, 0));
        out->push_back('\n');
    }
}

std::string FormatRecord(trace::Op op, uint64_t startMicros, uint64_t tookMicros, uint32_t thread,
                         const int64_t* values, uint32_t valueCount, const uint8_t* bytes,
                         uint32_t byteCount, bool bytesKept, const char* text,
                         uint32_t textLength) {
    const trace::OpInfo& info = trace::Info(op);
    char number[64];
    std::snprintf(number, sizeof number, "%llu %lu %s %s", static_cast<unsigned long long>(startMicros),
                  static_cast<unsigned long>(thread), trace::KindName(info.kind), info.name);
    std::string line = number;
    for (uint32_t i = 0; i < valueCount && i < trace::kMaxValues && info.fields[i]; ++i) {
        std::snprintf(number, sizeof number, " %s=%lld", info.fields[i],
                      static_cast<long long>(values[i]));
        line += number;
    }
    if (bytesKept) {
        static const char kHex[] = "0123456789abcdef";
        line += " data=";
        for (uint32_t i = 0; i < byteCount; ++i) {
            line.push_back(kHex[bytes[i] >> 4]);
            line.push_back(kHex[bytes[i] & 0xF]);
        }
    }
    if (textLength) {
        line += " text=";
        AppendText(&line, text, textLength);
    }
    std::snprintf(number, sizeof number, " took=%llu", static_cast<unsigned long long>(tookMicros));
    line += number;
    (void)byteCount;
    return line;
}

}  // namespace tarnwick
