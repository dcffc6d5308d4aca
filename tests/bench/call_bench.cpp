// The platform calls one operation costs: a Write from the call to its
// OUTPUT_COMPLETE and the port thread's return to its wait, one read cycle
// of the receiver with and without data, one poll of the line monitor, and a
// second of an idle claimed port. The kernel counts them exactly, so these
// figures are the same on every machine; the time shown is kernel time.
#include <string>
#include <utility>
#include <vector>

#include "tests/bench/bench_support.h"
#include "tests/bench/call_counts.h"

namespace tarnwick_bench {
namespace {

constexpr uint32_t kLineBaud = 115200;
constexpr uint32_t kWriteBytes = 16;
constexpr int kWarmUpWrites = 2;
// Long enough for the receiver's first read and the monitor's first poll
// that finds the port claimed.
constexpr uint32_t kSettleMs = 300;
// After a report, the port thread goes back to its wait before time moves
// on; this much kernel time later it is surely there.
constexpr uint32_t kAfterReportMs = 5;

// Counted with the switch on and cleared at the end of a run.
class Counting {
public:
    Counting() { sim::CountCalls(true); }
    ~Counting() { sim::CountCalls(false); }
};

RoleCalls Only(const RoleCalls& calls, Role role) {
    RoleCalls part;
    for (size_t k = 0; k < sim::kCallKinds; ++k) part.counts[role][k] = calls.counts[role][k];
    return part;
}

// Only the host and the port thread take part in a write; the receiver, the
// monitor and a field trace's writer go on with their own cycles meanwhile,
// shown on their own.
RoleCalls WritePart(RoleCalls calls) {
    for (Role role : {ROLE_RECEIVER, ROLE_MONITOR, ROLE_OTHER}) {
        for (double& count : calls.counts[role]) count = 0;
    }
    return calls;
}

// Whether a critical section is found held (the receiver holds portMutex
// while its read is outstanding) depends on where in the receiver's cycle a
// write falls: writes are alike when they make the same calls but for that.
RoleCalls Uncontended(RoleCalls calls) {
    const std::pair<sim::Call, sim::Call> folds[] = {
        {sim::Call::EnterCriticalSectionWaited, sim::Call::EnterCriticalSection},
        {sim::Call::LeaveCriticalSectionWoke, sim::Call::LeaveCriticalSection}};
    for (auto& role : calls.counts) {
        for (const auto& fold : folds) {
            role[static_cast<size_t>(fold.second)] += role[static_cast<size_t>(fold.first)];
            role[static_cast<size_t>(fold.first)] = 0;
        }
    }
    return calls;
}

enum class WriteCase { None, InCall, HandshakeNoSwitch, Switch, Traced };

void BM_CallsPerWrite(benchmark::State& state, WriteCase which, const char* figure) {
    Session session(state);
    Counting counting;
    uint32_t ids[2] = {};
    if (which == WriteCase::Traced) SwitchTraceOn();
    if (which == WriteCase::None || which == WriteCase::InCall || which == WriteCase::Traced) {
        ids[0] = ids[1] = session.Open(LineSettings(HANDSHAKE_NONE, kLineBaud));
        // A port whose driver takes a write whole into its own buffer, as a
        // USB adapter or a pty under Wine does: WriteFile completes it.
        if (which == WriteCase::InCall) session.device->SetProfile(sim::UsbSerialProfile());
    } else {
        ids[0] = session.Open(LineSettings(HANDSHAKE_CTS, kLineBaud));
        ids[1] = which == WriteCase::Switch ? session.Open(LineSettings(HANDSHAKE_DSR, kLineBaud))
                                            : ids[0];
    }
    if (session.Failed() || !session.Claim()) return;
    Pause(kSettleMs);

    std::vector<uint8_t> sent;
    uint64_t written = 0;
    const auto writeOne = [&](uint32_t id) {
        uint8_t bytes[kWriteBytes];
        for (uint32_t i = 0; i < kWriteBytes; ++i) bytes[i] = static_cast<uint8_t>(sent.size() + i * 13);
        session.sink.Arm(0, ++written);
        if (session.driver->Write(bytes, kWriteBytes, 0, 0, id) != PORT_SUCCESS) {
            session.Fail("Write failed");
            return;
        }
        sent.insert(sent.end(), bytes, bytes + kWriteBytes);
        if (!session.WaitForTarget(10000)) session.Fail("a write was not reported");
        Pause(kAfterReportMs);
    };
    for (int i = 0; i < kWarmUpWrites && !session.Failed(); ++i) writeOne(ids[i % 2]);

    RoleCalls first;
    RoleCalls sum;
    std::vector<sim::LockTally> firstLocks;
    bool same = true;
    uint64_t index = 0;
    for (auto _ : state) {
        const uint64_t start = sim::NowMicros();
        sim::ResetCallCounts();
        writeOne(ids[index++ % 2]);
        const RoleCalls calls = WritePart(SnapshotByRole());
        if (index == 1) firstLocks = sim::LockCounts();
        state.SetIterationTime(Seconds(sim::NowMicros() - start));
        if (session.Failed()) return;
        if (index == 1) first = calls;
        same = same && Uncontended(calls) == Uncontended(first);
        sum += calls;
    }
    if (!session.DeviceGotInOrder(sent)) return;
    if (!same) {
        session.Fail("the writes did not all make the same calls");
        return;
    }
    // The mean, where a lock was found held in some writes only.
    const RoleCalls mean = sum.Scaled(1.0 / static_cast<double>(index));
    state.counters["round_trips"] = mean.Total();
    state.counters["host"] = mean.Total(ROLE_HOST);
    state.counters["port_thread"] = mean.Total(ROLE_PORT);
    state.counters["kernel_mutex_waits"] = mean.Kind(sim::Call::WaitMutex);
    AddCallColumn(figure, mean);
    std::string line = std::string("  ") + figure + ":";
    for (const sim::LockTally& lock : firstLocks) {
        line += " " + lock.name + " " + std::to_string(lock.acquisitions);
        if (lock.reentries) line += " (" + std::to_string(lock.reentries) + " re-entrant)";
    }
    AddReportLines("Mutex takings per write (the receiver's portMutex, if its cycle fell in the window, included)",
                   {line});
    if (session.driver->Release() != PORT_SUCCESS) session.Fail("Release failed");
}

// Writes queued together, as a host sending a file queues them: ten of 16
// bytes made while a longer one is on the line, counted from the first of
// them to the last report, per write.
constexpr int kBurstWrites = 10;
constexpr uint32_t kLeadBytes = 1024;

void BM_CallsPerQueuedWrite(benchmark::State& state) {
    Session session(state);
    Counting counting;
    const uint32_t id = session.Open(LineSettings(HANDSHAKE_NONE, kLineBaud));
    if (session.Failed() || !session.Claim()) return;
    Pause(kSettleMs);
    std::vector<uint8_t> sent;
    uint64_t written = 0;
    RoleCalls perWrite;
    const std::vector<uint8_t> lead(kLeadBytes, 0x55);
    for (auto _ : state) {
        written += 1 + kBurstWrites;
        session.sink.Arm(0, written);
        if (session.driver->Write(lead.data(), kLeadBytes, 0, 0, id) != PORT_SUCCESS) {
            session.Fail("Write failed");
            return;
        }
        sent.insert(sent.end(), lead.begin(), lead.end());
        Pause(1);  // the port thread is writing the lead by now
        const uint64_t start = sim::NowMicros();
        sim::ResetCallCounts();
        for (int i = 0; i < kBurstWrites; ++i) {
            uint8_t bytes[kWriteBytes];
            for (uint32_t b = 0; b < kWriteBytes; ++b) bytes[b] = static_cast<uint8_t>(i * 31 + b);
            if (session.driver->Write(bytes, kWriteBytes, 0, 0, id) != PORT_SUCCESS) {
                session.Fail("Write failed");
                return;
            }
            sent.insert(sent.end(), bytes, bytes + kWriteBytes);
        }
        if (!session.WaitForTarget(10000)) session.Fail("a write was not reported");
        Pause(kAfterReportMs);
        perWrite = WritePart(SnapshotByRole()).Scaled(1.0 / kBurstWrites);
        state.SetIterationTime(Seconds(sim::NowMicros() - start));
        if (session.Failed()) return;
    }
    if (!session.DeviceGotInOrder(sent)) return;
    state.counters["round_trips"] = perWrite.Total();
    AddCallColumn("a 16-byte write of ten queued at once (no handshake), per write", perWrite);
    if (session.driver->Release() != PORT_SUCCESS) session.Fail("Release failed");
}

// The receiver's cycles while data streams in, one per delivery, and while
// the line is quiet; the monitor's polls; and everything an idle claimed
// port costs in a second. A quiet window is a whole number of both the
// receiver's 60 ms cycle (a 50 ms read, a 10 ms pause) and the monitor's
// 100 ms poll, so each count in it is exact.
constexpr uint32_t kStreamBytes = 8192;
constexpr uint32_t kQuietWindowMs = 6000;

void BM_CallsPerReadCycle(benchmark::State& state) {
    Session session(state);
    Counting counting;
    std::vector<uint8_t> received;
    std::vector<RoleCalls> atDelivery;
    session.sink.onData = [&](const uint8_t* data, uint32_t count) {
        atDelivery.push_back(SnapshotByRole());
        received.insert(received.end(), data, data + count);
    };
    session.Open(LineSettings(HANDSHAKE_NONE, kLineBaud));
    if (session.Failed() || !session.Claim()) return;
    Pause(kSettleMs);

    std::string stream(kStreamBytes, '\0');
    for (uint32_t i = 0; i < kStreamBytes; ++i) stream[i] = static_cast<char>(i * 7 + (i >> 8));
    RoleCalls dataCycle;
    RoleCalls quiet;
    for (auto _ : state) {
        session.sink.Arm(kStreamBytes, 0);
        session.device->Send(stream, 0);
        if (!session.WaitForTarget(60000)) {
            session.Fail("the stream was not delivered");
            return;
        }
        // The quiet line's cycles fall on a 10 ms grid from the last
        // delivery: 5 ms off it, the window's edges meet none of them.
        Pause(1005);
        const uint64_t start = sim::NowMicros();
        const RoleCalls before = SnapshotByRole();
        Pause(kQuietWindowMs);
        quiet = SnapshotByRole() - before;
        state.SetIterationTime(Seconds(sim::NowMicros() - start));
    }
    if (received != std::vector<uint8_t>(stream.begin(), stream.end())) {
        session.Fail("the bytes delivered are not the bytes sent");
        return;
    }
    // Between two deliveries in the middle of the stream lies exactly one
    // read cycle that delivered data.
    if (atDelivery.size() < 4) {
        session.Fail("too few deliveries to see a whole cycle");
        return;
    }
    dataCycle = Only(atDelivery[2] - atDelivery[1], ROLE_RECEIVER);
    for (size_t i = 2; i + 1 < atDelivery.size() - 1; ++i) {
        if (!(Only(atDelivery[i + 1] - atDelivery[i], ROLE_RECEIVER) == dataCycle)) {
            session.Fail("the read cycles with data did not all make the same calls");
            return;
        }
    }
    const RoleCalls receiverData = dataCycle;
    const double reads = quiet.counts[ROLE_RECEIVER][static_cast<size_t>(sim::Call::ReadFile)];
    const double polls = quiet.counts[ROLE_MONITOR][static_cast<size_t>(sim::Call::ClearCommError)];
    const RoleCalls emptyCycle = Only(quiet, ROLE_RECEIVER).Scaled(1 / reads);
    const RoleCalls poll = Only(quiet, ROLE_MONITOR).Scaled(1 / polls);
    const RoleCalls perSecond = quiet.Scaled(1000.0 / kQuietWindowMs);
    state.counters["data_cycle"] = receiverData.Total();
    state.counters["empty_cycle"] = emptyCycle.Total();
    state.counters["poll"] = poll.Total();
    state.counters["idle_per_s"] = perSecond.Total();
    state.counters["deliveries"] = static_cast<double>(atDelivery.size());
    AddCallColumn("receiver: a read cycle that delivers data (" +
                      std::to_string(session.sink.maxChunk.load()) + " bytes at most)",
                  receiverData);
    AddCallColumn("receiver: an empty read cycle (50 ms read, 10 ms pause)", emptyCycle);
    AddCallColumn("line monitor: one 100 ms poll", poll);
    AddCallColumn("idle claimed port: one second, every thread", perSecond);
    if (session.driver->Release() != PORT_SUCCESS) session.Fail("Release failed");
}

BENCHMARK_CAPTURE(BM_CallsPerWrite, None, WriteCase::None,
                  "Write of 16 bytes to OUTPUT_COMPLETE, no handshake, no switch")
    ->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CallsPerWrite, InCall, WriteCase::InCall,
                  "the same on a port whose writes complete inside WriteFile")
    ->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CallsPerWrite, Cts, WriteCase::HandshakeNoSwitch,
                  "the same under CTS, the port already in CTS")
    ->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CallsPerWrite, Switch, WriteCase::Switch,
                  "the same with a mode switch (CTS and DSR handles in turn)")
    ->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CallsPerWrite, Traced, WriteCase::Traced,
                  "the first with the field trace on (its writer thread left out)")
    ->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallsPerQueuedWrite)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallsPerReadCycle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tarnwick_bench
