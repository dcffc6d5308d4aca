// What the field trace costs while it is on, counted by the kernel: the
// platform calls of one record, the file a busy port makes in a minute and
// the writer thread's calls meanwhile. (Its time per record, with one thread and
// several, is measured on the real Win32 API under Wine:
// tests/bench/wine/trace_add_bench.cpp; here the simulated kernel's own
// locking would be the figure.)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/bench/bench_support.h"
#include "tests/bench/call_counts.h"
#include "trace/field_trace.h"

namespace tarnwick_bench {
namespace {

RoleCalls Only(const RoleCalls& calls, Role role) {
    RoleCalls part;
    for (size_t k = 0; k < sim::kCallKinds; ++k) part.counts[role][k] = calls.counts[role][k];
    return part;
}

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

// A port busy both ways for a virtual minute at 115200 bit/s, traced: the
// host keeps writes of 1 KiB queued and the device sends without a pause.
// The file's size is what a minute of such a port costs on the disk (the
// limit set high enough that it does not rotate), with the lengths only
// (argument 0) or the bytes too (1), and its lines the
// records a second; the trace's writer thread's calls are counted per
// second beside the port's.
constexpr uint32_t kBusyBaud = 115200;
constexpr uint32_t kBusySeconds = 60;
constexpr uint32_t kBusyWriteBytes = 1024;
constexpr int kBusyQueued = 16;

void BM_TraceBusyPort(benchmark::State& state) {
    const bool withData = state.range(0) != 0;
    Session session(state);
    SwitchTraceOn(1048576, withData);
    const uint32_t id = session.Open(LineSettings(HANDSHAKE_NONE, kBusyBaud));
    if (session.Failed() || !session.Claim()) return;
    const uint64_t start = sim::NowMicros();
    const uint64_t end = start + kBusySeconds * 1000000ull;
    // What the line carries in a minute, and a little more.
    const double bytesPerSecond = LineLimit(LineSettings(HANDSHAKE_NONE, kBusyBaud));
    session.device->Send(std::string(static_cast<size_t>(bytesPerSecond * (kBusySeconds + 1)), 'r'));
    sim::CountCalls(true);
    const std::vector<uint8_t> block(kBusyWriteBytes, 0x55);
    uint64_t written = 0;
    for (auto _ : state) {
        while (sim::NowMicros() < end && !session.Failed()) {
            written += kBusyQueued;
            session.sink.Arm(0, written);
            for (int i = 0; i < kBusyQueued; ++i) {
                if (session.driver->Write(block.data(), kBusyWriteBytes, 0, 0, id) != PORT_SUCCESS) {
                    session.Fail("Write failed");
                }
            }
            if (!session.WaitForTarget(10000)) session.Fail("a write was not reported");
        }
        state.SetIterationTime(Seconds(sim::NowMicros() - start));
    }
    const RoleCalls calls = SnapshotByRole();
    sim::CountCalls(false);
    if (session.Failed()) return;
    const double seconds = Seconds(sim::NowMicros() - start);
    if (session.driver->Release() != PORT_SUCCESS) {
        session.Fail("Release failed");
        return;
    }
    std::string file;
    const std::string name = std::string(kTraceFolder) + "\\Tarnwick-COM3-4242.trace";
    if (!sim::FileContent(name, &file)) {
        session.Fail("no trace file");
        return;
    }
    size_t records = 0;
    const size_t body = file.find("\nrecords\n");
    for (size_t at = body; at != std::string::npos && at + 1 < file.size();
         at = file.find('\n', at + 1)) {
        ++records;
    }
    records = records > 1 ? records - 1 : 0;
    const size_t endAt = file.rfind(" trace End dropped=");
    const double dropped = endAt == std::string::npos ? -1 : std::atof(file.c_str() + endAt + 19);
    const double perMinute = 60.0 / seconds;
    state.counters["file_kib_per_min"] = static_cast<double>(file.size()) * perMinute / 1024;
    state.counters["records_per_s"] = static_cast<double>(records) / seconds;
    state.counters["dropped"] = dropped;
    state.counters["received_bytes_per_s"] =
        static_cast<double>(session.sink.receivedBytes.load()) / seconds;
    state.counters["sent_bytes_per_s"] = static_cast<double>(session.sink.completedBytes.load()) / seconds;
    const std::string what = withData ? "bytes too" : "lengths only";
    AddCallColumn("field trace writer: one second of a port busy both ways at 115200, " + what,
                  Only(calls, ROLE_OTHER).Scaled(1 / seconds));
    char line[160];
    std::snprintf(line, sizeof line, "  %s: %.0f KiB a minute, %.1f records a second, %.0f dropped",
                  what.c_str(), static_cast<double>(file.size()) * perMinute / 1024,
                  static_cast<double>(records) / seconds, dropped);
    AddReportLines("The field trace of a busy port (115200 bit/s both ways, a virtual minute)",
                   {line});
}

BENCHMARK(BM_TraceAddCalls)->Iterations(10);
BENCHMARK(BM_TraceBusyPort)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tarnwick_bench
