// The files of one trace session: their names, their safe creation, the
// header of each part, the size limit with its one rotation, and the stop
// at the first failure. Used by the trace thread alone, once created.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "trace/field_trace.h"

namespace tarnwick {

// The most handles a part's header names, one line each.
constexpr uint32_t kHeaderHandles = 64;

class TraceFile final : private LineOut {
public:
    // The longest folder a name is made in; with the name it stays inside
    // the system's path limit.
    static constexpr size_t kFolderMax = 200;

    static void ForgetNamesMade();

    TraceFile() = default;
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // The first part, new, with its header waiting to be written. False
    // when there is to be no trace: the folder is no real folder, the
    // name exists and this process did not make it, the file cannot be
    // created or is no plain file on a disk, or memory is lacking; nothing
    // is then written anywhere.
    bool Create(const TraceSettings& settings, const TraceHeader& header);
    // Ends the file at once, when the session cannot go on (no thread):
    // its header and a Stopped record are written, as the trace thread
    // would, and it is closed.
    void Abandon(uint32_t error, const char* why);

    // Whether a line of length bytes can go into this part, rotating to the
    // next one when this one is full. False when it can go nowhere: it is
    // longer than a part holds (the caller drops it), or the trace stopped.
    bool MakeRoom(size_t length);
    // A line made by FormatRecordTo, measured before by MakeRoom.
    LineOut& Out() { return *this; }
    void EndLine() {
        Append("\n", 1);
        ++records_;
    }
    // The time the trace's own records are stamped with from now.
    void SetTime(uint64_t micros) { now_ = micros; }
    // The trace's own records: losses, and the end.
    void Dropped(uint64_t count);
    void End(uint64_t dropped);
    // Writes out what is buffered; false once the trace has stopped.
    bool Flush();
    bool Stopped() const { return stopped_; }
    // Writes that have returned, either way: read by the thread that ends
    // the session, to tell a slow disk from one that stopped answering.
    uint64_t WritesReturned() const { return writesReturned_.load(std::memory_order_relaxed); }

private:
    void Append(const char* text, size_t length) override;
    // The trace's own record, straight to the buffer.
    void Own(trace::Op op, int64_t value);
    // Creates the part's file new and checks it; ERROR_SUCCESS or why not.
    uint32_t CreatePart();
    // The header of the part now begun, to the buffer.
    void Header();
    // The current file, closed, to "<name>.old", whatever was there (a
    // link too) replaced, never followed; false with *error when it
    // cannot be done.
    bool MoveAside(uint32_t* error);
    bool Rotate();
    // Stops the trace for error: a Stopped record where it can still be
    // written, the file closed.
    void Stop(uint32_t error, const char* why);
    bool WriteOut(const char* bytes, size_t length, uint32_t* error);
    void Close();

    char name_[kFolderMax + 64] = {};
    char oldName_[kFolderMax + 72] = {};
    int port_ = 0;
    uint32_t slot_ = 0;
    bool haveSlot_ = false;
    plat::Handle file_ = nullptr;
    uint64_t limit_ = 0;
    uint64_t size_ = 0;     // of this part, what is buffered included
    uint64_t written_ = 0;  // of this part, what reached the file
    uint64_t records_ = 0;  // lines of records in this part
    uint32_t part_ = 1;
    bool stopped_ = false;
    uint64_t now_ = 0;
    char* header_ = nullptr;  // the header's lines, the part's line at headerSplit_
    size_t headerSize_ = 0;
    size_t headerSplit_ = 0;
    char* buffer_ = nullptr;
    size_t buffered_ = 0;
    std::atomic<uint64_t> writesReturned_{0};
};

}  // namespace tarnwick
