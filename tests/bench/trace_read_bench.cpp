// tarnwick-term --from-trace on long traces: the wall time to read and play
// one write and its report, which must not grow with the writes before it.
// A write whose final report is not in the trace (lost with records the
// library's buffer dropped, or one stalled for good on another handle)
// stays open to the trace's end while every later report is matched.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tools/term/event_printer.h"
#include "tools/term/timeline.h"
#include "tools/term/trace_replay.h"

namespace tarnwick_bench {
namespace {

std::string LongTrace(int64_t writes, bool firstLeftOpen) {
    std::string text =
        "tarnwick-trace 1\nport COM5\ndata lengths\n"
        "line baud=9600 bits=8 parity=0 stop=0 timeout=1000 buffer=4096\n"
        "handle id=1 mode=0\nhandle id=2 mode=1\nrecords\n";
    char line[256];
    if (firstLeftOpen) {
        text += "1000 7 call Write handle=2 length=5 user=0 flags=0 result=0 took=10\n";
    }
    uint64_t t = 10000;
    for (int64_t i = 1; i <= writes; ++i, t += 7000) {
        std::snprintf(line, sizeof line,
                      "%llu 7 call Write handle=1 length=5 user=%lld flags=0 result=0 took=10\n"
                      "%llu 12 report OnOutputComplete result=0 flags=0 user=%lld sent=5 "
                      "handle=1 took=5\n",
                      static_cast<unsigned long long>(t), static_cast<long long>(i),
                      static_cast<unsigned long long>(t + 6000), static_cast<long long>(i));
        text += line;
    }
    std::snprintf(line, sizeof line, "%llu 0 trace End dropped=0 took=0\n",
                  static_cast<unsigned long long>(t));
    return text + line;
}

// Arg: the writes in the trace; the time shown is per write.
void BM_FromTraceWrites(benchmark::State& state, bool firstLeftOpen) {
    const std::string text = LongTrace(state.range(0), firstLeftOpen);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        term::TraceReplay replay;
        replay.ReadText(text);
        term::Console console(nullptr);
        term::Timeline timeline;
        replay.Play(console, timeline, false);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds / static_cast<double>(state.range(0)));
    }
}

void BM_FromTraceEveryWriteEnds(benchmark::State& state) { BM_FromTraceWrites(state, false); }
void BM_FromTraceOneWriteLeftOpen(benchmark::State& state) { BM_FromTraceWrites(state, true); }

BENCHMARK(BM_FromTraceEveryWriteEnds)->Arg(10000)->Arg(40000)->Iterations(1)->UseManualTime();
BENCHMARK(BM_FromTraceOneWriteLeftOpen)->Arg(10000)->Arg(40000)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace tarnwick_bench
