// Fault-injection sweep: in every scenario of a host's life with the
// library, the n-th call of each kind of kernel service fails, for n = 1, 2,
// ... until the scenario no longer reaches the n-th call. Every run must end
// in a result code the failure rules allow, leave the driver usable once the
// fault is gone, leak nothing, hang nothing and fault nothing.
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <sstream>

#include "tests/sim/reliability/reliability.h"

namespace tarnwick_test {
namespace {

using namespace reliability;

// Each run hands this to FatalReports, so a fault that leaves a thread waiting forever ends as a
// kernel report of that run.
constexpr uint64_t kRunTimeLimitMs = 120000;
// A stop for the search itself: a scenario that still reaches its 5000th call of one kind fails
// the EXPECT_LE in the test.
constexpr uint64_t kMaxInjectionsPerKind = 5000;
// Counts fault texts over all kinds of one scenario, so a run that leaves three texts uses up
// three of the twenty.
constexpr int kMaxReportedRuns = 20;
// RegistrySetup fills this key, and its last part must match the device name that
// OpenRegistryAction passes to OpenDevice.
constexpr const char* kDeviceKey = "HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\Printer";
// Kept apart from the request numbers of the scenarios (1 to 3 and 5 to 9), so the probe's reports
// never mix with theirs.
constexpr int32_t kProbeValue = 9999;

// One run of a scenario on a fresh kernel.
struct Run {
    // The driver reports through the pointer given to ConnectDll, so the sink has to outlive the
    // driver.
    GuardedSink sink;
    PortDriver* driver = nullptr;
    sim::Device* device = nullptr;
    // Zero means that no handle is open; ProbeRecovery then opens one of its own.
    uint32_t handle = 0;
    // Problems are gathered instead of asserted on the spot, so a run goes on to its recovery and
    // leak checks and the test can add the fault's kind and number to each text.
    std::vector<std::string> faults;

    void Fail(const std::string& text) { faults.push_back(text); }

    // The output reports, for the failure message of a run that went wrong.
    std::string History() const {
        std::string text = "output reports:";
        for (const Event& e : sink.Of(EventKind::Output)) {
            text += " [" + std::to_string(e.micros / 1000) + " ms: request " +
                    std::to_string(e.userValue) + " result " + std::to_string(e.code) + ", " +
                    std::to_string(e.bytesSent) + " bytes]";
        }
        return text;
    }

    void ExpectCode(const char* what, int32_t rc, std::initializer_list<int32_t> allowed) {
        for (int32_t code : allowed) {
            if (rc == code) return;
        }
        Fail(std::string(what) + " returned " + CodeName(rc));
    }

    // Polls once per millisecond of kernel time, sleeping so that the driver's threads can work.
    // The condition is looked at once more after the last sleep, so one that comes true in the
    // final millisecond still counts.
    bool RunUntil(const std::function<bool()>& condition, uint32_t maxMs) {
        for (uint32_t waited = 0; waited < maxMs; ++waited) {
            if (condition()) return true;
            plat::Sleep(1);
        }
        return condition();
    }

    std::vector<Event> ReportsOf(int32_t userValue) const {
        std::vector<Event> out;
        for (const Event& e : sink.Of(EventKind::Output)) {
            if (e.userValue == userValue) out.push_back(e);
        }
        return out;
    }

    bool Finished(int32_t userValue) const {
        for (const Event& e : ReportsOf(userValue)) {
            if (IsFinal(e)) return true;
        }
        return false;
    }

    // Exactly one final report, of this result and byte count, and nothing after it.
    void ExpectOnlyFinal(int32_t userValue, uint32_t result, uint32_t bytesSent) {
        // Only final reports are compared here, others are passed over; the order of a request's
        // reports is judged by ReportSequenceFault at the end of RunOnce.
        std::vector<Event> reports = ReportsOf(userValue);
        int finals = 0;
        for (const Event& e : reports) {
            if (!IsFinal(e)) continue;
            ++finals;
            if (e.code != result || e.bytesSent != bytesSent) {
                Fail("request " + std::to_string(userValue) + " ended with result " +
                     std::to_string(e.code) + " after " + std::to_string(e.bytesSent) + " bytes");
            }
        }
        // Catches both ends: a request that was never finished shows up as 0 final reports, a
        // doubly reported one as 2.
        if (finals != 1) {
            Fail("request " + std::to_string(userValue) + " got " + std::to_string(finals) +
                 " final reports");
        }
    }

    // A failure in this or another setup helper makes RunOnce give up before the fault is armed,
    // so it is never taken for an effect of the fault.
    void Connect() {
        if (ConnectDll(&sink, &driver) != PORT_SUCCESS) Fail("setup: ConnectDll failed");
    }

    void Open(uint32_t mode = HANDSHAKE_NONE) {
        const PortSettings s = Settings("COM3", mode);
        if (driver->OpenWithSettings(&s, &handle) != PORT_SUCCESS) Fail("setup: open failed");
    }

    void Claim() {
        if (driver->Claim(1000) != PORT_SUCCESS) Fail("setup: Claim failed");
    }

    // Claimed, with one request of 100 bytes in transmission and two queued.
    void ClaimWithQueue() {
        Connect();
        Open();
        Claim();
        static const std::string payload(100, 'q');
        for (int32_t userValue = 1; userValue <= 3; ++userValue) {
            if (driver->Write(payload.data(), 100, userValue, 0, handle) != PORT_SUCCESS) {
                Fail("setup: Write failed");
            }
        }
        // Gives the port thread time to start on request 1 while 2 and 3 stay queued.
        // ExpectStopped relies on this split: no final report for the first, a cancellation with 0
        // bytes for the others.
        plat::Sleep(5);
    }

    // With the fault gone, the driver (or a new one) still claims, writes and releases.
    void ProbeRecovery() {
        // The driver is null after a failed ConnectDll, after DeleteAction, and in the
        // registration scenario, which never connects. The new driver uses the same sink, so its
        // reports join the run's history.
        if (!driver && ConnectDll(&sink, &driver) != PORT_SUCCESS) {
            Fail("afterwards: ConnectDll failed");
            return;
        }
        // Reached when the action's open failed, when the action opened nothing, or when the
        // handle went with a deleted driver.
        if (handle == 0) {
            const PortSettings s = Settings("COM3");
            if (driver->OpenWithSettings(&s, &handle) != PORT_SUCCESS) {
                Fail("afterwards: open failed");
                return;
            }
        }
        // Both lines are put on and the probe write asks for no handshake, so a line or flow
        // control left by the scenario cannot be what holds the probe up.
        device->SetCts(true);
        device->SetDsr(true);
        const int32_t claim = driver->Claim(1000);
        // Some scenarios end with the driver still claimed and others without a claim, so both
        // answers are right; the Release below must succeed either way.
        ExpectCode("afterwards: Claim", claim, {PORT_SUCCESS, PORT_E_CLAIMED});
        if (driver->Write("probe", 5, kProbeValue, WRITE_NO_HANDSHAKE, handle) != PORT_SUCCESS) {
            Fail("afterwards: Write failed");
        } else if (!RunUntil([&] { return Finished(kProbeValue); }, 3000)) {
            Fail("afterwards: the write was not reported");
        } else {
            ExpectOnlyFinal(kProbeValue, OUTPUT_COMPLETE, 5);
        }
        ExpectCode("afterwards: Release", driver->Release(), {PORT_SUCCESS});
        if (device->IsOpen()) Fail("afterwards: the port stayed open after Release");
    }
};

// Setup and action are separate because RunOnce arms the fault between them: calls made by the
// setup are never the ones that fail. Both share their state through the Run alone, which lets
// captureless lambdas serve as entries.
struct Scenario {
    const char* name;
    void (*setup)(Run&);    // on a fresh kernel, before any fault is armed
    void (*action)(Run&);   // the part that runs with the fault armed
};

void NoSetup(Run&) {}

void ConnectAction(Run& r) {
    // An address that cannot be a driver and is never dereferenced. It tells an output left alone
    // from one overwritten, even with null.
    PortDriver* const sentinel = reinterpret_cast<PortDriver*>(&r);
    PortDriver* out = sentinel;
    const int32_t rc = ConnectDll(&r.sink, &out);
    r.ExpectCode("ConnectDll", rc, {PORT_SUCCESS, PORT_E_FAILURE});
    if (rc == PORT_SUCCESS) {
        r.driver = out;
        return;
    }
    if (out != sentinel) r.Fail("a failed ConnectDll wrote the driver out");
    // Looked at here because ProbeRecovery connects again, after which a leak at the end of the
    // run could no longer be laid on the failed call.
    const std::string leak = LeakReport();
    if (!leak.empty()) r.Fail("a failed ConnectDll left" + leak);
}

void OpenSettingsAction(Run& r) {
    const PortSettings s = Settings("COM3");
    // A marker value: a failed open must leave it in place, while a successful one must replace it
    // with 1, the first id of a new driver.
    uint32_t id = 0xDEADBEEF;
    const int32_t rc = r.driver->OpenWithSettings(&s, &id);
    r.ExpectCode("OpenWithSettings", rc, {PORT_SUCCESS, PORT_E_FAILURE});
    if (rc == PORT_SUCCESS) {
        if (id != 1) r.Fail("the first handle got id " + std::to_string(id));
        r.handle = id;
    } else if (id != 0xDEADBEEF) {
        r.Fail("a failed allocation stored a handle id");
    }
}

void RegistrySetup(Run& r) {
    // Written during setup, so the fault hits the reading of the configuration and not its
    // creation.
    WriteDeviceConfig(kDeviceKey, HANDSHAKE_NONE);
    r.Connect();
}

void OpenRegistryAction(Run& r) {
    uint32_t id = 0xDEADBEEF;
    const int32_t rc = r.driver->OpenDevice("Printer", &id);
    // The two failures treat the output differently: PORT_E_FAILURE leaves the marker untouched,
    // PORT_E_CONFIG stores 0.
    r.ExpectCode("OpenDevice", rc, {PORT_SUCCESS, PORT_E_FAILURE, PORT_E_CONFIG});
    if (rc == PORT_SUCCESS) {
        if (id != 1) r.Fail("the first handle got id " + std::to_string(id));
        r.handle = id;
    } else if (rc == PORT_E_FAILURE && id != 0xDEADBEEF) {
        r.Fail("a failed record allocation stored a handle id");
    } else if (rc == PORT_E_CONFIG && id != 0) {
        r.Fail("a failed configuration stored " + std::to_string(id));
    }
    // Checked after every outcome, success included, since an early return on an error path is
    // where a key is easily left open.
    if (sim::OpenRegKeys() != 0) r.Fail("OpenDevice left a registry key open");
}

void ConnectOpen(Run& r) {
    r.Connect();
    r.Open();
}

void ConnectOpenClaim(Run& r) {
    r.Connect();
    r.Open();
    r.Claim();
}

void WriteAction(Run& r) {
    const int32_t rc = r.driver->Write("0123456789abcdefghij", 20, 7, 0, r.handle);
    r.ExpectCode("Write", rc, {PORT_SUCCESS, PORT_E_FAILURE});
    // After a refused write this waits out the full 3000 ms, which gives a wrongly queued request
    // time to show itself in the reports.
    r.RunUntil([&] { return r.Finished(7); }, 3000);
    if (rc == PORT_SUCCESS) {
        r.ExpectOnlyFinal(7, OUTPUT_COMPLETE, 20);
    } else if (!r.ReportsOf(7).empty()) {
        r.Fail("a refused write was reported");
    }
}

void ClaimAction(Run& r) {
    const int32_t rc = r.driver->Claim(1000);
    // No other driver holds the port, so a claim time-out is not an acceptable answer, whatever
    // call failed.
    r.ExpectCode("Claim", rc, {PORT_SUCCESS, PORT_E_FAILURE, PORT_E_PORTFAIL});
    if (rc == PORT_SUCCESS) {
        if (!r.device->IsOpen()) r.Fail("a successful Claim left the port closed");
        // The served port's threads at work: input, line errors, polling passes.
        r.device->Send("hello", 5);
        r.device->InjectErrors(plat::CE_FRAME);
        // The fault is still armed, so in these 250 ms it can also strike the threads that serve
        // the port, after Claim has returned.
        plat::Sleep(250);
        return;
    }
    if (r.device->IsOpen()) r.Fail("a failed Claim left the port open");
    // PORT_E_NOTCLAIMED proves that the failed Claim took back its mark on the driver as well as
    // the port.
    r.ExpectCode("Release after a failed Claim", r.driver->Release(), {PORT_E_NOTCLAIMED});
}

void CtsSetup(Run& r) {
    r.Connect();
    r.Open(HANDSHAKE_CTS);
    r.Claim();
}

void CtsStallAction(Run& r) {
    static const std::string payload(200, 's');
    const int32_t rc = r.driver->Write(payload.data(), 200, 8, 0, r.handle);
    r.ExpectCode("Write", rc, {PORT_SUCCESS, PORT_E_FAILURE});
    // Lets the transmission get under way, so that CTS drops in the middle of the 200 bytes and
    // not before them.
    plat::Sleep(60);
    r.device->SetCts(false);
    plat::Sleep(800);
    r.device->SetCts(true);
    r.RunUntil([&] { return r.Finished(8); }, 5000);
    if (rc != PORT_SUCCESS) {
        if (!r.ReportsOf(8).empty()) r.Fail("a refused write was reported");
        return;
    }
    r.ExpectOnlyFinal(8, OUTPUT_COMPLETE, 200);
    for (const Event& e : r.ReportsOf(8)) {
        // A request is given up as blocked only in favour of another that may go; alone in the
        // queue it must sit out the stall and finish.
        if (e.code == OUTPUT_BLOCKED) r.Fail("OUTPUT_BLOCKED with nothing else queued");
    }
}

// A stall with a request behind it that may go: the stalled one is reported
// blocked and gets nothing more; the other goes out after it.
void CtsStallBlockedAction(Run& r) {
    static const std::string payload(200, 's');
    const int32_t stalled = r.driver->Write(payload.data(), 200, 8, 0, r.handle);
    // WRITE_NO_HANDSHAKE is what allows this request to go out while CTS is off, and so what makes
    // the stalled one give way.
    const int32_t behind = r.driver->Write("behind0123", 10, 9, WRITE_NO_HANDSHAKE, r.handle);
    r.ExpectCode("Write", stalled, {PORT_SUCCESS, PORT_E_FAILURE});
    r.ExpectCode("Write", behind, {PORT_SUCCESS, PORT_E_FAILURE});
    plat::Sleep(60);
    r.device->SetCts(false);
    plat::Sleep(800);
    r.device->SetCts(true);
    // If the second write was refused there is nothing to wait for, and the condition holds at the
    // first look.
    r.RunUntil([&] { return behind != PORT_SUCCESS || r.Finished(9); }, 5000);
    if (behind == PORT_SUCCESS) r.ExpectOnlyFinal(9, OUTPUT_COMPLETE, 10);
    // With either write refused, the stall had no pair of requests to decide between, so the count
    // of blocked reports would mean nothing.
    if (stalled != PORT_SUCCESS || behind != PORT_SUCCESS) return;
    int blocked = 0;
    for (const Event& e : r.ReportsOf(8)) {
        if (e.code == OUTPUT_BLOCKED) ++blocked;
    }
    // A failed apply of the flow-control settings leaves the request queued
    // behind the other, to go once its line allows, to its OUTPUT_COMPLETE;
    // otherwise it is blocked once, and the report sequence check sees that
    // nothing follows.
    if (blocked == 0) {
        r.RunUntil([&] { return r.Finished(8); }, 5000);
        r.ExpectOnlyFinal(8, OUTPUT_COMPLETE, 200);
    } else if (blocked != 1) {
        r.Fail("the stalled request was reported blocked " + std::to_string(blocked) + " times");
    }
}

void CancelAction(Run& r) {
    static const std::string payload(200, 'c');
    const int32_t rc = r.driver->Write(payload.data(), 200, 5, 0, r.handle);
    r.ExpectCode("Write", rc, {PORT_SUCCESS, PORT_E_FAILURE});
    plat::Sleep(30);
    const int32_t cleared = r.driver->Clear(CLEAR_CURRENT, 5, 0);
    // The expected code follows from the write: a refused request was never queued, so Clear must
    // not find it. PORT_E_FAILURE is not allowed, which means that cancelling has to work even
    // when the fault lands in it.
    r.ExpectCode("Clear", cleared,
                 {rc == PORT_SUCCESS ? PORT_SUCCESS : PORT_E_NOTFOUND});
    r.ExpectCode("Clear input", r.driver->Clear(CLEAR_INPUT, -1, 0),
                 {PORT_SUCCESS, PORT_E_FAILURE});
    r.RunUntil([&] { return r.Finished(5); }, 3000);
    if (rc != PORT_SUCCESS) return;
    const std::vector<Event> reports = r.ReportsOf(5);
    // ExpectOnlyFinal does not fit here, as the cut may fall anywhere in the transmission: any
    // count from 0 to 200 bytes is right, but there must be a single report.
    if (reports.size() != 1 || reports[0].code != OUTPUT_CANCELLED || reports[0].bytesSent > 200) {
        r.Fail("the cancelled request was not reported cancelled once");
    }
}

void DsrEchoSetup(Run& r) {
    r.Connect();
    r.Open(HANDSHAKE_DSR);
    r.Claim();
    // The device sends back what it receives, which supplies the reply that WRITE_WAIT_REPLY waits
    // for.
    r.device->SetEcho(true);
}

// A mode switch for the request, then the wait for the echoed reply.
void WaitReplyAction(Run& r) {
    const int32_t rc = r.driver->Write("0123456789", 10, 6, WRITE_WAIT_REPLY, r.handle);
    r.ExpectCode("Write", rc, {PORT_SUCCESS, PORT_E_FAILURE});
    r.RunUntil([&] { return r.Finished(6); }, 3000);
    if (rc == PORT_SUCCESS) r.ExpectOnlyFinal(6, OUTPUT_COMPLETE, 10);
}

// Mode switches and DTR/RTS from the host. A switch whose settings the port
// refused fails and leaves the mode unknown (-1); a change of the lines that
// the port refused fails and leaves the value as it was.
void PropertiesAction(Run& r) {
    struct Step {
        uint32_t property;
        int32_t value;
    };
    // The steps go on after a failed one, so a handshake switch is also tried from the unknown
    // mode that an earlier refusal left.
    const Step steps[] = {{PROP_HANDSHAKE, HANDSHAKE_CTS}, {PROP_LINE_CONTROL, 0},
                          {PROP_HANDSHAKE, HANDSHAKE_DSR}, {PROP_LINE_CONTROL, 1},
                          {PROP_HANDSHAKE, HANDSHAKE_NONE}};
    for (const Step& step : steps) {
        int32_t before = -5;
        r.ExpectCode("GetProperty", r.driver->GetProperty(step.property, &before, 0),
                     {PORT_SUCCESS});
        const int32_t rc = r.driver->SetProperty(step.property, step.value, 0);
        r.ExpectCode("SetProperty", rc, {PORT_SUCCESS, PORT_E_FAILURE});
        // Differs from the -1 of an unknown mode, so a GetProperty that stores nothing is not
        // mistaken for a failed switch.
        int32_t value = -5;
        r.ExpectCode("GetProperty", r.driver->GetProperty(step.property, &value, 0),
                     {PORT_SUCCESS});
        // For example, a refused PROP_LINE_CONTROL step to 0 from 1 must still read 1, while a
        // refused PROP_HANDSHAKE step must read -1 whatever the mode was.
        const int32_t failed = step.property == PROP_HANDSHAKE ? -1 : before;
        if (value != (rc == PORT_SUCCESS ? step.value : failed)) {
            r.Fail("property " + std::to_string(step.property) + " reads " +
                   std::to_string(value) + " after it was set to " + std::to_string(step.value));
        }
    }
}

void ClaimWithQueueSetup(Run& r) { r.ClaimWithQueue(); }

// The request in transmission is finished without a report; the queued ones
// are cancelled before the call returns.
void ExpectStopped(Run& r) {
    for (const Event& e : r.ReportsOf(1)) {
        if (IsFinal(e)) r.Fail("the request in transmission at the stop was reported");
    }
    // There is no waiting here: the cancellations must already be in the sink when Release or the
    // deletion returns. Zero bytes shows that the request never started.
    r.ExpectOnlyFinal(2, OUTPUT_CANCELLED, 0);
    r.ExpectOnlyFinal(3, OUTPUT_CANCELLED, 0);
    if (r.device->IsOpen()) r.Fail("the port stayed open");
}

void ReleaseAction(Run& r) {
    r.ExpectCode("Release", r.driver->Release(), {PORT_SUCCESS});
    ExpectStopped(r);
}

void DeleteAction(Run& r) {
    DeletePortDriver(r.driver);
    // Cleared together, since the handle id belonged to the deleted driver; ProbeRecovery then
    // builds a new driver and opens a new handle.
    r.driver = nullptr;
    r.handle = 0;
    ExpectStopped(r);
    if (sim::LiveThreads() != 0) r.Fail("threads outlived the deletion");
}

void RegisterAction(Run& r) {
    const int32_t registered = DllRegisterServer();
    // The standard HRESULT for access denied; the cast is needed because the value does not fit a
    // positive int32_t.
    constexpr int32_t kAccessDenied = static_cast<int32_t>(0x80070005u);
    constexpr int32_t kFileNotFound = static_cast<int32_t>(0x80070002u);
    if (registered != 0 && registered != kAccessDenied) {
        r.Fail("DllRegisterServer returned " + std::to_string(registered));
    }
    const int32_t unregistered = DllUnregisterServer();
    // Unregistering runs even after a failed registration and may then find no key to remove, so
    // file-not-found is accepted here but not above.
    if (unregistered != 0 && unregistered != kFileNotFound && unregistered != kAccessDenied) {
        r.Fail("DllUnregisterServer returned " + std::to_string(unregistered));
    }
    if (sim::OpenRegKeys() != 0) r.Fail("registration left a registry key open");
}

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores only.
const Scenario kScenarios[] = {
    {"Connect", NoSetup, ConnectAction},
    {"OpenWithSettings", [](Run& r) { r.Connect(); }, OpenSettingsAction},
    {"OpenDevice", RegistrySetup, OpenRegistryAction},
    {"Write", ConnectOpenClaim, WriteAction},
    {"Claim", ConnectOpen, ClaimAction},
    {"CtsStall", CtsSetup, CtsStallAction},
    {"CtsStallBlocked", CtsSetup, CtsStallBlockedAction},
    {"CancelCurrent", ConnectOpenClaim, CancelAction},
    {"WaitReplyDsr", DsrEchoSetup, WaitReplyAction},
    {"Properties", ConnectOpenClaim, PropertiesAction},
    {"Release", ClaimWithQueueSetup, ReleaseAction},
    {"DeleteClaimedWithQueue", ClaimWithQueueSetup, DeleteAction},
    {"Registration", NoSetup, RegisterAction},
};

// One run: true when the armed fault fired. Problems go into `faults`.
bool RunOnce(const Scenario& scenario, sim::Fault kind, uint64_t n,
             std::vector<std::string>* faults) {
    // Every run starts from a fresh kernel, so that run n repeats the calls of run n - 1 up to the
    // failing one.
    sim::Reset();
    FatalReports fatal;
    fatal.Install(kRunTimeLimitMs);
    bool fired = false;
    {
        sim::ThreadScope scope("sweep");
        Run r;
        r.device = sim::CreateDevice("COM3");
        scenario.setup(r);
        // Returning false also ends the sweep of this kind, as the caller takes it for a run whose
        // fault was not reached.
        if (!r.faults.empty()) {
            *faults = r.faults;
            return false;
        }
        sim::FailNth(kind, n);
        scenario.action(r);
        // Disarmed before the probe: otherwise an n beyond the action's last call could fire
        // during the recovery, and the sweep would count the probe's calls as the scenario's.
        sim::DisarmAll();
        fired = sim::FaultsFired() > 0;
        r.ProbeRecovery();
        DeletePortDriver(r.driver);
        r.driver = nullptr;
        // Set only after the deletion, because the deletion itself may still deliver cancellations
        // for queued writes.
        r.sink.gone = true;
        for (const auto& request : GroupOutputReports(r.sink)) {
            const std::string fault = ReportSequenceFault(request.second);
            if (!fault.empty()) r.Fail("request " + std::to_string(request.first) + ": " + fault);
        }
        if (r.sink.badDeliveries.load() != 0) r.Fail("a delivery outside 1 to 1024 bytes");
        // Taken once the driver is deleted, since what a living driver owns would be listed as
        // left behind.
        const std::string leak = LeakReport();
        if (!leak.empty()) r.Fail("left behind:" + leak);
        // The history is added only to a run that already failed, and last, so that it explains
        // the faults before it.
        if (!r.faults.empty()) r.faults.push_back(r.History());
        *faults = r.faults;
    }
    // Collected after the block has ended, so reports raised while the Run and the thread scope
    // are torn down are included.
    for (const std::string& report : fatal.Take()) faults->push_back("kernel report: " + report);
    return fired;
}

std::atomic<uint64_t> gTotalPoints{0};

class FaultSweep : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultSweep, EveryInjectionPointEndsCleanly) {
    const Scenario& scenario = GetParam();
    {
        // The scenario itself, with no fault, must be clean, or the sweep proves nothing.
        std::vector<std::string> faults;
        // Calls are numbered from 1, so 0 lets no call fail and the kind given does not matter.
        RunOnce(scenario, sim::Fault::Allocation, 0, &faults);
        for (const std::string& fault : faults) ADD_FAILURE() << "without a fault: " << fault;
        if (!faults.empty()) return;
    }
    uint64_t points = 0;
    int reported = 0;
    std::ostringstream perKind;
    // Relies on the fault kinds being numbered from 0 without gaps, with Count_ last; a kind added
    // before Count_ is swept without a change here.
    for (size_t k = 0; k < static_cast<size_t>(sim::Fault::Count_); ++k) {
        const auto kind = static_cast<sim::Fault>(k);
        uint64_t n = 1;
        // With three calls of a kind in the action, runs 1 to 3 fire and run 4 does not: the loop
        // leaves with n at 4 and n - 1 = 3 points are counted.
        for (; n <= kMaxInjectionsPerKind; ++n) {
            std::vector<std::string> faults;
            const bool fired = RunOnce(scenario, kind, n, &faults);
            for (const std::string& fault : faults) {
                if (reported < kMaxReportedRuns) {
                    ADD_FAILURE() << scenario.name << ", " << sim::FaultName(kind) << " #" << n
                                  << " failing: " << fault;
                }
                ++reported;
            }
            // Placed after the faults are reported, so problems of the last run, where nothing
            // fired, are shown too.
            if (!fired) break;
        }
        // Leaving by the loop condition puts n at 5001 and fails here; leaving by the break keeps
        // it within the limit.
        EXPECT_LE(n, kMaxInjectionsPerKind)
            << scenario.name << " reaches " << sim::FaultName(kind) << " without end";
        if (n > 1) perKind << " " << sim::FaultName(kind) << " " << (n - 1);
        points += n - 1;
    }
    gTotalPoints += points;
    std::printf("[ sweep    ] %s: %llu injection points:%s\n", scenario.name,
                static_cast<unsigned long long>(points), perKind.str().c_str());
    // Guards against an empty pass: a scenario that called none of the services would otherwise
    // look fully covered.
    EXPECT_GT(points, 0u) << "the scenario reached no injection point";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultSweep, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& p) {
                             return std::string(p.param.name);
                         });

class SweepTotal : public ::testing::Environment {
public:
    void TearDown() override {
        // Stays silent when no scenario was swept, as when a test filter left them all out.
        if (gTotalPoints > 0) {
            std::printf("[ sweep    ] injection points covered in all: %llu\n",
                        static_cast<unsigned long long>(gTotalPoints.load()));
        }
    }
};
// The variable exists only so that the environment is registered during static initialization,
// before the tests run. GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const kSweepTotal = ::testing::AddGlobalTestEnvironment(new SweepTotal);

}  // namespace
}  // namespace tarnwick_test
