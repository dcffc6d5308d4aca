// What the serial line sees: throughput against the line's limit, the
// latency of received bursts, the cost of an idle claimed port, and the time
// Claim and Release take. All in kernel time on the virtual clock.
#include <algorithm>
#include <vector>

#include "tests/bench/bench_support.h"

namespace tarnwick_bench {
namespace {

constexpr uint32_t kLineBaud = 115200;

// ---- throughput --------------------------------------------------------------

constexpr uint32_t kTotalBytes = 1u << 20;
constexpr uint32_t kWriteBytes = 4096;
constexpr uint32_t kWrites = kTotalBytes / kWriteBytes;
// The pacing of transmissions under CTS handshake.
constexpr double kCtsChunkBytes = 40;
constexpr double kCtsPauseSeconds = 0.020;

void BM_LineUtilisation(benchmark::State& state, uint32_t mode) {
    Session session(state);
    const PortSettings settings = LineSettings(mode, kLineBaud);
    const uint32_t id = session.Open(settings);
    if (session.Failed() || !session.Claim()) return;

    std::vector<uint8_t> data(kTotalBytes);
    for (uint32_t i = 0; i < kTotalBytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 12));

    uint64_t elapsed = 0;
    for (auto _ : state) {
        session.sink.Arm(0, kWrites);
        const uint64_t start = sim::NowMicros();
        for (uint32_t i = 0; i < kWrites && !session.Failed(); ++i) {
            if (session.driver->Write(data.data() + i * kWriteBytes, kWriteBytes,
                                      static_cast<int32_t>(i), 0, id) != PORT_SUCCESS) {
                session.Fail("Write failed");
            }
        }
        // Far beyond what the slowest mode needs; only a hang reaches it.
        if (!session.Failed() && !session.WaitForTarget(3600u * 1000u)) {
            session.Fail("not every write completed");
        }
        elapsed = session.sink.lastCompleteMicros.load() - start;
        state.SetIterationTime(Seconds(elapsed));
    }
    if (session.Failed()) return;

    if (!session.DeviceGotInOrder(data)) return;

    const double charSeconds = CharMicros(session.device) / 1e6;
    const double rate = kTotalBytes / Seconds(elapsed);
    state.counters["utilisation"] = rate / LineLimit(settings);
    // The same rate against the character time the simulated line keeps:
    // start bit, data bits, parity and the full stop bits.
    state.counters["wire_utilisation"] = rate * charSeconds;
    state.counters["bytes_per_s"] = rate;
    state.counters["line_limit"] = LineLimit(settings);
    state.counters["wire_limit"] = 1 / charSeconds;
    if (mode == HANDSHAKE_CTS) {
        // Each request goes in 40-byte chunks with a pause before every chunk
        // but its first.
        const double pauses = std::ceil(kWriteBytes / kCtsChunkBytes) - 1;
        const double paced =
            kWriteBytes / (pauses * kCtsPauseSeconds + kWriteBytes * charSeconds);
        state.counters["pacing_limit"] = paced / LineLimit(settings);
        state.counters["of_pacing_limit"] = rate / paced;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotalBytes);
    if (session.driver->Release() != PORT_SUCCESS) session.Fail("Release failed");
}

// ---- receive latency -----------------------------------------------------------

// Interval time-out of the read, as the port set-up computes it for 8N1.
uint32_t ReadIntervalMs(uint32_t baud) {
    return 1 + static_cast<uint32_t>(std::floor(4000.0 * 9 / baud));
}

void BM_ReceiveLatency(benchmark::State& state) {
    const uint32_t baud = static_cast<uint32_t>(state.range(0));
    const uint32_t burst = static_cast<uint32_t>(state.range(1));
    Session session(state);
    session.Open(LineSettings(HANDSHAKE_NONE, baud));
    if (session.Failed() || !session.Claim()) return;
    // Past the first read, whose early bytes the receiver drops by design.
    plat::Sleep(100);

    const std::string bytes(burst, 'r');
    const double charMicros = CharMicros(session.device);
    double total = 0;
    double worst = 0;
    int64_t overTarget = 0;
    const double targetMs = ReadIntervalMs(baud) + 1.0;
    int64_t index = 0;
    for (auto _ : state) {
        // Each burst starts one more millisecond after the previous delivery,
        // so the bursts sweep every phase of the receiver's cycle of a 50 ms
        // read and a 10 ms pause after an empty one.
        plat::Sleep(static_cast<uint32_t>(60 + index % 60));
        ++index;
        session.sink.Arm(session.sink.receivedBytes.load() + burst, 0);
        const uint64_t sent = sim::NowMicros();
        session.device->Send(bytes, 0);
        const uint64_t lastArrival = static_cast<uint64_t>(
            std::ceil(static_cast<double>(sent) + burst * charMicros - 1e-6));
        if (!session.WaitForTarget(10000)) {
            session.Fail("a burst was not delivered");
            break;
        }
        const uint64_t delivered = session.sink.lastDataMicros.load();
        const double latency = delivered > lastArrival ? Seconds(delivered - lastArrival) : 0;
        state.SetIterationTime(latency);
        total += latency;
        worst = std::max(worst, latency);
        if (latency * 1e3 > targetMs) ++overTarget;
    }
    if (session.Failed() || state.iterations() == 0) return;
    const double n = static_cast<double>(state.iterations());
    state.counters["latency_ms"] = total / n * 1e3;
    state.counters["latency_max_ms"] = worst * 1e3;
    state.counters["target_ms"] = targetMs;
    state.counters["over_target"] = static_cast<double>(overTarget) / n;
    state.counters["max_chunk"] = session.sink.maxChunk.load();
    if (session.driver->Release() != PORT_SUCCESS) session.Fail("Release failed");
}

// ---- idle cost ------------------------------------------------------------------

constexpr uint32_t kIdleMs = 60000;

void BM_IdleClaimed(benchmark::State& state) {
    Session session(state);
    session.Open(LineSettings(HANDSHAKE_NONE, kLineBaud));
    if (session.Failed() || !session.Claim()) return;
    plat::Sleep(1000);  // past the start-up

    uint64_t wakeups = 0;
    uint64_t reads = 0;
    uint64_t polls = 0;
    for (auto _ : state) {
        const uint64_t wakeupsBefore = sim::Wakeups();
        const uint64_t readsBefore = sim::Calls(sim::Fault::ReadFile);
        const uint64_t pollsBefore = sim::Calls(sim::Fault::ClearCommError);
        const uint64_t start = sim::NowMicros();
        plat::Sleep(kIdleMs);
        const uint64_t end = sim::NowMicros();
        // Less the end of this thread's own sleep.
        wakeups += sim::Wakeups() - wakeupsBefore - 1;
        reads += sim::Calls(sim::Fault::ReadFile) - readsBefore;
        polls += sim::Calls(sim::Fault::ClearCommError) - pollsBefore;
        state.SetIterationTime(Seconds(end - start));
    }
    const double seconds = static_cast<double>(state.iterations()) * kIdleMs / 1e3;
    state.counters["wakeups_per_s"] = static_cast<double>(wakeups) / seconds;
    state.counters["reads_per_s"] = static_cast<double>(reads) / seconds;
    state.counters["polls_per_s"] = static_cast<double>(polls) / seconds;
    if (session.driver->Release() != PORT_SUCCESS) session.Fail("Release failed");
}

// ---- claim and release ------------------------------------------------------------

// A quiet line's drain: one 10 ms pause and one read that ends empty at its
// 50 ms total time-out.
constexpr double kClaimFloorMs = 10 + 50;

void BM_ClaimRelease(benchmark::State& state) {
    Session session(state);
    session.Open(LineSettings(HANDSHAKE_NONE, kLineBaud));
    if (session.Failed()) return;
    uint64_t claimTotal = 0;
    uint64_t releaseTotal = 0;
    uint64_t claimWorst = 0;
    uint64_t releaseWorst = 0;
    int64_t index = 0;
    for (auto _ : state) {
        const uint64_t start = sim::NowMicros();
        if (!session.Claim()) break;
        const uint64_t claimed = sim::NowMicros();
        // Untimed: Release comes at a different point of the receiver's
        // cycle of a 50 ms read and a 10 ms pause each time, 3 ms apart. A
        // Release at the very instant Claim returns can also wait for the
        // outstanding read, because the port thread may not yet have
        // recorded the port's mode; that is not a steady-state figure.
        plat::Sleep(static_cast<uint32_t>(100 + 3 * (index++ % 20)));
        const uint64_t releasing = sim::NowMicros();
        if (session.driver->Release() != PORT_SUCCESS) {
            session.Fail("Release failed");
            break;
        }
        const uint64_t released = sim::NowMicros();
        claimTotal += claimed - start;
        releaseTotal += released - releasing;
        claimWorst = std::max(claimWorst, claimed - start);
        releaseWorst = std::max(releaseWorst, released - releasing);
        state.SetIterationTime(Seconds((claimed - start) + (released - releasing)));
    }
    if (session.Failed() || state.iterations() == 0) return;
    const double n = static_cast<double>(state.iterations());
    state.counters["claim_ms"] = static_cast<double>(claimTotal) / n / 1e3;
    state.counters["claim_max_ms"] = static_cast<double>(claimWorst) / 1e3;
    state.counters["release_ms"] = static_cast<double>(releaseTotal) / n / 1e3;
    state.counters["release_max_ms"] = static_cast<double>(releaseWorst) / 1e3;
    state.counters["floor_ms"] = kClaimFloorMs;
}

// Kernel-time benchmarks run a fixed number of times: the virtual clock makes
// every run the same, so repeating them only costs wall time.
BENCHMARK_CAPTURE(BM_LineUtilisation, None, HANDSHAKE_NONE)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_LineUtilisation, Cts, HANDSHAKE_CTS)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_LineUtilisation, Dsr, HANDSHAKE_DSR)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ReceiveLatency)
    ->ArgsProduct({{9600, 115200}, {1, 64, 1024, 2048}})
    ->Iterations(60)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleClaimed)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ClaimRelease)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick_bench
