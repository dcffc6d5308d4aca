// Shared ground of the benchmarks: a fresh simulation kernel per run, a host
// sink that counts what the library reports, and the line arithmetic the
// figures are compared with.
//
// Two kinds of figure come out of these benchmarks. Host-side costs (a Write,
// a Clear) are wall time on this machine. Everything the serial line decides
// (throughput, latency, claim time, idle wake-ups) is kernel time on the
// simulation's virtual clock, handed to the framework through manual timing,
// so the table shows what a real line would take, not how fast the
// simulation runs.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "include/tarnwick.h"
#include "platform/platform.h"
#include "platform/sim/call_counter.h"
#include "platform/sim/sim_kernel.h"
#include "tests/sim/settings.h"

namespace tarnwick_bench {

// Counts the host events and remembers when the interesting ones came, in
// kernel time. Thresholds set a kernel event, so that the benchmark thread
// can block in a kernel wait (and let the clock run) until they are reached.
class CountingSink : public PortEventSink {
public:
    void OnDataReceived(const uint8_t* data, uint32_t count, uint32_t) override {
        if (onData) onData(data, count);
        const uint64_t total = receivedBytes.fetch_add(count) + count;
        if (count > maxChunk.load()) maxChunk.store(count);
        lastDataMicros.store(sim::NowMicros());
        if (receiveTarget && total >= receiveTarget && target) Signal();
    }
    void OnOutputComplete(uint32_t result, uint32_t, int32_t, uint32_t bytesSent,
                          uint32_t) override {
        if (result == OUTPUT_COMPLETE) {
            completedBytes.fetch_add(bytesSent);
            lastCompleteMicros.store(sim::NowMicros());
            const uint64_t done = completed.fetch_add(1) + 1;
            if (completeTarget && done >= completeTarget && target) Signal();
        } else {
            otherOutcomes.fetch_add(1);
        }
    }

    // The benchmark's own signal, no cost of the library's.
    void Signal() {
        sim::UncountedScope uncounted;
        plat::SetEvent(target);
    }

    // Only while no library thread can report (before Claim or between
    // bursts); target is unset again, for a run of several bursts.
    void Arm(uint64_t receivedBytesTarget, uint64_t completedTarget) {
        receiveTarget = receivedBytesTarget;
        completeTarget = completedTarget;
        sim::UncountedScope uncounted;
        if (target) plat::ResetEvent(target);
    }

    // Blocks in a kernel wait, so that kernel time runs, until the threshold
    // is reached; false after maxMs of kernel time.
    bool Wait(uint32_t maxMs) {
        sim::UncountedScope uncounted;
        return plat::WaitForSingleObject(target, maxMs) == plat::WAIT_OBJECT_0;
    }

    // Runs first in each delivery, on the receiver thread; set before Claim.
    std::function<void(const uint8_t* data, uint32_t count)> onData;
    plat::Handle target = nullptr;  // set once the threshold is reached
    std::atomic<uint64_t> receiveTarget{0};
    std::atomic<uint64_t> completeTarget{0};
    std::atomic<uint64_t> receivedBytes{0};
    std::atomic<uint32_t> maxChunk{0};
    std::atomic<uint64_t> lastDataMicros{0};
    std::atomic<uint64_t> completed{0};
    std::atomic<uint64_t> completedBytes{0};
    std::atomic<uint64_t> lastCompleteMicros{0};
    std::atomic<uint64_t> otherOutcomes{0};
};

// What the library left behind once every driver is deleted, or nullptr.
inline const char* WhatWasLeft() {
    if (sim::LiveThreads() != 0) return "library threads outlived the drivers";
    if (sim::LiveAllocations() != 0) return "memory left allocated";
    if (sim::LiveHandles() != 0) return "kernel objects left open";
    return nullptr;
}

// Kernel time passing for the benchmark thread, no cost of the library's.
inline void Pause(uint32_t ms) {
    sim::UncountedScope uncounted;
    plat::Sleep(ms);
}

inline PortSettings LineSettings(uint32_t handshakeMode, uint32_t baudRate,
                                 uint32_t timeoutMs = 500) {
    return tarnwick_test::Settings("COM3", handshakeMode, baudRate, timeoutMs);
}

// The field trace on for every port, into a folder of the simulated disk,
// from the next Claim; files of limitKiB at most, with the data bytes or not.
constexpr char kTraceFolder[] = "C:\\Traces";
inline void SwitchTraceOn(uint32_t limitKiB = 4096, bool withData = false) {
    sim::UncountedScope uncounted;
    sim::CreateFolder(kTraceFolder);
    const std::string key = "HKEY_LOCAL_MACHINE\\Software\\TRELK\\OPOS\\LineWarden1.0";
    sim::SetRegString(key, "TraceFolder", kTraceFolder);
    sim::SetRegDword(key, "TraceLimit", limitKiB);
    sim::SetRegDword(key, "TraceData", withData ? 1 : 0);
}

// One benchmark run's world: a fresh kernel, the benchmark thread known to
// the clock, a device on COM3, a connected driver. At the end the driver is
// deleted and anything the library left behind fails the run.
class Session {
public:
    explicit Session(benchmark::State& state) : state_(state) {
        sim::Reset();
        scope_ = new sim::ThreadScope("benchmark");
        device = sim::CreateDevice("COM3");
        sink.target = plat::CreateEvent();
        if (ConnectDll(&sink, &driver) != PORT_SUCCESS) Fail("ConnectDll failed");
    }

    ~Session() {
        delete driver;
        driver = nullptr;
        if (sink.target) plat::CloseHandle(sink.target);
        if (const char* left = WhatWasLeft()) Fail(left);
        delete scope_;
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    uint32_t Open(const PortSettings& settings) {
        uint32_t id = 0;
        if (driver->OpenWithSettings(&settings, &id) != PORT_SUCCESS) Fail("open failed");
        return id;
    }

    bool Claim() {
        if (driver->Claim(1000) == PORT_SUCCESS) return true;
        Fail("claim failed");
        return false;
    }

    bool WaitForTarget(uint32_t maxMs) { return sink.Wait(maxMs); }

    void Fail(const char* what) {
        if (!failed_) state_.SkipWithError(what);
        failed_ = true;
    }

    // True when the device received exactly sent, in order, and every write
    // ended OUTPUT_COMPLETE; otherwise the run fails.
    bool DeviceGotInOrder(const std::vector<uint8_t>& sent) {
        const std::vector<sim::OutputByte> out = device->Output();
        bool intact = out.size() == sent.size() && sink.otherOutcomes.load() == 0;
        for (size_t i = 0; intact && i < out.size(); ++i) intact = out[i].value == sent[i];
        if (!intact) Fail("the device did not receive every byte in order, or a write failed");
        return intact;
    }
    bool Failed() const { return failed_; }

    CountingSink sink;
    PortDriver* driver = nullptr;
    sim::Device* device = nullptr;

private:
    benchmark::State& state_;
    sim::ThreadScope* scope_ = nullptr;
    bool failed_ = false;
};

// bitsTerm as the port set-up computes it for the read interval time-out.
inline double BitsTerm(const PortSettings& s) {
    return s.byteSize + 0.5 * s.stopBits + 1 + (s.parity != 0 ? 1 : 0);
}

// The line's limit in bytes per second by bitsTerm.
inline double LineLimit(const PortSettings& s) { return s.baudRate / BitsTerm(s); }

// Kernel time one character takes on the simulated line, in microseconds.
inline double CharMicros(sim::Device* device) { return sim::CharMicros(device->CommState()); }

inline double Seconds(uint64_t micros) { return static_cast<double>(micros) / 1e6; }

inline double WallSeconds(std::chrono::steady_clock::time_point start,
                          std::chrono::steady_clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

}  // namespace tarnwick_bench
