// Sending a file (a logo, a configuration block) in writes of a chosen size,
// each reported as usual, with a progress line on a terminal.
#pragma once

#include <cstdint>
#include <string>

#include "tools/term/disk_file.h"
#include "tools/term/event_printer.h"
#include "tools/term/far_end.h"
#include "tools/term/session.h"

namespace term {

// The largest file --send-file takes: a logo or a configuration block is far
// smaller, and the file and the writes made of it are both held in memory.
constexpr uint64_t kMaxSendFileBytes = 64ull << 20;

// A file to send, opened and its size looked at: false with a one-line
// reason (missing, unreadable, no file on a disk, empty, too large).
bool OpenSendFile(const std::string& path, DiskFile* file, std::string* error);
// The whole of it, read by its size into one buffer; the reasons as above,
// and a file that does not fit in memory.
bool ReadSendFile(const std::string& path, std::string* bytes, std::string* error);

// Queues the bytes in writes of chunk bytes under flags, then lets the port
// run until every write has its final report. The result is that of the
// first Write that failed (the rest are not sent), PORT_E_TIMEOUT when the
// reports stop coming for longer than patienceMs of port time,
// kExitNotDelivered when fewer bytes were sent than the file has (writes
// cancelled, or not made as the run was interrupted), else PORT_SUCCESS. A
// chunk larger than the file is one write of all of it.
int32_t SendFile(Console& console, Session& session, FarEnd& farEnd, const std::string& name,
                 const std::string& bytes, uint32_t chunk, uint32_t flags, uint64_t patienceMs);

// "1024 of 4096 bytes, 960 B/s, 3.2 s left"
std::string ProgressText(uint64_t sent, uint64_t total, uint64_t elapsedMicros);

}  // namespace term
