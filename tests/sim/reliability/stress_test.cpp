// Concurrency stress: several host threads drive one driver at once (writes
// with every flag, clears of every kind, handles closed and reopened,
// properties, claims and releases) while the device flaps CTS and DSR, sends
// input and injects line errors. The operations of a round follow from its
// seed, so a failing round is replayed with TARNWICK_STRESS_SEED=<seed>; the
// thread interleaving is whatever the run gives, which is the point. The same
// rounds run again in the kernel's serialized mode, where the seed also
// chooses the interleaving, so there the replay is step for step.
//
// Checked: every result code is one the operation may return; each request
// gets at most one final report and nothing after OUTPUT_BLOCKED; every
// request written is reported, cancelled, blocked or given up at a stop (at
// most one per stop); the queued-bytes property equals the queued lengths
// when the queue is quiet; nothing reaches the sink after the deletion; no
// kernel report; nothing leaks.
#include <cstdio>
#include <initializer_list>
#include <random>
#include <set>
#include <thread>

#include "tests/sim/reliability/reliability.h"

namespace tarnwick_test {
namespace {

using namespace reliability;

// Three waits depend on this number: the start of the threads and the end of the round in
// RunRound, and the loop of DeviceThread, which runs until this many hosts are done.
constexpr int kHostThreads = 4;
constexpr int kHandleSlots = 4;
// In milliseconds of the kernel's virtual time: 30 * 60 * 1000 is 1,800,000, half an hour.
constexpr uint64_t kRoundTimeLimitMs = 30ull * 60 * 1000;

// The arguments of one accepted Write. RunRound holds every report of that request against them:
// flags and handle must come back unchanged, and the bytes sent may not exceed the length.
struct WriteRecord {
    uint32_t length;
    uint32_t flags;
    uint32_t handleId;
};

// What the host threads did, for the checks after the round.
class Ledger {
public:
    // Called after Write has returned, so a request's report can reach the sink before its record
    // is here. The two are therefore matched after the threads have been joined.
    void Written(int32_t userValue, const WriteRecord& record) {
        std::lock_guard<std::mutex> lock(mutex_);
        writes_[userValue] = record;
    }
    // Keeps the first 20 texts and drops the rest, so a fault that repeats with every operation
    // doesn't flood the test output.
    void Problem(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (problems_.size() < 20) problems_.push_back(text);
    }
    std::map<int32_t, WriteRecord> Writes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }
    std::vector<std::string> Problems() {
        std::lock_guard<std::mutex> lock(mutex_);
        return problems_;
    }
    // Counts the successful claims of the host threads; the claim RunRound makes before they start
    // is not in it.
    std::atomic<uint32_t> claims{0};
    std::atomic<uint32_t> stops{0};  // accepted Releases: each may give up one transmission
    // One counter for all threads, so a number names one request in the whole round. A refused
    // Write uses up its number too, which leaves gaps in the ledger.
    std::atomic<int32_t> nextUserValue{1};
    std::atomic<uint64_t> operations{0};

private:
    std::mutex mutex_;
    std::map<int32_t, WriteRecord> writes_;
    std::vector<std::string> problems_;
};

// State of one round. RunRound sets driver, device and every slot before the first thread starts
// and clears the driver after the last join, so the plain pointers need no lock. A slot holds a
// handle id, or 0 when it is empty.
struct Shared {
    std::atomic<int> registered{0};
    PortDriver* driver = nullptr;
    sim::Device* device = nullptr;
    std::atomic<uint32_t> slots[kHandleSlots];
    Ledger ledger;
    std::atomic<int> hostsDone{0};
    std::atomic<bool> deviceDone{false};
};

// Notes an unexpected code in the ledger instead of failing the test on the spot, so that RunRound
// can report it together with the seed.
void ExpectCode(Ledger& ledger, const char* what, int32_t rc,
                std::initializer_list<int32_t> allowed) {
    for (int32_t code : allowed) {
        if (rc == code) return;
    }
    ledger.Problem(std::string(what) + " returned " + CodeName(rc));
}

PortSettings StressSettings(uint32_t mode) { return Settings("COM3", mode, 115200, 200); }

// Each pass draws a slot and a number from 0 to 99 that picks the operation: 40 in 100 write, 10
// clear, 8 close and reopen, 15 read a property, 12 set one, 10 claim and 5 release. Changing the
// number or order of the draws changes what every seed replays.
void HostThread(Shared& shared, uint64_t seed, int index, uint64_t operations) {
    {
        const std::string name = "host " + std::to_string(index);
        sim::ThreadScope scope(name.c_str());
        // Counted once the scope exists; RunRound waits for this before it starts the next thread.
        shared.registered.fetch_add(1);
        sim::SchedulingPoint();
        // Gives each thread of a round its own stream: for seed 2 the four hosts start from
        // 2000006 to 2000009, clear of the 1000003 to 1000006 of seed 1.
        std::mt19937_64 rng(seed * 1000003u + static_cast<uint64_t>(index));
        auto pick = [&](uint64_t below) { return static_cast<uint32_t>(rng() % below); };
        // Must be at least as long as the longest write, which is 119 bytes.
        static const std::string payload(256, 'x');
        PortDriver* driver = shared.driver;
        Ledger& ledger = shared.ledger;

        for (uint64_t op = 0; op < operations; ++op) {
            const uint32_t slot = pick(kHandleSlots);
            // A snapshot: another thread may take and close this handle before the call below uses
            // it, so the lists of allowed codes have to cover a handle that is already closed.
            const uint32_t handle = shared.slots[slot].load();
            const uint32_t dice = pick(100);
            if (dice < 40) {
                // The slot is empty while another thread is between closing its handle and storing
                // the new one. The pass is then dropped without being counted and without a sleep.
                if (handle == 0) continue;
                const int32_t userValue = ledger.nextUserValue.fetch_add(1);
                // At least one write in eight is empty; the others have up to 119 bytes.
                const uint32_t length = pick(8) == 0 ? 0 : pick(120);
                // Any mix of the three lowest bits, and in one case of ten the bit 0x100 as well.
                // The reports must carry the same value back.
                const uint32_t flags = pick(8) | (pick(10) == 0 ? 0x100u : 0u);
                const int32_t rc = driver->Write(payload.data(), length, userValue, flags, handle);
                ExpectCode(ledger, "Write", rc, {PORT_SUCCESS, PORT_E_FAILURE, PORT_E_TIMEOUT});
                // Refused writes stay out of the ledger, so a report that arrives for one shows up
                // after the round as a request that was never queued.
                if (rc == PORT_SUCCESS) ledger.Written(userValue, {length, flags, handle});
            } else if (dice < 50) {
                // The last two entries, no kind at all and input combined with queued, are
                // expected to be turned down with PORT_E_NOTFOUND.
                static const uint32_t kinds[] = {CLEAR_QUEUED, CLEAR_CURRENT, CLEAR_OUTPUT,
                                                 CLEAR_INPUT, 0, CLEAR_INPUT | CLEAR_QUEUED};
                const uint32_t kind = kinds[pick(6)];
                // Aims at a recent request, perhaps another thread's: if the next number is 51,
                // the target lies between 46 and 50. One time in three it is -1, the value
                // RunRound uses to clear the whole queue.
                const int32_t last = ledger.nextUserValue.load() - 1;
                const int32_t userValue = pick(3) == 0 ? -1 : last - static_cast<int32_t>(pick(5));
                const int32_t rc = driver->Clear(kind, userValue, pick(3) == 0 ? 0 : handle);
                if (kind == CLEAR_INPUT) {
                    ExpectCode(ledger, "Clear input", rc, {PORT_SUCCESS, PORT_E_FAILURE});
                } else if (kind == CLEAR_QUEUED || kind == CLEAR_CURRENT || kind == CLEAR_OUTPUT) {
                    ExpectCode(ledger, "Clear", rc, {PORT_SUCCESS, PORT_E_NOTFOUND});
                } else {
                    ExpectCode(ledger, "Clear of no kind", rc, {PORT_E_NOTFOUND});
                }
            } else if (dice < 58) {
                // This thread takes the slot's handle, so only it closes it.
                const uint32_t taken = shared.slots[slot].exchange(0);
                if (taken != 0) {
                    ExpectCode(ledger, "Close", driver->Close(taken), {PORT_SUCCESS});
                    // Other threads may open handles between the two calls, so this also demands
                    // that a closed id is not handed out again at once.
                    ExpectCode(ledger, "Close again", driver->Close(taken), {PORT_E_CLOSED});
                }
                const PortSettings s = StressSettings(pick(3));
                uint32_t id = 0;
                const int32_t rc = driver->OpenWithSettings(&s, &id);
                ExpectCode(ledger, "OpenWithSettings", rc, {PORT_SUCCESS});
                if (rc == PORT_SUCCESS) {
                    // Two threads can refill the same slot: one takes the handle, the other finds
                    // 0, and both open a new one. The later store gets the earlier id back here
                    // and closes it, since no slot refers to it any more.
                    const uint32_t displaced = shared.slots[slot].exchange(id);
                    if (displaced != 0) driver->Close(displaced);
                }
            } else if (dice < 73) {
                // Draws 0 to 8 without regard to which numbers are properties, hence
                // PORT_E_BADPROPERTY among the allowed codes. The value starts at 0, so a read
                // that fails without storing anything passes the check for negative queued bytes.
                const uint32_t property = pick(9);
                int32_t value = 0;
                const int32_t rc = driver->GetProperty(property, &value, handle);
                ExpectCode(ledger, "GetProperty", rc, {PORT_SUCCESS, PORT_E_BADPROPERTY});
                if (property == PROP_QUEUED_BYTES && value < 0) {
                    ledger.Problem("queued bytes read " + std::to_string(value));
                }
            } else if (dice < 85) {
                const uint32_t property = pick(9);
                // From -1 to 3, so that values out of range are tried as well.
                const int32_t value = static_cast<int32_t>(pick(5)) - 1;
                const int32_t rc = driver->SetProperty(property, value, pick(2) ? 0 : handle);
                ExpectCode(ledger, "SetProperty", rc,
                           {PORT_SUCCESS, PORT_E_ILLEGAL, PORT_E_READONLY, PORT_E_BADPROPERTY});
            } else if (dice < 95) {
                const int32_t rc = driver->Claim(pick(400));
                ExpectCode(ledger, "Claim", rc,
                           {PORT_SUCCESS, PORT_E_CLAIMED, PORT_E_CLOSED, PORT_E_CLAIMTIMEOUT,
                            PORT_E_PORTFAIL});
                if (rc == PORT_SUCCESS) ledger.claims.fetch_add(1);
            } else {
                // Not tied to the thread that claimed: any host may end the claim while others are
                // writing. An accepted release raises the number of requests that may go missing
                // without a final report.
                const int32_t rc = driver->Release();
                ExpectCode(ledger, "Release", rc, {PORT_SUCCESS, PORT_E_NOTCLAIMED});
                if (rc == PORT_SUCCESS) ledger.stops.fetch_add(1);
            }
            ledger.operations.fetch_add(1);
            plat::Sleep(pick(40));
        }
        // Inside the scope, so that in serialized mode it comes at a step of the schedule.
        shared.hostsDone.fetch_add(1);
    }
}

// Disturbs the line until every host has finished. It draws from a seed of its own, so its actions
// don't shift the operations of the hosts.
void DeviceThread(Shared& shared, uint64_t seed) {
    {
        sim::ThreadScope scope("device");
        shared.registered.fetch_add(1);
        sim::SchedulingPoint();
        std::mt19937_64 rng(seed * 7919u + 17u);
        auto pick = [&](uint64_t below) { return static_cast<uint32_t>(rng() % below); };
        static const uint32_t errors[] = {plat::CE_OVERRUN, plat::CE_RXOVER, plat::CE_FRAME,
                                          plat::CE_RXPARITY, plat::CE_BREAK | plat::CE_IOE};
        while (shared.hostsDone.load() < kHostThreads) {
            switch (pick(5)) {
                // CTS, and DSR below, is up in two draws of three, so that output gets through
                // between the interruptions.
                case 0: shared.device->SetCts(pick(3) != 0); break;
                case 1: shared.device->SetDsr(pick(3) != 0); break;
                case 2: shared.device->Send(std::string(1 + pick(200), 'd'), pick(20)); break;
                case 3: shared.device->InjectErrors(errors[pick(5)]); break;
                default: shared.device->SetEcho(pick(2) != 0); break;
            }
            // At least 5 ms, so that this loop can't spin without letting virtual time move on.
            plat::Sleep(5 + pick(120));
        }
        // Whatever state the last draws left, both lines are up before deviceDone lets RunRound go
        // on to its final checks.
        shared.device->SetCts(true);
        shared.device->SetDsr(true);
        shared.deviceDone = true;
    }
}

struct RoundFigures {
    uint64_t operations = 0;
    uint64_t writes = 0;
    uint64_t claims = 0;
    uint64_t stops = 0;
    std::map<uint32_t, uint64_t> outputs;  // by result
    uint64_t otherEvents = 0;              // input, line errors, line status
};

// The interleaving of a serialized round: uniform or PCT in turn.
sim::Schedule RoundSchedule(uint64_t seed) {
    sim::Schedule schedule;
    schedule.seed = seed;
    // Even seeds run PCT, which orders threads by random priorities and changes them at a few
    // points; odd seeds keep the default strategy. The result depends on the seed alone, so
    // RunRound can call this again to print the schedule it used.
    if (seed % 2 == 0) {
        schedule.strategy = sim::Schedule::Strategy::Pct;
        schedule.depth = 3;
        schedule.horizon = 20000;
    }
    return schedule;
}

// One seeded round, serialized or not; failures are added to the running test.
RoundFigures RunRound(uint64_t seed, uint64_t operationsPerThread, bool serialized) {
    RoundFigures figures;
    sim::Reset();
    FatalReports fatal;
    fatal.Install(kRoundTimeLimitMs);
    // The sink, the shared state and the fatal handler's owner are declared outside the block
    // below, so they outlive the driver and the threads that use them.
    GuardedSink sink;
    Shared shared;
    std::vector<std::string> problems;
    uint64_t steps = 0;
    {
        sim::ThreadScope scope("stress main");
        // Comes before the device, the driver and the threads are created, so that their steps
        // belong to the schedule too.
        if (serialized) sim::Serialize(RoundSchedule(seed));
        shared.device = sim::CreateDevice("COM3");
        if (ConnectDll(&sink, &shared.driver) != PORT_SUCCESS) {
            ADD_FAILURE() << "seed " << seed << ": ConnectDll failed";
            return figures;
        }
        // The slots get the handshake modes 0, 1, 2 and 0. If an open fails, the id stays 0 and
        // the slot counts as empty.
        for (int i = 0; i < kHandleSlots; ++i) {
            const PortSettings s = StressSettings(static_cast<uint32_t>(i % 3));
            uint32_t id = 0;
            shared.driver->OpenWithSettings(&s, &id);
            shared.slots[i] = id;
        }
        shared.driver->Claim(1000);

        // One at a time, each known before the next starts: in serialized
        // mode the order in which threads join is part of the schedule.
        std::vector<std::thread> threads;
        for (int i = 0; i < kHostThreads; ++i) {
            threads.emplace_back(HostThread, std::ref(shared), seed, i, operationsPerThread);
            while (shared.registered.load() < i + 1) std::this_thread::yield();
        }
        threads.emplace_back(DeviceThread, std::ref(shared), seed);
        while (shared.registered.load() < kHostThreads + 1) std::this_thread::yield();
        // Waiting in the kernel lets time move while the others sleep.
        while (shared.hostsDone.load() < kHostThreads || !shared.deviceDone.load()) plat::Sleep(5);
        // The flags awaited above are set after each thread's last sleep, so join, which does not
        // wait in the kernel, has no sleeper to hold it up.
        for (std::thread& t : threads) t.join();

        PortDriver* driver = shared.driver;
        Ledger& ledger = shared.ledger;
        if (driver->Release() == PORT_SUCCESS) ledger.stops.fetch_add(1);

        // The queue is quiet now: the port is released and no host is at work.
        int32_t queuedBytes = -1;
        // The order matters: read the property, note how many reports there are, then clear
        // everything. The reports added by Clear name the requests that were still queued; if
        // these had 10, 0 and 30 bytes, the property must have read 40. The start value -1 exposes
        // a read that failed.
        driver->GetProperty(PROP_QUEUED_BYTES, &queuedBytes, 0);
        const size_t before = sink.Of(EventKind::Output).size();
        driver->Clear(CLEAR_QUEUED, -1, 0);
        const std::vector<Event> outputs = sink.Of(EventKind::Output);
        const std::map<int32_t, WriteRecord> writes = ledger.Writes();
        uint64_t cancelledBytes = 0;
        for (size_t i = before; i < outputs.size(); ++i) {
            auto it = writes.find(outputs[i].userValue);
            // A report without a ledger entry adds nothing here; it is caught further down as a
            // request that was never queued.
            if (it != writes.end()) cancelledBytes += it->second.length;
        }
        if (queuedBytes < 0 || static_cast<uint64_t>(queuedBytes) != cancelledBytes) {
            problems.push_back("queued bytes read " + std::to_string(queuedBytes) +
                               " while the queued requests held " + std::to_string(cancelledBytes));
        }
        int32_t emptied = -1;
        driver->GetProperty(PROP_QUEUED_BYTES, &emptied, 0);
        if (emptied != 0) problems.push_back("queued bytes after clearing everything: " +
                                             std::to_string(emptied));

        DeletePortDriver(driver);
        shared.driver = nullptr;
        // Set after the deletion has returned, because calls made while it is still running are
        // allowed. The sleep then gives anything left over half a second of virtual time to call
        // the sink and be counted.
        sink.gone = true;
        plat::Sleep(500);
        steps = sim::ScheduleSoFar().steps;

        // Every request accounted for.
        const ReportsByRequest reports = GroupOutputReports(sink);
        // Counts requests with no report at all and those whose reports settle nothing, such as a
        // lone OUTPUT_TIMEOUT.
        uint32_t givenUp = 0;
        for (const auto& entry : writes) {
            const WriteRecord& record = entry.second;
            auto it = reports.find(entry.first);
            if (it == reports.end()) {
                ++givenUp;
                continue;
            }
            const std::string fault = ReportSequenceFault(it->second);
            if (!fault.empty()) problems.push_back("request " + std::to_string(entry.first) + ": " + fault);
            bool settled = false;
            for (const Event& e : it->second) {
                if (e.flags != record.flags || e.handleId != record.handleId) {
                    problems.push_back("request " + std::to_string(entry.first) +
                                       " reported with another request's flags or handle");
                }
                // A cancelled request of 100 bytes may report 40 sent, but a completed one must
                // report all 100.
                if (e.bytesSent > record.length ||
                    (e.code == OUTPUT_COMPLETE && e.bytesSent != record.length)) {
                    problems.push_back("request " + std::to_string(entry.first) + " of " +
                                       std::to_string(record.length) + " bytes reported with " +
                                       std::to_string(e.bytesSent));
                }
                // OUTPUT_BLOCKED is no final report for IsFinal, yet it ends the request, so it
                // settles it here.
                if (IsFinal(e) || e.code == OUTPUT_BLOCKED) settled = true;
            }
            if (!settled) ++givenUp;
        }
        for (const auto& entry : reports) {
            if (!writes.count(entry.first)) {
                problems.push_back("a report for request " + std::to_string(entry.first) +
                                   ", which was never queued");
            }
        }
        // An upper limit, not an exact count: with 12 stops, 12 unsettled requests pass and 13
        // fail.
        if (givenUp > ledger.stops.load()) {
            problems.push_back(std::to_string(givenUp) + " requests vanished without a report over " +
                               std::to_string(ledger.stops.load()) + " stops");
        }
        if (sink.lateCalls.load() != 0) problems.push_back("sink called after the deletion");
        if (sink.badDeliveries.load() != 0) problems.push_back("a delivery outside 1 to 1024 bytes");
        const std::string leak = LeakReport();
        if (!leak.empty()) problems.push_back("left behind:" + leak);
        for (const std::string& p : ledger.Problems()) problems.push_back(p);
        figures.operations = ledger.operations.load();
        figures.writes = writes.size();
        figures.stops = ledger.stops.load();
        figures.claims = ledger.claims.load();
        for (const Event& e : sink.Events()) {
            if (e.kind == EventKind::Output) {
                ++figures.outputs[e.code];
            } else {
                ++figures.otherEvents;
            }
        }
    }
    // Taken after the block has closed, so that a report raised while the main thread's scope ends
    // is included.
    for (const std::string& report : fatal.Take()) problems.push_back("kernel report: " + report);
    const std::string mode = serialized ? " under schedule " + sim::ScheduleText(RoundSchedule(seed)) + " (" +
                                              std::to_string(steps) + " steps)"
                                        : "";
    for (const std::string& p : problems) {
        ADD_FAILURE() << "seed " << seed << mode << " (replay with TARNWICK_STRESS_SEED=" << seed
                      << "): " << p;
    }
    return figures;
}

void RunRounds(bool serialized) {
    // 0 stands for no replay, which is why the ordinary seeds start at 1.
    const uint64_t replay = EnvNumber("TARNWICK_STRESS_SEED", 0);
    const uint64_t firstSeed = replay ? replay : 1;
    // By default 24 rounds, or 12 in a sanitizer build, times the environment's scale. A number
    // given in TARNWICK_STRESS_ROUNDS is used as it stands, without scaling.
    const uint64_t rounds = replay ? 1 : EnvNumber("TARNWICK_STRESS_ROUNDS", Scaled(24));
    // Per host thread: the default of 200 makes up to 800 operations in a round.
    const uint64_t operations = EnvNumber("TARNWICK_STRESS_OPERATIONS", 200);
    RoundFigures total;
    for (uint64_t round = 0; round < rounds; ++round) {
        const RoundFigures figures = RunRound(firstSeed + round, operations, serialized);
        total.operations += figures.operations;
        total.writes += figures.writes;
        total.stops += figures.stops;
        total.claims += figures.claims;
        total.otherEvents += figures.otherEvents;
        for (const auto& entry : figures.outputs) total.outputs[entry.first] += entry.second;
        // Stops at the first round that fails, so its messages and seed aren't buried under those
        // of later rounds.
        if (::testing::Test::HasFailure()) break;
    }
    std::printf("[ stress   ] %s%llu rounds, seeds %llu to %llu, %d host threads, %llu operations, "
                "%llu requests queued\n",
                serialized ? "serialized: " : "", static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(firstSeed),
                static_cast<unsigned long long>(firstSeed + rounds - 1), kHostThreads,
                static_cast<unsigned long long>(total.operations),
                static_cast<unsigned long long>(total.writes));
    // Indexing the map adds a 0 for a result that no round produced, so each figure can be printed
    // without a lookup first.
    std::printf("[ stress   ] %llu claims, %llu releases; reports: %llu complete, %llu cancelled, %llu blocked, "
                "%llu timed out; %llu input, line-error and line-status events\n",
                static_cast<unsigned long long>(total.claims),
                static_cast<unsigned long long>(total.stops),
                static_cast<unsigned long long>(total.outputs[OUTPUT_COMPLETE]),
                static_cast<unsigned long long>(total.outputs[OUTPUT_CANCELLED]),
                static_cast<unsigned long long>(total.outputs[OUTPUT_BLOCKED]),
                static_cast<unsigned long long>(total.outputs[OUTPUT_TIMEOUT]),
                static_cast<unsigned long long>(total.otherEvents));
}

TEST(ConcurrencyStress, HostThreadsAndAFlappingDeviceKeepEveryPromise) { RunRounds(false); }

// The same rounds with one thread at a time, the seed choosing who goes on.
TEST(ConcurrencyStress, UnderSerializedSchedulesToo) { RunRounds(true); }

}  // namespace
}  // namespace tarnwick_test
