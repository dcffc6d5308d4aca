// What the field trace costs while it is on, counted by the kernel: the
// platform calls of one record. (Its time per record, with one thread and
// several, is measured on the real Win32 API under Wine:
// tests/bench/wine/trace_add_bench.cpp; here the simulated kernel's own
// locking would be the figure.)
#include "tests/bench/bench_support.h"
#include "tests/bench/call_counts.h"
#include "trace/field_trace.h"

namespace tarnwick_bench {
namespace {

// One record as a Write's: five values, the bytes left out.
void BM_TraceAddCalls(benchmark::State& state) {
    sim::Reset();
    sim::ThreadScope scope("benchmark");
    tarnwick::FieldTrace trace;
    trace.StartInMemory(false);
    sim::CountCalls(true);
    RoleCalls calls;
    const uint8_t bytes[16] = {};
    for (auto _ : state) {
        sim::ResetCallCounts();
        trace.Add(tarnwick::trace::Op::Write, trace.Now(), {1, 16, 1, 0, 0}, bytes, sizeof bytes);
        calls = SnapshotByRole();
    }
    sim::CountCalls(false);
    state.counters["round_trips"] = calls.Total();
    AddCallColumn("trace on: one record (Now and Add)", calls);
}

BENCHMARK(BM_TraceAddCalls)->Iterations(10);

}  // namespace
}  // namespace tarnwick_bench
