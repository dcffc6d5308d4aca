// Host-side cost of the output queue: Write must not slow down as the queue
// grows; Clear walks the whole queue, and its cost is shown as it is.
//
// The port is not claimed, so nothing takes requests off the queue and the
// depth stays where the benchmark puts it. Each Write is timed alone (wall
// time); the work that keeps the depth steady runs outside the timed part.
#include <vector>

#include "tests/bench/bench_support.h"

namespace tarnwick_bench {
namespace {

constexpr uint32_t kWriteBytes = 64;
constexpr int32_t kFillerValue = 0;

using Clock = std::chrono::steady_clock;

// Queues depth filler requests of kWriteBytes on the handle.
bool Fill(Session& session, uint32_t id, int64_t depth, const uint8_t* bytes) {
    for (int64_t i = 0; i < depth; ++i) {
        if (session.driver->Write(bytes, kWriteBytes, kFillerValue, 0, id) != PORT_SUCCESS) {
            session.Fail("filling the queue failed");
            return false;
        }
    }
    return true;
}

void BM_WriteEnqueue(benchmark::State& state) {
    const int64_t depth = state.range(0);
    // Writes are cleared in batches of about 1% of the depth, so the queue
    // stays within 1% of it (1 to 2 requests at depth 1) while a clear's
    // linear walk is spread over many writes.
    const int64_t batch = depth / 100 > 0 ? depth / 100 : 1;
    Session session(state);
    const uint32_t id = session.Open(LineSettings(HANDSHAKE_NONE, 9600));
    std::vector<uint8_t> bytes(kWriteBytes, 0x5A);
    if (session.Failed() || !Fill(session, id, depth, bytes.data())) return;

    int32_t tag = 1;
    int64_t inBatch = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const int32_t result = session.driver->Write(bytes.data(), kWriteBytes, tag, 0, id);
        const auto end = Clock::now();
        state.SetIterationTime(WallSeconds(start, end));
        if (result != PORT_SUCCESS) {
            session.Fail("Write failed");
            break;
        }
        if (++inBatch == batch) {
            session.driver->Clear(CLEAR_QUEUED, tag, id);
            inBatch = 0;
            ++tag;
        }
    }
    int32_t queued = 0;
    session.driver->GetProperty(PROP_QUEUED_BYTES, &queued, id);
    state.counters["depth"] = static_cast<double>(depth);
    state.counters["queued_at_end"] = static_cast<double>(queued) / kWriteBytes;
    state.SetItemsProcessed(state.iterations());
}

void BM_ClearOne(benchmark::State& state) {
    const int64_t depth = state.range(0);
    Session session(state);
    const uint32_t id = session.Open(LineSettings(HANDSHAKE_NONE, 9600));
    std::vector<uint8_t> bytes(kWriteBytes, 0x5A);
    // The one to clear is written last, so it sits at the tail behind
    // depth - 1 fillers: depth requests in all when Clear runs.
    if (session.Failed() || !Fill(session, id, depth - 1, bytes.data())) return;

    double timed = 0;
    for (auto _ : state) {
        if (session.driver->Write(bytes.data(), kWriteBytes, 1, 0, id) != PORT_SUCCESS) {
            session.Fail("Write failed");
            break;
        }
        const auto start = Clock::now();
        const int32_t result = session.driver->Clear(CLEAR_QUEUED, 1, id);
        const auto end = Clock::now();
        state.SetIterationTime(WallSeconds(start, end));
        timed += WallSeconds(start, end);
        if (result != PORT_SUCCESS) {
            session.Fail("Clear found nothing");
            break;
        }
    }
    state.counters["depth"] = static_cast<double>(depth);
    if (state.iterations() > 0) {
        state.counters["ns_per_queued"] =
            timed * 1e9 / static_cast<double>(state.iterations()) / static_cast<double>(depth);
    }
    state.SetItemsProcessed(state.iterations());
}

// Fixed iteration counts: each run builds its queue once, and at depth
// 100000 that set-up costs more than the measurement.
BENCHMARK(BM_WriteEnqueue)->Arg(1)->Iterations(200000)->UseManualTime();
BENCHMARK(BM_WriteEnqueue)->Arg(1000)->Iterations(200000)->UseManualTime();
BENCHMARK(BM_WriteEnqueue)->Arg(100000)->Iterations(200000)->UseManualTime();
BENCHMARK(BM_ClearOne)->Arg(1)->Iterations(100000)->UseManualTime();
BENCHMARK(BM_ClearOne)->Arg(1000)->Iterations(10000)->UseManualTime();
BENCHMARK(BM_ClearOne)->Arg(100000)->Iterations(200)->UseManualTime();

}  // namespace
}  // namespace tarnwick_bench
