// The explorer's run and the scenarios it explores.
#include "tests/sim/reliability/explorer.h"

#include <optional>

#include "platform/sim/device_profile.h"
#include "platform/sim/removal.h"

namespace tarnwick_test {
namespace explore {

using namespace reliability;

namespace {

constexpr uint64_t kRunTimeLimitMs = 10ull * 60 * 1000;

}  // namespace

namespace {

bool Settled(const std::vector<Event>& reports) {
    for (const Event& e : reports) {
        if (IsFinal(e) || e.code == OUTPUT_BLOCKED) return true;
    }
    return false;
}

}  // namespace

void Run::Drained(uint32_t boundMs) {
    std::vector<int32_t> waiting;
    for (uint32_t waited = 0;; ++waited) {
        const ReportsByRequest reports = GroupOutputReports(sink);
        waiting.clear();
        for (const auto& entry : accepted_) {
            auto it = reports.find(entry.first);
            if (it == reports.end() || !Settled(it->second)) waiting.push_back(entry.first);
        }
        if (waiting.empty() || waited >= boundMs) break;
        plat::Sleep(1);
    }
    for (int32_t userValue : waiting) {
        Problem("request " + std::to_string(userValue) + " still unsettled " + std::to_string(boundMs) +
                " ms after the queue should have drained");
    }
}

void Run::Finish() {
    for (PortDriver*& driver : drivers_) Delete(driver);
    sink.gone = true;
    plat::Sleep(200);  // anything late would come now

    const ReportsByRequest reports = GroupOutputReports(sink);
    uint32_t unreported = 0;
    for (const auto& entry : accepted_) {
        auto it = reports.find(entry.first);
        if (it == reports.end()) {
            ++unreported;
            continue;
        }
        const std::string fault = ReportSequenceFault(it->second);
        if (!fault.empty()) Problem("request " + std::to_string(entry.first) + ": " + fault);
        if (!Settled(it->second)) ++unreported;
    }
    for (const auto& entry : reports) {
        if (!accepted_.count(entry.first)) {
            Problem("a report for request " + std::to_string(entry.first) + ", which was never accepted");
        }
    }
    if (unreported > stops_) {
        Problem(std::to_string(unreported) + " accepted writes without a final report over " +
                std::to_string(stops_) + " stops");
    }
    if (sink.lateCalls.load() != 0) Problem("sink called after the deletion");
    for (const Event& e : sink.Events()) {
        Note(static_cast<int64_t>(e.kind));
        Note(e.code);
        Note(e.userValue);
        Note(e.bytesSent);
        Note(static_cast<int64_t>(e.micros));
    }
}

Outcome RunOnce(const Scenario& scenario, const sim::Schedule& schedule) {
    Outcome outcome;
    sim::Reset();
    FatalReports fatal;
    fatal.Install(kRunTimeLimitMs);
    {
        Run run(schedule.seed);
        {
            sim::ThreadScope scope("explorer");
            sim::Serialize(schedule);
            sim::CreateDevice("COM3");
            scenario.body(run);
            run.Finish();
            const sim::ScheduleFigures figures = sim::ScheduleSoFar();
            outcome.steps = figures.steps;
            outcome.choices = figures.choices;
            outcome.holds = figures.holds;
            outcome.scheduleHash = figures.hash;
        }
        const std::string leak = LeakReport();
        if (!leak.empty()) run.Problem("left behind:" + leak);
        outcome.problems = run.Problems();
        outcome.outcomeHash = run.OutcomeHash();
    }
    for (const std::string& report : fatal.Take()) outcome.problems.push_back("kernel report: " + report);
    sim::Reset();
    return outcome;
}

// ---- the scenarios ------------------------------------------------------------

namespace {

// Claim on one host thread, Release on another, the Release landing at a
// moment of the open drawn from the seed: before it, as the claim mutex is
// taken, during the drain, or just as the monitor's first reading lets the
// Claim return.
void ClaimOverlappingRelease(Run& run) {
    PortDriver* driver = run.Connect();
    run.Open(driver, HANDSHAKE_NONE);
    static const uint32_t kMoments[] = {0, 10, 60, 70, 70, 71};
    const uint32_t delay = kMoments[run.Pick(6)];
    {
        HostThread claimer([&] { run.Claim(driver, 1000); }, "claimer");
        HostThread releaser([&] {
            if (delay) plat::Sleep(delay);
            run.Release(driver);
        }, "releaser");
    }
    // Whatever the two did, the driver is usable again.
    const int32_t again = run.Claim(driver, 0);
    if (again != PORT_SUCCESS && again != PORT_E_CLAIMED) {
        run.Problem("a Claim after the race returned " + CodeName(again));
    }
    run.Release(driver);
    if (run.Claim(driver, 0) != PORT_SUCCESS) run.Problem("the port did not come free again");
}

// Close of a handle while the port thread selects and transmits its writes.
void CloseRacingSelection(Run& run) {
    PortDriver* driver = run.Connect();
    const uint32_t mode = run.Pick(2) ? HANDSHAKE_CTS : HANDSHAKE_NONE;
    const uint32_t id = run.Open(driver, mode);
    const uint32_t other = run.Open(driver, HANDSHAKE_NONE);
    run.Claim(driver, 0);
    const uint32_t delay = run.Pick(3) * 5;
    {
        HostThread writer([&] {
            run.Write(driver, id, 8);
            run.Write(driver, other, 4);
            run.Write(driver, id, 8, WRITE_PRIORITY);
        }, "writer");
        HostThread closer([&] {
            if (delay) plat::Sleep(delay);
            run.Timed("Close", 1000, [&] { return driver->Close(id); });
        }, "closer");
    }
    run.Write(driver, other, 2);
    run.Drained(1000);
    run.Release(driver);
}

// Clear of each kind against a transmission that is starting or under way.
void ClearAgainstTransmission(Run& run) {
    PortDriver* driver = run.Connect();
    const uint32_t id = run.Open(driver, run.Pick(2) ? HANDSHAKE_CTS : HANDSHAKE_NONE);
    run.Claim(driver, 0);
    static const uint32_t kKinds[] = {CLEAR_CURRENT, CLEAR_OUTPUT, CLEAR_QUEUED};
    const uint32_t kind = kKinds[run.Pick(3)];
    const int32_t userValue = run.Pick(3) == 0 ? -1 : 1;
    const uint32_t delay = run.Pick(3) * 4;
    {
        HostThread writer([&] {
            run.Write(driver, id, 12);
            run.Write(driver, id, 4);
        }, "writer");
        HostThread clearer([&] {
            if (delay) plat::Sleep(delay);
            run.Timed("Clear", 1000, [&] { return driver->Clear(kind, userValue, 0); });
        }, "clearer");
    }
    run.Drained(1000);
    run.Release(driver);
}

// SetProperty(PROP_HANDSHAKE) against the kicks of a transmission that CTS
// holds, while the device brings CTS back.
void HandshakeAgainstKick(Run& run) {
    PortDriver* driver = run.Connect();
    sim::Device* device = sim::FindDevice("COM3");
    const uint32_t id = run.Open(driver, HANDSHAKE_CTS, 9600, 300);
    const uint32_t plain = run.Open(driver, HANDSHAKE_NONE, 9600, 300);
    run.Claim(driver, 0);
    run.Write(driver, id, 60, 0, 300);
    const uint32_t delay = 20 + run.Pick(4) * 30;
    const int32_t value = static_cast<int32_t>(run.Pick(3));
    {
        HostThread device_([&] {
            plat::Sleep(5);
            device->SetCts(false);
            plat::Sleep(delay + 40);
            device->SetCts(true);
        }, "device");
        HostThread setter([&] {
            plat::Sleep(delay);
            run.Timed("SetProperty", 1000, [&] {
                return driver->SetProperty(PROP_HANDSHAKE, value, run.Pick(2) ? id : plain);
            });
        }, "setter");
    }
    run.Drained(2000);
    run.Release(driver);
}

// The lines change while writes queue and the monitor reports.
void LineChangeAgainstWrites(Run& run) {
    PortDriver* driver = run.Connect();
    sim::Device* device = sim::FindDevice("COM3");
    const uint32_t cts = run.Open(driver, HANDSHAKE_CTS, 9600, 200);
    const uint32_t dsr = run.Open(driver, HANDSHAKE_DSR, 9600, 200);
    run.Claim(driver, 0);
    const uint32_t flips = 2 + run.Pick(3);
    {
        HostThread lines([&] {
            for (uint32_t i = 0; i < flips; ++i) {
                // CTS off, DSR off, CTS on, DSR on, ...
                if (i % 2 == 0) {
                    device->SetCts(i % 4 == 2);
                } else {
                    device->SetDsr(i % 4 == 3);
                }
                plat::Sleep(40 + 30 * (i % 3));
            }
            device->SetCts(true);
            device->SetDsr(true);
        }, "lines");
        HostThread writer([&] {
            run.Write(driver, cts, 6, 0, 200);
            run.Write(driver, dsr, 6, 0, 200);
            run.Write(driver, cts, 3, WRITE_NO_HANDSHAKE, 200);
        }, "writer");
        HostThread reader([&] {
            int32_t status = 0;
            for (int i = 0; i < 3; ++i) {
                run.Timed("GetProperty", 1000, [&] { return driver->GetProperty(PROP_LINE_STATUS, &status, cts); });
                plat::Sleep(60);
            }
        }, "reader");
    }
    run.Drained(2000);
    run.Release(driver);
}

// Deletion of a claimed driver with writes queued behind a line that is off.
void DeleteWithQueuedWrites(Run& run) {
    PortDriver* driver = run.Connect();
    sim::Device* device = sim::FindDevice("COM3");
    const uint32_t id = run.Open(driver, HANDSHAKE_CTS, 9600, 100);
    const uint32_t plain = run.Open(driver, HANDSHAKE_NONE, 9600, 100);
    run.Claim(driver, 0);
    run.Write(driver, plain, 20, 0, 100);
    const uint32_t delay = run.Pick(4) * 10;
    {
        HostThread writer([&] {
            run.Write(driver, id, 10, 0, 100);
            device->SetCts(false);
            run.Write(driver, plain, 10, 0, 100);
            run.Write(driver, id, 10, WRITE_NO_HANDSHAKE, 100);
        }, "writer");
        HostThread input([&] {
            device->Send("abc", 1);
            plat::Sleep(delay);
            device->InjectErrors(plat::CE_FRAME);
        }, "input");
    }
    if (delay) plat::Sleep(delay);
    run.Delete(driver);
}

// Two drivers claim one port, each writes and releases.
void TwoDriversOnePort(Run& run) {
    PortDriver* first = run.Connect();
    PortDriver* second = run.Connect();
    const uint32_t a = run.Open(first, HANDSHAKE_NONE);
    const uint32_t b = run.Open(second, HANDSHAKE_NONE);
    const uint32_t timeoutA = run.Pick(2) ? 0 : 300;
    const uint32_t timeoutB = run.Pick(2) ? 0 : 300;
    auto both = [&](PortDriver* self, PortDriver* peer, uint32_t id, uint32_t timeout) {
        const int32_t rc = run.Claim(self, timeout);
        if (rc == PORT_SUCCESS) {
            if (ChannelOf(peer).portHandle.load()) run.Problem("two drivers have the port open");
            run.Write(self, id, 5);
            plat::Sleep(20);
            run.Release(self);
        } else if (rc != PORT_E_CLAIMTIMEOUT && rc != PORT_E_ACCESS) {
            run.Problem("a Claim of a port the other driver holds returned " + CodeName(rc));
        }
    };
    {
        HostThread one([&] { both(first, second, a, timeoutA); }, "first");
        HostThread two([&] { both(second, first, b, timeoutB); }, "second");
    }
}

// A Claim just after a Release of a port whose adapter had gone silent for
// longer than the port time-out, and was plugged back in between: the new
// claim knows nothing of the lost port, so its first request, taken at once,
// goes out under its own flow control.
void ClaimAfterRemoval(Run& run) {
    PortDriver* driver = run.Connect();
    sim::Device* device = sim::FindDevice("COM3");
    const uint32_t cts = run.Open(driver, HANDSHAKE_CTS, 9600, 100);
    run.Claim(driver, 0);
    sim::Unplug(device);
    plat::Sleep(300 + run.Pick(3) * 100);
    run.Release(driver);
    sim::PlugIn(device);
    run.Claim(driver, 0);
    const uint64_t start = sim::NowMicros();
    const uint64_t heldBefore = sim::HeldMicros();
    const int32_t written = run.Write(driver, cts, 4, 0, 100);
    const uint64_t took = sim::NowMicros() - start;
    const uint64_t held = sim::HeldMicros() - heldBefore;
    run.Drained(1000);
    if (written == PORT_SUCCESS) {
        if (ChannelOf(driver).handshakeMode != HANDSHAKE_CTS) {
            run.Problem("the claim's first write went out without CTS flow control");
        }
    } else if (written != PORT_E_TIMEOUT || held == 0 || took < 100 * 1000) {
        // CTS is on: only a thread that the schedule held back past the
        // time-out before its look at the lines may find the time up.
        run.Problem("the claim's first write returned " + CodeName(written) + " after " +
                    std::to_string(took / 1000) + " ms, " + std::to_string(held / 1000) + " of them held");
    }
    run.Release(driver);
}

// A Write waiting for CTS on a host thread while a Release runs, begun at a
// moment of the Release drawn from the seed: the Release ends its wait, and
// one that begins as the Release ends waits out its pauses, never spinning.
void WriteWaitingAgainstRelease(Run& run) {
    PortDriver* driver = run.Connect();
    sim::Device* device = sim::FindDevice("COM3");
    const uint32_t cts = run.Open(driver, HANDSHAKE_CTS, 9600, 300);
    run.Claim(driver, 0);
    device->SetCts(false);
    plat::Sleep(200);
    const uint32_t delay = run.Pick(4);
    // In some runs CTS comes back about as the Release begins: the woken
    // Write may then find its line on and queue, to be cancelled by the
    // Release or kept for the next Claim, and reported either way.
    const uint32_t lineBack = run.Pick(2) ? 1 + run.Pick(120) : 0;
    {
        HostThread writer([&] {
            if (delay) plat::Sleep(delay);
            run.Write(driver, cts, 4, 0, 300);
        }, "writer");
        std::optional<HostThread> line;
        if (lineBack) {
            line.emplace([&] {
                plat::Sleep(lineBack);
                device->SetCts(true);
            }, "line");
        }
        HostThread releaser([&] {
            if (lineBack) plat::Sleep(100);
            run.Release(driver);
        }, "releaser");
    }
    device->SetCts(true);
    run.Claim(driver, 0);
    run.Release(driver);
}

// A device that never pauses (a scale that reports all the time) while a
// CTS write goes out, its line dropping for a while so that the port thread
// kicks, and the host switches the mode itself: the receiver, back for its
// next read as soon as it has delivered, keeps neither the switches nor the
// kicks from the port, nor so the calls that wait behind them.
void StreamingDeviceAgainstSwitches(Run& run) {
    PortDriver* driver = run.Connect();
    sim::Device* device = sim::FindDevice("COM3");
    const uint32_t cts = run.Open(driver, HANDSHAKE_CTS, 9600, 300);
    const uint32_t plain = run.Open(driver, HANDSHAKE_NONE, 9600, 300);
    run.Claim(driver, 0);
    device->Send(std::string(4000, 's'));  // about 4 s without a pause
    plat::Sleep(20 + run.Pick(30));
    run.Write(driver, cts, 120, 0, 300);
    const uint32_t delay = 20 + run.Pick(3) * 30;
    {
        HostThread device_([&] {
            plat::Sleep(delay);
            device->SetCts(false);
            plat::Sleep(80);
            device->SetCts(true);
        }, "device");
        HostThread setter([&] {
            plat::Sleep(delay + 40);
            run.Timed("SetProperty", 1000, [&] {
                return driver->SetProperty(PROP_HANDSHAKE, static_cast<int32_t>(run.Pick(3)), plain);
            });
        }, "setter");
    }
    run.Write(driver, plain, 4, 0, 300);
    run.Drained(1500);
    run.Release(driver, 1000);
}

// Two Releases of a marked driver (a Claim refused while another failed)
// and a Claim on three host threads, the Claim starting at a moment drawn
// from the seed. A Release clears only the claim it found: one that ends
// after a later Claim began neither stops that claim's port nor unmarks it,
// so a Claim that succeeds leaves the port claimed and served.
void ReleasesAroundAClaim(Run& run) {
    PortDriver* driver = run.Connect();
    PortDriver* holder = run.Connect();
    const uint32_t id = run.Open(driver, HANDSHAKE_NONE);
    run.Open(holder, HANDSHAKE_NONE);
    run.Claim(holder, 0);
    {
        HostThread failing([&] { run.Claim(driver, 200); }, "failing");
        for (int i = 0; i < 100 && !ChannelOf(driver).portThread; ++i) plat::Sleep(1);
        run.Claim(driver, 0);
    }
    // The schedule may have held the first Claim back past the second one.
    if (!ChannelOf(driver).claimed) return;
    run.Release(holder);
    const uint32_t delay = run.Pick(3);
    int32_t claimed = -1;
    {
        HostThread first([&] { run.Release(driver); }, "release1");
        HostThread second([&] { run.Release(driver); }, "release2");
        HostThread claimer([&] {
            if (delay) plat::Sleep(delay);
            claimed = run.Claim(driver, 0);
        }, "claimer");
    }
    const tarnwick::SerialChannel& channel = ChannelOf(driver);
    if (claimed == PORT_SUCCESS && !channel.claimed) {
        run.Problem("a Release that began before the Claim left it unclaimed");
    }
    if (channel.claimed) {
        run.Write(driver, id, 4);
        run.Drained(1000);
    }
    run.Release(driver);
    if (run.Claim(driver, 0) != PORT_SUCCESS) run.Problem("the port did not come free again");
    run.Release(driver);
}

}  // namespace

// Two host threads write and one clears on an adapter that completes its
// writes inside WriteFile, or on one that completes them later: the port
// thread is woken once for writes queued together, and looks again after
// each transmission.
void WritesFromTwoThreadsAgainstClear(Run& run) {
    PortDriver* driver = run.Connect();
    sim::Device* device = sim::FindDevice("COM3");
    if (run.Pick(2)) device->SetProfile(sim::UsbSerialProfile());
    const uint32_t id = run.Open(driver, HANDSHAKE_NONE);
    const uint32_t other = run.Open(driver, run.Pick(2) ? HANDSHAKE_CTS : HANDSHAKE_NONE);
    run.Claim(driver, 0);
    const uint32_t delay = run.Pick(3) * 3;
    {
        HostThread first([&] {
            run.Write(driver, id, 4);
            run.Write(driver, id, 4, WRITE_PRIORITY);
        }, "first");
        HostThread second([&] {
            run.Write(driver, other, 6);
            run.Write(driver, other, 0, WRITE_WAIT_REPLY);
        }, "second");
        HostThread clearer([&] {
            if (delay) plat::Sleep(delay);
            run.Timed("Clear", 1000, [&] { return driver->Clear(CLEAR_QUEUED, -1, 0); });
        }, "clearer");
    }
    run.Write(driver, id, 2);
    run.Drained(2000);
    run.Release(driver);
}

const std::vector<Scenario>& Scenarios() {
    static const std::vector<Scenario> scenarios = {
        {"ClaimOverlappingRelease", ClaimOverlappingRelease},
        {"CloseRacingSelection", CloseRacingSelection},
        {"ClearAgainstTransmission", ClearAgainstTransmission},
        {"HandshakeAgainstKick", HandshakeAgainstKick},
        {"LineChangeAgainstWrites", LineChangeAgainstWrites},
        {"DeleteWithQueuedWrites", DeleteWithQueuedWrites},
        {"TwoDriversOnePort", TwoDriversOnePort},
        {"ClaimAfterRemoval", ClaimAfterRemoval},
        {"WriteWaitingAgainstRelease", WriteWaitingAgainstRelease},
        {"StreamingDeviceAgainstSwitches", StreamingDeviceAgainstSwitches},
        {"ReleasesAroundAClaim", ReleasesAroundAClaim},
        {"WritesFromTwoThreadsAgainstClear", WritesFromTwoThreadsAgainstClear},
    };
    return scenarios;
}

}  // namespace explore
}  // namespace tarnwick_test
