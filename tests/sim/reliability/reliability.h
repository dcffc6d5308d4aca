// Shared ground of the reliability suites: the fault sweep, the concurrency
// stress and the fuzzers.
//
// Every run starts from a fresh kernel with the deadlock detector on, a
// virtual-time guard, and a fatal handler that turns the kernel's reports
// (deadlock, lock order, time limit) into test failures carrying the report.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sim/fixture.h"
#include "tools/term/code_names.h"

namespace tarnwick_test {
namespace reliability {

// Sanitizer builds run several times slower; their bounded runs are shorter.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kBuildScale = 0.5;
#else
constexpr double kBuildScale = 1.0;
#endif

// TARNWICK_RELIABILITY_SCALE multiplies the bounded runs (more on demand).
inline double Scale() {
    double scale = kBuildScale;
    if (const char* text = std::getenv("TARNWICK_RELIABILITY_SCALE")) {
        const double factor = std::atof(text);
        if (factor > 0) scale *= factor;
    }
    return scale;
}

inline uint64_t Scaled(uint64_t base) {
    const double value = static_cast<double>(base) * Scale();
    return value < 1 ? 1 : static_cast<uint64_t>(value);
}

// A number from the environment, for replaying a run from its seed.
inline uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 0) : fallback;
}

// Collects the kernel's fatal reports of one run. Installed after each Reset
// (Reset drops the handler). A run whose state is past saving would repeat
// its report forever, so after a few the process stops.
class FatalReports {
public:
    void Install(uint64_t timeLimitMs) {
        sim::SetTimeLimitMs(timeLimitMs);
        sim::SetFatalHandler([this](const std::string& report) { Add(report); });
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        out.swap(reports_);
        return out;
    }

private:
    void Add(const std::string& report) {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(report);
        if (++total_ > 8) {
            std::fputs("reliability: too many kernel reports, stopping\n", stderr);
            std::abort();
        }
    }
    std::mutex mutex_;
    std::vector<std::string> reports_;
    int total_ = 0;
};

// A recording sink that also notes every call made after its driver's
// deletion has returned, and every delivery outside 1 to 1024 bytes.
class GuardedSink : public RecordingSink {
public:
    GuardedSink() {
        hook = [this](const Event& e) {
            if (gone.load()) lateCalls.fetch_add(1);
            if (e.kind == EventKind::Data && (e.data.empty() || e.data.size() > 1024)) {
                badDeliveries.fetch_add(1);
            }
        };
    }
    std::atomic<bool> gone{false};
    std::atomic<int> lateCalls{0};
    std::atomic<int> badDeliveries{0};
};

// The output reports of one request, in the order the sink received them.
using ReportsByRequest = std::map<int32_t, std::vector<Event>>;

inline ReportsByRequest GroupOutputReports(const RecordingSink& sink) {
    ReportsByRequest byRequest;
    for (const Event& e : sink.Of(EventKind::Output)) byRequest[e.userValue].push_back(e);
    return byRequest;
}

// What the reports of one request may look like: at most one final report
// (OUTPUT_COMPLETE or OUTPUT_CANCELLED), at most one OUTPUT_TIMEOUT, nothing
// after OUTPUT_BLOCKED or after the final report. Returns "" when they obey.
inline std::string ReportSequenceFault(const std::vector<Event>& reports) {
    bool finished = false;
    bool blocked = false;
    int timeouts = 0;
    for (const Event& e : reports) {
        if (finished) return "a report after the final one";
        if (blocked) return "a report after OUTPUT_BLOCKED";
        switch (e.code) {
            case OUTPUT_COMPLETE:
            case OUTPUT_CANCELLED:
                finished = true;
                break;
            case OUTPUT_BLOCKED:
                blocked = true;
                break;
            case OUTPUT_TIMEOUT:
                if (++timeouts > 1) return "OUTPUT_TIMEOUT twice";
                break;
            default:
                return "an unknown output result " + std::to_string(e.code);
        }
    }
    return "";
}

inline bool IsFinal(const Event& e) {
    return e.code == OUTPUT_COMPLETE || e.code == OUTPUT_CANCELLED;
}

// A complete device configuration: 9600 8N1 on COM3, 4 KiB buffer, 500 ms.
inline void WriteDeviceConfig(const std::string& key, uint32_t portFlag) {
    sim::SetRegString(key, "Port", "COM3");
    sim::SetRegDword(key, "OutputBuf", 4096);
    sim::SetRegDword(key, "Timeout", 500);
    sim::SetRegDword(key, "PortFlag", portFlag);
    sim::SetRegDword(key, "Handshake", 0);
    sim::SetRegDword(key, "BaudRate", 6);
    sim::SetRegDword(key, "Parity", 0);
    sim::SetRegDword(key, "BitLength", 1);
    sim::SetRegDword(key, "Stop", 0);
}

inline std::string CodeName(int32_t code) {
    const term::CodeName* entry = term::ResultCodes().Find(code);
    return entry ? entry->name : std::to_string(code);
}

// Nothing of the library outlives its driver.
inline std::string LeakReport() {
    std::string report;
    if (sim::LiveThreads() != 0) report += " threads " + std::to_string(sim::LiveThreads());
    if (sim::LiveAllocations() != 0) {
        report += " allocations " + std::to_string(sim::LiveAllocations());
    }
    if (sim::LiveHandles() != 0) report += " handles " + std::to_string(sim::LiveHandles());
    if (sim::OpenRegKeys() != 0) report += " registry keys " + std::to_string(sim::OpenRegKeys());
    return report;
}

}  // namespace reliability
}  // namespace tarnwick_test
