// Many ports in one process: 1, 8 and 64 drivers, each claimed on its own
// simulated port. An idle claimed port must cost the same whatever the
// number of ports beside it, so the wake-ups and platform calls per second
// grow with the ports and no faster, and no lock is shared between drivers:
// each mutex taken is taken by one driver's threads (and the host) only.
// Kernel time.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/bench/bench_support.h"
#include "tests/bench/call_counts.h"

namespace tarnwick_bench {
namespace {

constexpr uint32_t kLineBaud = 115200;
// Every event of an idle port falls on a 10 ms grid from its claim (the
// drain's pause and read, the receiver's 50 ms reads and 10 ms pauses, the
// monitor's 100 ms poll), and each claim ends on that grid: 5 ms off it, the
// window's edges meet no event, which the threads would otherwise reach in
// either order at the same instant.
constexpr uint32_t kSettleMs = 1005;
// A whole number of the receiver's 60 ms cycle and the monitor's 100 ms poll.
constexpr uint32_t kIdleWindowMs = 6000;
constexpr uint32_t kWriteBytes = 16;
const char* const kTitle =
    "Scale: N drivers in one process, each claimed on its own simulated port (kernel time)";

struct Port {
    std::string name;
    sim::Device* device = nullptr;
    CountingSink sink;
    PortDriver* driver = nullptr;
    uint32_t id = 0;
};

struct ScaleFigures {
    double wakeupsPerSecond = 0;
    double callsPerSecond = 0;
};

std::map<int64_t, ScaleFigures>& Results() {
    static std::map<int64_t, ScaleFigures> results;
    return results;
}

std::string Format(const char* format, double a, double b = 0, double c = 0, double d = 0) {
    char text[256];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

struct PerName {
    int locks = 0;
    double minIdle = 1e300, maxIdle = 0;  // acquisitions per second, idle
    double minWrite = 1e300, maxWrite = 0;  // acquisitions in one write of each driver
};

void BM_ScaleIdle(benchmark::State& state) {
    const int64_t count = state.range(0);
    sim::Reset();
    sim::ThreadScope scope("benchmark");
    sim::CountCalls(true);
    bool failed = false;
    const auto fail = [&](const char* what) {
        if (!failed) state.SkipWithError(what);
        failed = true;
    };

    std::vector<std::unique_ptr<Port>> ports;
    // The driver each library thread belongs to, learnt as each claim starts them.
    std::map<std::string, int64_t> driverOf;
    for (int64_t i = 0; i < count && !failed; ++i) {
        auto port = std::make_unique<Port>();
        port->name = "COM" + std::to_string(i + 1);
        port->device = sim::CreateDevice(port->name);
        port->sink.target = plat::CreateEvent();
        if (ConnectDll(&port->sink, &port->driver) != PORT_SUCCESS) {
            fail("ConnectDll failed");
            break;
        }
        const PortSettings settings =
            tarnwick_test::Settings(port->name.c_str(), HANDSHAKE_NONE, kLineBaud);
        if (port->driver->OpenWithSettings(&settings, &port->id) != PORT_SUCCESS ||
            port->driver->Claim(1000) != PORT_SUCCESS) {
            fail("open or claim failed");
        }
        for (const sim::ThreadCalls& thread : sim::CallCounts()) {
            if (RoleOf(thread.thread) != ROLE_HOST && !driverOf.count(thread.thread)) {
                driverOf[thread.thread] = i;
            }
        }
        ports.push_back(std::move(port));
    }
    Pause(kSettleMs);

    const uint8_t bytes[kWriteBytes] = {'s', 'c', 'a', 'l', 'e'};
    const std::string expected(reinterpret_cast<const char*>(bytes), kWriteBytes);
    std::vector<sim::LockTally> idleLocks;
    std::vector<sim::LockTally> writeLocks;
    for (auto _ : state) {
        if (failed) break;
        sim::ResetCallCounts();
        const uint64_t wakeupsBefore = sim::Wakeups();
        const uint64_t start = sim::NowMicros();
        Pause(kIdleWindowMs);
        const uint64_t end = sim::NowMicros();
        // Less the end of this thread's own pause.
        const double wakeups = static_cast<double>(sim::Wakeups() - wakeupsBefore - 1);
        const RoleCalls calls = SnapshotByRole();
        idleLocks = sim::LockCounts();
        state.SetIterationTime(Seconds(end - start));
        const double seconds = kIdleWindowMs / 1000.0;
        Results()[count] = {wakeups / seconds, calls.Total() / seconds};

        // One write on every driver, so that the locks of the write path are
        // taken too.
        sim::ResetCallCounts();
        for (auto& port : ports) {
            port->sink.Arm(0, port->sink.completed.load() + 1);
            if (port->driver->Write(bytes, kWriteBytes, 0, 0, port->id) != PORT_SUCCESS) {
                fail("Write failed");
            }
        }
        for (auto& port : ports) {
            if (!port->sink.Wait(10000)) fail("a write was not reported");
        }
        Pause(5);
        writeLocks = sim::LockCounts();
    }

    if (!failed) {
        for (auto& port : ports) {
            if (port->device->OutputText() != expected) {
                fail("a device did not receive its write");
            }
        }
        // A lock is shared when threads of two drivers took it.
        int shared = 0;
        std::map<std::string, PerName> byName;
        for (const auto* phase : {&idleLocks, &writeLocks}) {
            for (const sim::LockTally& lock : *phase) {
                std::set<int64_t> drivers;
                for (const std::string& thread : lock.threads) {
                    if (RoleOf(thread) == ROLE_HOST) continue;
                    auto it = driverOf.find(thread);
                    drivers.insert(it == driverOf.end() ? -1 : it->second);
                }
                if (drivers.size() > 1) ++shared;
            }
        }
        for (const sim::LockTally& lock : idleLocks) {
            PerName& n = byName[lock.name];
            const double perSecond = lock.acquisitions * 1000.0 / kIdleWindowMs;
            n.minIdle = std::min(n.minIdle, perSecond);
            n.maxIdle = std::max(n.maxIdle, perSecond);
        }
        for (const sim::LockTally& lock : writeLocks) {
            PerName& n = byName[lock.name];
            n.minWrite = std::min(n.minWrite, static_cast<double>(lock.acquisitions));
            n.maxWrite = std::max(n.maxWrite, static_cast<double>(lock.acquisitions));
        }
        std::set<uint64_t> distinct;
        for (const auto* phase : {&idleLocks, &writeLocks}) {
            for (const sim::LockTally& lock : *phase) {
                if (distinct.insert(lock.serial).second) ++byName[lock.name].locks;
            }
        }
        const ScaleFigures& f = Results()[count];
        state.counters["ports"] = static_cast<double>(count);
        state.counters["wakeups_per_s"] = f.wakeupsPerSecond;
        state.counters["calls_per_s"] = f.callsPerSecond;
        state.counters["locks_taken"] = static_cast<double>(distinct.size());
        state.counters["locks_shared"] = shared;

        std::vector<std::string> lines;
        if (Results().size() == 1) {
            lines.push_back(
                "ports  wake-ups/s  per port  calls/s  per port  locks taken  shared by drivers");
        }
        lines.push_back(Format("%5.0f  %10.1f  %8.2f", static_cast<double>(count),
                               f.wakeupsPerSecond, f.wakeupsPerSecond / count) +
                        Format("  %7.1f  %8.2f", f.callsPerSecond, f.callsPerSecond / count) +
                        Format("  %11.0f  %17.0f", static_cast<double>(distinct.size()), shared));
        for (const auto& [name, n] : byName) {
            std::string line = "       " + name + Format(" (%.0f):", n.locks);
            if (n.maxIdle > 0) line += Format(" idle %.2f-%.2f takings/s per lock;", n.minIdle, n.maxIdle);
            if (n.maxWrite > 0) line += Format(" while each driver writes once %.0f-%.0f takings per lock", n.minWrite, n.maxWrite);
            lines.push_back(line);
        }
        if (count == 64 && Results().count(1)) {
            const ScaleFigures& one = Results()[1];
            lines.push_back(Format("64 ports / 1 port: wake-ups %.2f, platform calls %.2f (64 is linear)",
                                   f.wakeupsPerSecond / one.wakeupsPerSecond,
                                   f.callsPerSecond / one.callsPerSecond));
        }
        AddReportLines(kTitle, lines);
    }

    for (auto& port : ports) {
        if (port->driver) port->driver->Release();
    }
    for (auto& port : ports) {
        DeletePortDriver(port->driver);
        if (port->sink.target) plat::CloseHandle(port->sink.target);
    }
    ports.clear();
    sim::CountCalls(false);
    if (const char* left = WhatWasLeft()) fail(left);
}

BENCHMARK(BM_ScaleIdle)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tarnwick_bench
