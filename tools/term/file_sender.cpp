// Reading a file to send, writing it in chunks, and the progress line while it goes.
#include "tools/term/file_sender.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <new>

#include "common/locks.h"
#include "tools/term/delivery.h"
#include "tools/term/interrupt.h"

namespace term {
namespace {

// Bytes sent so far of each write, by user value, and how many have ended;
// written on the port thread, read on the host's.
struct Progress {
    plat::Handle lock = plat::CreateMutex(nullptr);
    std::map<int32_t, uint32_t> sent;
    uint64_t total = 0;  // the sum of sent, kept as each report comes
    size_t ended = 0;
    size_t cancelled = 0;
    uint64_t lastReportMicros = 0;

    ~Progress() {
        if (lock) plat::CloseHandle(lock);
    }
    // Under lock: a write's report of the bytes it has sent so far.
    void Sent(int32_t userValue, uint32_t bytesSent) {
        uint32_t& before = sent[userValue];
        total = total - before + bytesSent;
        before = bytesSent;
    }
    uint64_t Total() {
        tarnwick::MutexLock guard(lock);
        return total;
    }
};

std::string Seconds(uint64_t micros) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(micros) / 1e6);
    return text;
}

}  // namespace

bool OpenSendFile(const std::string& path, DiskFile* file, std::string* error) {
    if (!file->OpenToRead(path, error)) {
        *error = path + ": " + *error;
        return false;
    }
    if (file->size() == 0) {
        *error = path + ": the file is empty; there is nothing to send";
        return false;
    }
    if (file->size() > kMaxSendFileBytes) {
        *error = path + ": " + std::to_string(file->size()) + " bytes, more than the " +
                 std::to_string(kMaxSendFileBytes) + " a file to send may have";
        return false;
    }
    return true;
}

bool ReadSendFile(const std::string& path, std::string* bytes, std::string* error) {
    DiskFile file;
    if (!OpenSendFile(path, &file, error)) return false;
    try {
        bytes->resize(static_cast<size_t>(file.size()));
    } catch (const std::bad_alloc&) {
        *error = path + ": " + std::to_string(file.size()) + " bytes do not fit in memory";
        return false;
    }
    // A file that shrank since it was looked at is sent as it is now.
    bytes->resize(file.Read(&(*bytes)[0], bytes->size()));
    if (bytes->empty()) {
        *error = path + ": the file is empty; there is nothing to send";
        return false;
    }
    return true;
}

std::string ProgressText(uint64_t sent, uint64_t total, uint64_t elapsedMicros) {
    std::string text = std::to_string(sent) + " of " + std::to_string(total) + " bytes";
    if (elapsedMicros == 0 || sent == 0) return text + ", rate not known yet";
    const double rate = static_cast<double>(sent) * 1e6 / static_cast<double>(elapsedMicros);
    text += ", " + std::to_string(static_cast<uint64_t>(rate + 0.5)) + " B/s, ";
    const double left = static_cast<double>(total - sent) / rate;
    return text + Seconds(static_cast<uint64_t>(left * 1e6)) + " left";
}

int32_t SendFile(Console& console, Session& session, FarEnd& farEnd, const std::string& name,
                 const std::string& bytes, uint32_t chunk, uint32_t flags, uint64_t patienceMs) {
    // Divided first: the size plus a chunk near 4 GiB wraps a 32-bit size_t.
    if (chunk > bytes.size()) chunk = static_cast<uint32_t>(std::max<size_t>(bytes.size(), 1));
    const size_t writes = bytes.size() / chunk + (bytes.size() % chunk != 0);
    console.Line("host", "send-file " + name + ": " + std::to_string(bytes.size()) +
                             " bytes in " + std::to_string(writes) +
                             (writes == 1 ? " write of at most " : " writes of at most ") +
                             std::to_string(chunk));
    const uint64_t start = FarEnd::NowMicros();
    const size_t group = session.timeline().BeginGroup("send-file " + name);
    const int32_t firstUser = session.nextUserValue();
    const uint32_t handle = session.currentHandle();
    Progress progress;
    progress.lastReportMicros = start;
    session.timeline().SetReportListener([&](const WriteSpan& span, const WriteReport& report) {
        const int64_t nth = int64_t{span.userValue} - firstUser;
        if (span.handle != handle || nth < 0 || static_cast<uint64_t>(nth) >= writes) {
            return;
        }
        tarnwick::MutexLock guard(progress.lock);
        const uint64_t before = progress.total;
        progress.Sent(span.userValue, report.bytesSent);
        if (span.ended) ++progress.ended;
        if (report.result == OUTPUT_CANCELLED) ++progress.cancelled;
        // A time-out report that repeats the count moves nothing on.
        if (span.ended || progress.total > before) progress.lastReportMicros = FarEnd::NowMicros();
    });
    auto show = [&] {
        console.SetStatus("send-file " + name + ": " +
                          ProgressText(progress.Total(), bytes.size(), FarEnd::NowMicros() - start));
    };

    int32_t code = PORT_SUCCESS;
    size_t queued = 0;
    uint64_t bytesQueued = 0;
    // Each step ends at most at the end: `at + chunk` could wrap.
    for (size_t at = 0; at < bytes.size(); at += std::min<size_t>(chunk, bytes.size() - at),
                ++queued) {
        if (Interrupted()) break;
        code = session.Write(bytes.substr(at, chunk), flags, false, 0);
        if (code != PORT_SUCCESS) break;
        bytesQueued += std::min<size_t>(chunk, bytes.size() - at);
        show();
    }
    session.timeline().EndGroup(group);
    // The reports come on the port thread; the host lets the port run.
    for (;;) {
        {
            // The patience begins once the line could have sent what is left
            // of the file. Asked of the timeline outside the progress lock,
            // which the listener takes under the timeline's.
            const uint64_t left = bytesQueued - std::min(bytesQueued, progress.Total());
            const uint64_t lineMicros = session.timeline().LineMicros(left);
            tarnwick::MutexLock guard(progress.lock);
            if (progress.ended >= queued || Interrupted()) break;
            if (FarEnd::NowMicros() - progress.lastReportMicros >=
                lineMicros + patienceMs * 1000) {
                if (code == PORT_SUCCESS) code = PORT_E_TIMEOUT;
                break;
            }
        }
        farEnd.RunFor(50);
        show();
    }
    session.timeline().SetReportListener(nullptr);
    console.SetStatus("");

    const uint64_t took = FarEnd::NowMicros() - start;
    std::string summary = "send-file " + name + ": " + std::to_string(progress.Total()) + " of " +
                          std::to_string(bytes.size()) + " bytes sent in " + Seconds(took);
    if (took > 0 && progress.Total() > 0) {
        summary += " (" +
                   std::to_string(static_cast<uint64_t>(
                       static_cast<double>(progress.Total()) * 1e6 / static_cast<double>(took) +
                       0.5)) +
                   " B/s)";
    }
    if (queued < writes) {
        summary += "; " + std::to_string(writes - queued) + " writes not made";
    } else if (code == PORT_E_TIMEOUT) {
        summary += "; no report for " + std::to_string(patienceMs) + " ms, given up waiting";
    }
    if (progress.cancelled) summary += "; " + std::to_string(progress.cancelled) + " cancelled";
    console.Line("host", summary);
    // A file is sent when all of it is: writes cancelled, or not made as the
    // run was interrupted, are as much a failure as a write refused.
    if (code == PORT_SUCCESS && progress.Total() < bytes.size()) code = kExitNotDelivered;
    return code;
}

}  // namespace term
