// The trace's files: named for the port and the process, created new only,
// never through a link, rotated once at the limit, stopped at the first
// failure.
#include "trace/trace_file.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarnwick {
namespace {

constexpr size_t kBufferBytes = 16 * 1024;
// What a part keeps free for the trace's own last records (Dropped, then
// Rotated, Stopped or End).
constexpr uint64_t kReserve = 512;
constexpr int kPorts = 100;  // COM1 to COM99
constexpr uint32_t kSlots = 64;

// The names this process uses now, and those it has made, by port and
// slot: slot 0 is "Tarnwick-COM5-<pid>.trace", slot k "...-<pid>-<k+1>.trace".
// Without a lock: a driver's session takes its slot with one exchange.
std::atomic<uint64_t> namesInUse[kPorts];
std::atomic<uint64_t> namesMade[kPorts];

int PortNumber(const char* port) {
    if (!port || std::strncmp(port, "COM", 3) != 0) return 0;
    char* end = nullptr;
    const long number = std::strtol(port + 3, &end, 10);
    return end && *end == '\0' && number >= 1 && number < kPorts ? static_cast<int>(number) : 0;
}

bool TakeSlot(int port, uint32_t* slot) {
    uint64_t used = namesInUse[port].load();
    for (;;) {
        uint32_t free = 0;
        while (free < kSlots && (used >> free & 1)) ++free;
        if (free == kSlots) return false;
        if (namesInUse[port].compare_exchange_weak(used, used | uint64_t{1} << free)) {
            *slot = free;
            return true;
        }
    }
}

// Into a buffer of the header's, cut where it is full.
struct TextOut final : LineOut {
    TextOut(char* to, size_t size) : at(to), room(size) {}
    void Append(const char* text, size_t length) override {
        if (full || length >= room - n) {
            full = true;  // nothing after a piece that did not fit
            return;
        }
        std::memcpy(at + n, text, length);
        n += length;
    }
    char* at;
    size_t room;
    size_t n = 0;
    bool full = false;
};

}  // namespace

void TraceFile::ForgetNamesMade() {
    for (auto& made : namesMade) made = 0;
}

TraceFile::~TraceFile() {
    Close();
    if (haveSlot_) namesInUse[port_].fetch_and(~(uint64_t{1} << slot_));
    plat::Free(header_);
    plat::Free(buffer_);
}

bool TraceFile::Create(const TraceSettings& settings, const TraceHeader& header) {
    if (!settings.folder || std::strlen(settings.folder) > kFolderMax) return false;
    // A real folder: a link, junction or mount point there could lead the
    // files anywhere.
    const uint32_t attributes = plat::GetFileAttributes(settings.folder);
    if (attributes == plat::INVALID_FILE_ATTRIBUTES ||
        !(attributes & plat::FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & plat::FILE_ATTRIBUTE_REPARSE_POINT)) {
        return false;
    }
    port_ = PortNumber(header.port);
    if (!port_ || !TakeSlot(port_, &slot_)) return false;
    haveSlot_ = true;
    const unsigned long pid = plat::GetCurrentProcessId();
    // A drive's root keeps its separator ("C:\\").
    const size_t folderLength = std::strlen(settings.folder);
    const char last = folderLength ? settings.folder[folderLength - 1] : '\\';
    const char* separator = last == '\\' || last == '/' ? "" : "\\";
    if (slot_ == 0) {
        std::snprintf(name_, sizeof name_, "%s%sTarnwick-%s-%lu.trace", settings.folder, separator,
                      header.port, pid);
    } else {
        std::snprintf(name_, sizeof name_, "%s%sTarnwick-%s-%lu-%lu.trace", settings.folder,
                      separator, header.port, pid, static_cast<unsigned long>(slot_ + 1));
    }
    std::snprintf(oldName_, sizeof oldName_, "%s.old", name_);
    limit_ = settings.limitBytes;

    // The header starts every part: a driver with thousands of handles open
    // names only the first of them, so that a part of the smallest limit
    // still has room for records; the rest show in the records that name them.
    const uint32_t named = header.handleCount < kHeaderHandles ? header.handleCount : kHeaderHandles;
    const size_t headerRoom = 512 + size_t{named} * 48;
    header_ = static_cast<char*>(plat::Allocate(headerRoom));
    buffer_ = static_cast<char*>(plat::Allocate(kBufferBytes));
    if (!header_ || !buffer_) return false;
    char library[64];
    TextOut version(library, sizeof library);
    AppendEscaped(version, header.library, static_cast<uint32_t>(std::strlen(header.library)));
    library[version.n] = '\0';
    int n = std::snprintf(header_, headerRoom,
                          "tarnwick-trace 1\nlibrary %s\nprocess %lu\nport %s\ndata %s\nlimit %llu\n",
                          library, pid, header.port, settings.withData ? "bytes" : "lengths",
                          static_cast<unsigned long long>(limit_));
    headerSplit_ = static_cast<size_t>(n);
    n += std::snprintf(header_ + n, headerRoom - n,
                       "line baud=%lu bits=%lu parity=%lu stop=%lu timeout=%lu buffer=%lu\n",
                       static_cast<unsigned long>(header.baud), static_cast<unsigned long>(header.bits),
                       static_cast<unsigned long>(header.parity), static_cast<unsigned long>(header.stop),
                       static_cast<unsigned long>(header.timeout),
                       static_cast<unsigned long>(header.buffer));
    for (uint32_t i = 0; i < named; ++i) {
        n += std::snprintf(header_ + n, headerRoom - n, "handle id=%lu mode=%lu\n",
                           static_cast<unsigned long>(header.handles[i].id),
                           static_cast<unsigned long>(header.handles[i].mode));
    }
    if (named < header.handleCount) {
        n += std::snprintf(header_ + n, headerRoom - n, "handles-not-named %lu\n",
                           static_cast<unsigned long>(header.handleCount - named));
    }
    n += std::snprintf(header_ + n, headerRoom - n, "mask %lu\nrecords\n",
                       static_cast<unsigned long>(header.mask));
    headerSize_ = static_cast<size_t>(n);

    uint32_t error = CreatePart();
    // A name this process made at an earlier claim is rotated as at the
    // limit; anything else at the name is someone else's, left alone.
    const uint64_t made = uint64_t{1} << slot_;
    if (error == plat::ERROR_FILE_EXISTS && (namesMade[port_].load() & made)) {
        if (!MoveAside(&error)) return false;
        error = CreatePart();
    }
    if (error != plat::ERROR_SUCCESS) return false;
    namesMade[port_].fetch_or(made);
    Header();
    return true;
}

void TraceFile::Abandon(uint32_t error, const char* why) {
    if (Flush()) Stop(error, why);
}

uint32_t TraceFile::CreatePart() {
    // New only, and never through a link at the name: CREATE_NEW fails
    // with whatever is there, a link to nowhere included.
    file_ = plat::CreateFile(name_, plat::GENERIC_WRITE, plat::FILE_SHARE_READ, plat::CREATE_NEW,
                             plat::FILE_FLAG_OPEN_REPARSE_POINT);
    if (!file_) {
        const uint32_t error = plat::GetLastError();
        return error ? error : plat::ERROR_GEN_FAILURE;
    }
    // A device answers to some names in every folder: only a plain file on
    // a disk is written.
    plat::BY_HANDLE_FILE_INFORMATION info;
    if (plat::GetFileType(file_) != plat::FILE_TYPE_DISK ||
        !plat::GetFileInformationByHandle(file_, &info) ||
        (info.dwFileAttributes &
         (plat::FILE_ATTRIBUTE_REPARSE_POINT | plat::FILE_ATTRIBUTE_DIRECTORY))) {
        plat::CloseHandle(file_);
        file_ = nullptr;
        return plat::ERROR_ACCESS_DENIED;
    }
    size_ = 0;
    written_ = 0;
    records_ = 0;
    return plat::ERROR_SUCCESS;
}

void TraceFile::Header() {
    char part[32];
    const int n = std::snprintf(part, sizeof part, "part %lu\n", static_cast<unsigned long>(part_));
    Append(header_, headerSplit_);
    Append(part, static_cast<size_t>(n));
    Append(header_ + headerSplit_, headerSize_ - headerSplit_);
}

bool TraceFile::MoveAside(uint32_t* error) {
    // One rename that replaces whatever is at "<name>.old", a link itself
    // and never what it points at. No DeleteFile first: under Wine it
    // deletes a link's target instead of the link.
    if (!plat::MoveFileEx(name_, oldName_, plat::MOVEFILE_REPLACE_EXISTING)) {
        *error = plat::GetLastError();
        return false;
    }
    return true;
}

bool TraceFile::MakeRoom(size_t length) {
    if (stopped_) return false;
    if (size_ + length + kReserve <= limit_) return true;
    // A line that does not fit into a part holding nothing else fits nowhere.
    if (records_ == 0 || !Rotate()) return false;
    return size_ + length + kReserve <= limit_;
}

bool TraceFile::Rotate() {
    Own(trace::Op::Rotated, part_ + 1);
    if (!Flush()) return false;
    Close();
    uint32_t error = plat::ERROR_SUCCESS;
    if (!MoveAside(&error) || (++part_, error = CreatePart()) != plat::ERROR_SUCCESS) {
        // The part that was full ends with its Rotated record (the older
        // one may be held open by a reader); no other file is touched.
        stopped_ = true;
        return false;
    }
    Header();
    return true;
}

void TraceFile::Dropped(uint64_t count) { Own(trace::Op::Dropped, static_cast<int64_t>(count)); }

void TraceFile::End(uint64_t dropped) {
    Own(trace::Op::End, static_cast<int64_t>(dropped));
    Flush();
    Close();
}

void TraceFile::Own(trace::Op op, int64_t value) {
    FormatRecordTo(*this, op, now_, 0, plat::GetCurrentThreadId(), &value, 1, nullptr, 0, false,
                   nullptr, 0);
    EndLine();
}

void TraceFile::Append(const char* text, size_t length) {
    if (stopped_ || !file_) return;
    size_ += length;
    while (length) {
        if (buffered_ == kBufferBytes && !Flush()) return;
        const size_t room = kBufferBytes - buffered_;
        const size_t part = length < room ? length : room;
        std::memcpy(buffer_ + buffered_, text, part);
        buffered_ += part;
        text += part;
        length -= part;
    }
}

bool TraceFile::Flush() {
    if (stopped_) return false;
    if (!buffered_) return true;
    uint32_t error = plat::ERROR_SUCCESS;
    const bool written = WriteOut(buffer_, buffered_, &error);
    buffered_ = 0;
    if (!written) Stop(error, "the file could not be written");
    return written;
}

bool TraceFile::WriteOut(const char* bytes, size_t length, uint32_t* error) {
    if (!file_) {
        *error = plat::ERROR_INVALID_HANDLE;
        return false;
    }
    uint32_t done = 0;
    const bool wrote = plat::WriteFile(file_, bytes, static_cast<uint32_t>(length), &done, nullptr);
    writesReturned_.fetch_add(1, std::memory_order_relaxed);
    if (wrote && done == length) {
        written_ += length;
        return true;
    }
    *error = plat::GetLastError();
    if (!*error) *error = plat::ERROR_DISK_FULL;  // a short write without a reason
    return false;
}

void TraceFile::Stop(uint32_t error, const char* why) {
    // What waits in the buffer is given up: the Stopped record alone may
    // still fit where the failed write did not.
    buffered_ = 0;
    char line[256];
    struct Into final : LineOut {
        char* at;
        size_t room;
        size_t n = 0;
        void Append(const char* text, size_t length) override {
            for (size_t i = 0; i < length && n + 1 < room; ++i) at[n++] = text[i];
        }
    } into;
    into.at = line;
    into.room = sizeof line;
    const int64_t value = error;
    FormatRecordTo(into, trace::Op::Stopped, now_, 0, plat::GetCurrentThreadId(), &value, 1,
                   nullptr, 0, false, why, static_cast<uint32_t>(std::strlen(why)));
    into.Append("\n", 1);
    uint32_t ignored = 0;
    // A write cancelled because it did not return: the disk stopped
    // answering (a share gone), and any write now would hang as long.
    if (error == plat::ERROR_OPERATION_ABORTED) into.n = 0;
    // A part of which nothing reached the disk (its first batch failed
    // whole) gets its header ahead of the record, so that a reader takes
    // the file for a trace; the header is small beside a batch.
    if (!written_ && into.n) {
        char part[32];
        const int n = std::snprintf(part, sizeof part, "part %lu\n", static_cast<unsigned long>(part_));
        if (!WriteOut(header_, headerSplit_, &ignored) ||
            !WriteOut(part, static_cast<size_t>(n), &ignored) ||
            !WriteOut(header_ + headerSplit_, headerSize_ - headerSplit_, &ignored)) {
            into.n = 0;
        }
    }
    if (into.n) WriteOut(line, into.n, &ignored);
    stopped_ = true;
    Close();
}

void TraceFile::Close() {
    if (file_) plat::CloseHandle(file_);
    file_ = nullptr;
}

}  // namespace tarnwick
