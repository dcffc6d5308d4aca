// Heap the library keeps per open handle and per queued request, counted by
// the simulation kernel's allocator: every block the library's records take
// goes through it, with the size asked for (the C library's own per-block
// bookkeeping comes on top and is not counted).
#include <vector>

#include "tests/bench/bench_support.h"

namespace tarnwick_bench {
namespace {

using Clock = std::chrono::steady_clock;

void SetMemoryCounters(benchmark::State& state, const char* bytesName, const char* blocksName,
                       int64_t bytes, int64_t blocks) {
    const double n = static_cast<double>(state.iterations());
    state.counters[bytesName] = static_cast<double>(bytes) / n;
    state.counters[blocksName] = static_cast<double>(blocks) / n;
}

// The time shown is the wall time of one OpenWithSettings.
void BM_MemoryPerHandle(benchmark::State& state) {
    const int64_t driverBytesBefore = sim::LiveBytes();
    Session session(state);
    const int64_t bytesBefore = sim::LiveBytes();
    const int64_t blocksBefore = sim::LiveAllocations();
    state.counters["bytes_per_driver"] = static_cast<double>(bytesBefore - driverBytesBefore);
    const PortSettings settings = LineSettings(HANDSHAKE_NONE, 9600);
    for (auto _ : state) {
        uint32_t id = 0;
        const auto start = Clock::now();
        const int32_t result = session.driver->OpenWithSettings(&settings, &id);
        state.SetIterationTime(WallSeconds(start, Clock::now()));
        if (result != PORT_SUCCESS) {
            session.Fail("open failed");
            break;
        }
    }
    if (session.Failed()) return;
    SetMemoryCounters(state, "bytes_per_handle", "blocks_per_handle",
                      sim::LiveBytes() - bytesBefore, sim::LiveAllocations() - blocksBefore);
}

// The time shown is the wall time of one Write; the port is not claimed, so
// every request stays queued.
void BM_MemoryPerRequest(benchmark::State& state) {
    const uint32_t length = static_cast<uint32_t>(state.range(0));
    Session session(state);
    const uint32_t id = session.Open(LineSettings(HANDSHAKE_NONE, 9600));
    if (session.Failed()) return;
    std::vector<uint8_t> bytes(length + 1, 0x33);
    const int64_t bytesBefore = sim::LiveBytes();
    const int64_t blocksBefore = sim::LiveAllocations();
    for (auto _ : state) {
        const auto start = Clock::now();
        const int32_t result = session.driver->Write(bytes.data(), length, 0, 0, id);
        state.SetIterationTime(WallSeconds(start, Clock::now()));
        if (result != PORT_SUCCESS) {
            session.Fail("Write failed");
            break;
        }
    }
    if (session.Failed()) return;
    const int64_t bytes_ = sim::LiveBytes() - bytesBefore;
    SetMemoryCounters(state, "bytes_per_request", "blocks_per_request", bytes_,
                      sim::LiveAllocations() - blocksBefore);
    state.counters["fixed_overhead"] =
        static_cast<double>(bytes_) / static_cast<double>(state.iterations()) - length;
}

BENCHMARK(BM_MemoryPerHandle)->Iterations(1000)->UseManualTime();
BENCHMARK(BM_MemoryPerRequest)->Arg(0)->Arg(1)->Arg(64)->Arg(4096)->Iterations(1000)
    ->UseManualTime();

}  // namespace
}  // namespace tarnwick_bench
