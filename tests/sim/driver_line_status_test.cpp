// Per-handle line-status reports: a handle hears of a change only when its
// watched lines cross between ready and not ready, and the host may act on
// the driver from inside the report.
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/serial_port_driver.h"
#include "tests/sim/channel_fixture.h"

namespace tarnwick_test {
namespace {

using Report = std::pair<uint32_t, uint32_t>;  // (handle id, status)
constexpr uint32_t READY = STATUS_READY;
constexpr uint32_t NOT_READY = STATUS_NOT_READY;

// A device on COM3 with no mode of its own that adds DSR to every handle's
// watched lines ("Handshake" 2), with the settings Settings() opens with.
constexpr const char* kDsrDevice =
    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\Dsr]\n"
    "\"Port\"=\"COM3\"\n\"OutputBuf\"=dword:00001000\n\"Timeout\"=dword:000001f4\n"
    "\"PortFlag\"=dword:00000000\n\"Handshake\"=dword:00000002\n"
    "\"BaudRate\"=dword:00000006\n\"Parity\"=dword:00000000\n"
    "\"BitLength\"=dword:00000001\n\"Stop\"=dword:00000000\n";

class LineStatusTest : public SimTest {
protected:
    // Sets the lines, lets the monitor confirm them, and returns the reports
    // made since the last step, in the order they came.
    std::vector<Report> Step(bool cts, bool dsr) {
        device->SetCts(cts);
        device->SetDsr(dsr);
        RunFor(300);
        std::vector<Report> reports;
        const std::vector<Event> events = sink.Of(EventKind::LineStatus);
        for (size_t i = seen_; i < events.size(); ++i) {
            reports.push_back({events[i].handleId, events[i].code});
        }
        seen_ = events.size();
        return reports;
    }
    using Reports = std::vector<Report>;

    // Ends a case of a table, leaving nothing behind, and starts the next
    // afresh: a new kernel, no reports seen. The driver goes first, so no
    // report can run the hook while it is replaced.
    void Restart() {
        DeleteDriver();
        sink.hook = nullptr;
        EXPECT_EQ(sim::LiveThreads(), 0);
        EXPECT_EQ(sim::LiveAllocations(), 0);
        EXPECT_EQ(sim::LiveHandles(), 0);
        sim::Reset();
        sink.Clear();
        seen_ = 0;
    }

private:
    size_t seen_ = 0;
};

TEST_F(LineStatusTest, EachHandleHearsOnlyOfItsOwnLine) {
    const uint32_t cts = ConnectAndOpen(HANDSHAKE_CTS);
    const uint32_t dsr = Open(Settings("COM3", HANDSHAKE_DSR));
    Open(Settings("COM3", HANDSHAKE_NONE));  // watches nothing, never hears
    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
    EXPECT_EQ(Step(true, true), Reports{}) << "the claim's first reading is no change";
    EXPECT_EQ(Step(false, true), (Reports{{cts, NOT_READY}}));
    EXPECT_EQ(Step(false, false), (Reports{{dsr, NOT_READY}}));
    EXPECT_EQ(Step(true, false), (Reports{{cts, READY}}));
    EXPECT_EQ(Step(true, true), (Reports{{dsr, READY}}));
}

// The driver's mask adds DSR to every handle's watched lines, as a device
// whose "Handshake" value is 2 leaves it. Moving between two not-ready
// states is no crossing.
TEST_F(LineStatusTest, AMaskFromTheDriverWidensWhatAHandleWatches) {
    const uint32_t cts = ConnectAndOpen(HANDSHAKE_CTS);
    const uint32_t none = Open(Settings("COM3", HANDSHAKE_NONE));
    static_cast<tarnwick::SerialPortDriver*>(driver)->handshakeMask = LINE_DSR_OFF;
    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
    EXPECT_EQ(Step(false, true), (Reports{{cts, NOT_READY}}));
    EXPECT_EQ(Step(false, false), (Reports{{none, NOT_READY}}));
    EXPECT_EQ(Step(true, false), Reports{});
    EXPECT_EQ(Step(true, true), (Reports{{none, READY}, {cts, READY}}));
}

TEST_F(LineStatusTest, ALineAlreadyOffAtTheClaimIsReportedOnceItComesOn) {
    const uint32_t cts = ConnectAndOpen(HANDSHAKE_CTS);
    device->SetCts(false);
    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
    EXPECT_EQ(Step(false, true), Reports{});
    EXPECT_EQ(Step(true, true), (Reports{{cts, READY}}));
    EXPECT_EQ(Step(false, true), (Reports{{cts, NOT_READY}}));
}

// The host closes the reported handle and opens another inside the report;
// the new record may well reuse the old one's memory. The walk goes on from
// the head, so the older handle is still told; the new one starts from the
// lines as they were when it opened.
TEST_F(LineStatusTest, ClosingTheReportedHandleLeavesNoOtherUntold) {
    const uint32_t older = ConnectAndOpen(HANDSHAKE_CTS);
    const uint32_t newer = Open(Settings("COM3", HANDSHAKE_CTS));
    uint32_t replacement = 0;
    sink.hook = [&](const Event& e) {
        if (e.kind != EventKind::LineStatus || e.handleId != newer) return;
        EXPECT_EQ(driver->Close(newer), PORT_SUCCESS);
        const PortSettings settings = Settings("COM3", HANDSHAKE_DSR);
        EXPECT_EQ(driver->OpenWithSettings(&settings, &replacement), PORT_SUCCESS);
    };
    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
    EXPECT_EQ(Step(false, true), (Reports{{newer, NOT_READY}, {older, NOT_READY}}));
    sink.hook = nullptr;
    EXPECT_EQ(Step(true, true), (Reports{{older, READY}}));
    EXPECT_EQ(Step(true, false), (Reports{{replacement, NOT_READY}}));
}

// No lock of the library is held during the report: the host may open,
// write and use properties from there.
TEST_F(LineStatusTest, TheHostMayUseTheDriverFromInsideAReport) {
    const uint32_t cts = ConnectAndOpen(HANDSHAKE_CTS);
    uint32_t opened = 0;
    int32_t readiness = -2;
    sink.hook = [&](const Event& e) {
        if (e.kind != EventKind::LineStatus || e.code != NOT_READY) return;
        const PortSettings settings = Settings("COM3", HANDSHAKE_CTS);
        EXPECT_EQ(driver->OpenWithSettings(&settings, &opened), PORT_SUCCESS);
        EXPECT_EQ(driver->GetProperty(PROP_LINE_STATUS, &readiness, e.handleId), PORT_SUCCESS);
        EXPECT_EQ(driver->SetProperty(PROP_LINE_CONTROL, 1, 0), PORT_SUCCESS);
        EXPECT_EQ(driver->Write("ok", 2, 9, WRITE_NO_HANDSHAKE, e.handleId), PORT_SUCCESS);
    };
    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
    EXPECT_EQ(Step(false, true), (Reports{{cts, NOT_READY}})) << "a handle opened meanwhile is not visited";
    sink.hook = nullptr;
    EXPECT_EQ(readiness, STATUS_NOT_READY);
    EXPECT_TRUE(RunUntil([&] { return device->OutputText() == "ok"; }));
    EXPECT_EQ(Step(true, true), (Reports{{opened, READY}, {cts, READY}}));
}

// The same from another host thread, which the report waits for. Calls from
// the monitor's own thread cannot show a lock held across the report, as
// every lock is re-entrant; this thread would wait for it.
TEST_F(LineStatusTest, AnotherHostThreadIsNotHeldUpByAReport) {
    const uint32_t cts = ConnectAndOpen(HANDSHAKE_CTS);
    std::unique_ptr<HostThread> other;
    std::vector<int32_t> results;
    bool finishedInside = false;
    std::atomic<bool> reportEnded{false};
    sink.hook = [&](const Event& e) {
        if (e.kind != EventKind::LineStatus || other) return;
        other = std::make_unique<HostThread>([&] {
            uint32_t opened = 0;
            int32_t readiness = -2;
            int32_t mode = -2;
            const PortSettings settings = Settings("COM3", HANDSHAKE_NONE);
            results.push_back(driver->OpenWithSettings(&settings, &opened));
            results.push_back(driver->Write("ok", 2, 9, 0, opened));
            results.push_back(driver->GetProperty(PROP_LINE_STATUS, &readiness, cts));
            results.push_back(readiness);
            results.push_back(driver->GetProperty(PROP_HANDSHAKE, &mode, 0));
            results.push_back(mode);
            results.push_back(driver->Clear(CLEAR_INPUT, -1, 0));
        }, "other host");
        for (uint32_t waited = 0; waited < 1000 && !other->Done(); ++waited) plat::Sleep(1);
        finishedInside = other->Done();
        reportEnded = true;
    };
    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
    EXPECT_EQ(Step(false, true), (Reports{{cts, NOT_READY}}));
    EXPECT_TRUE(RunUntil([&] { return reportEnded.load(); }, 2000));
    EXPECT_TRUE(RunUntil([&] { return device->OutputText() == "ok"; }));
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);  // the monitor has left the report
    sink.hook = nullptr;
    ASSERT_TRUE(other);
    other->Join();
    EXPECT_TRUE(finishedInside) << "the other thread waited for the report to end";
    EXPECT_EQ(results, (std::vector<int32_t>{PORT_SUCCESS, PORT_SUCCESS, PORT_SUCCESS,
                                             STATUS_NOT_READY, PORT_SUCCESS, HANDSHAKE_NONE,
                                             PORT_SUCCESS}));
}

// A device opened from inside a report adds its lines to every handle's
// watched lines at once, for the rest of that walk as well: the older handle
// must not later hear "ready" without having heard "not ready".
TEST_F(LineStatusTest, LinesAddedInsideAReportCountForTheRestOfTheWalk) {
    ASSERT_TRUE(sim::ImportReg(kDsrDevice));
    const uint32_t none = ConnectAndOpen(HANDSHAKE_NONE);
    const uint32_t cts = Open(Settings("COM3", HANDSHAKE_CTS));
    uint32_t opened = 0;
    sink.hook = [&](const Event& e) {
        if (e.kind == EventKind::LineStatus && e.handleId == cts && !opened) {
            EXPECT_EQ(driver->OpenDevice("Dsr", &opened), PORT_SUCCESS);
        }
    };
    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
    EXPECT_EQ(Step(false, false), (Reports{{cts, NOT_READY}, {none, NOT_READY}}));
    sink.hook = nullptr;
    EXPECT_EQ(Step(true, true), (Reports{{opened, READY}, {cts, READY}, {none, READY}}));
}

// Each handle's reports alternate, and one told "not ready" is told "ready"
// once its lines are on again, across a release and a claim too; a handle
// never told anything takes the lines as each claim finds them silently.
TEST_F(LineStatusTest, ReportsKeepTheirPairing) {
    enum Action { LINES, CLAIM, RELEASE, FAIL_NEXT_MODEM_READING };
    struct Move {
        Action action;
        bool cts, dsr;  // the lines, set before the action
        Reports expected;  // in the 300 ms after it
    };
    struct Case {
        const char* what;
        std::vector<uint32_t> modes;  // handle ids 1, 2, ... in this order
        uint32_t openDsrDeviceInReportTo;  // a handle id, or 0
        std::vector<Move> moves;
    };
    const bool on = true, off = false;
    const Case cases[] = {
        {"a line back on while released is told at the next claim", {HANDSHAKE_CTS}, 0,
         {{CLAIM, on, on, {}},
          {LINES, off, on, {{1, NOT_READY}}},
          {RELEASE, off, on, {}},
          {LINES, on, on, {}},
          {CLAIM, on, on, {{1, READY}}},
          {LINES, off, on, {{1, NOT_READY}}}}},
        {"a line gone off while released is told at the next claim", {HANDSHAKE_CTS}, 0,
         {{CLAIM, on, on, {}},
          {LINES, off, on, {{1, NOT_READY}}},
          {LINES, on, on, {{1, READY}}},
          {RELEASE, on, on, {}},
          {CLAIM, off, on, {{1, NOT_READY}}},
          {LINES, on, on, {{1, READY}}}}},
        {"a handle never told is silent at every claim", {HANDSHAKE_CTS}, 0,
         {{CLAIM, off, on, {}},
          {RELEASE, off, on, {}},
          {CLAIM, off, on, {}},
          {LINES, on, on, {{1, READY}}}}},
        // The newest handle watches nothing until the device opened inside
        // the older one's report adds DSR, which is off: it is told at once.
        {"lines added inside a report reach handles the walk had passed",
         {HANDSHAKE_CTS, HANDSHAKE_NONE}, 1,
         {{CLAIM, on, on, {}},
          {LINES, off, off, {{1, NOT_READY}, {2, NOT_READY}}},
          {LINES, on, on, {{3, READY}, {2, READY}, {1, READY}}}}},
        {"a failed first reading is no starting point", {HANDSHAKE_CTS}, 0,
         {{FAIL_NEXT_MODEM_READING, on, on, {}},
          {CLAIM, on, on, {}},
          {LINES, off, on, {{1, NOT_READY}}},
          {LINES, on, on, {{1, READY}}}}},
        {"after a failed first reading a told handle is told at the next", {HANDSHAKE_CTS}, 0,
         {{CLAIM, on, on, {}},
          {LINES, off, on, {{1, NOT_READY}}},
          {RELEASE, off, on, {}},
          {FAIL_NEXT_MODEM_READING, on, on, {}},
          {CLAIM, on, on, {{1, READY}}}}},
    };
    uint32_t opened = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Restart();
        ASSERT_TRUE(sim::ImportReg(kDsrDevice));
        device = sim::CreateDevice("COM3");
        Connect();
        for (uint32_t mode : c.modes) Open(Settings("COM3", mode));
        opened = 0;
        sink.hook = [&](const Event& e) {
            if (e.kind != EventKind::LineStatus) return;
            if (e.handleId == c.openDsrDeviceInReportTo && !opened) {
                EXPECT_EQ(driver->OpenDevice("Dsr", &opened), PORT_SUCCESS);
            }
            // Inside every report, the one made for a claim too, the port
            // is claimed and the handle reads as it is told.
            int32_t readiness = -2;
            EXPECT_EQ(driver->GetProperty(PROP_LINE_STATUS, &readiness, e.handleId), PORT_SUCCESS);
            EXPECT_EQ(readiness, static_cast<int32_t>(e.code));
            EXPECT_EQ(driver->SetProperty(PROP_LINE_CONTROL, 1, 0), PORT_SUCCESS);
        };
        for (size_t i = 0; i < c.moves.size(); ++i) {
            SCOPED_TRACE("move " + std::to_string(i));
            const Move& step = c.moves[i];
            device->SetCts(step.cts);
            device->SetDsr(step.dsr);
            const size_t reportsBefore = sink.Count(EventKind::LineStatus);
            uint64_t claimedAt = 0;  // when Claim returned, in a CLAIM move
            switch (step.action) {
                case CLAIM:
                    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
                    claimedAt = sim::NowMicros();
                    break;
                case RELEASE: ASSERT_EQ(driver->Release(), PORT_SUCCESS); break;
                case FAIL_NEXT_MODEM_READING:
                    device->FailNth(sim::Fault::GetCommModemStatus, 1);
                    break;
                case LINES: break;
            }
            EXPECT_EQ(Step(step.cts, step.dsr), step.expected);
            const std::vector<Event> reports = sink.Of(EventKind::LineStatus);
            for (size_t k = reportsBefore; k < reports.size(); ++k) {
                EXPECT_GT(reports[k].micros, claimedAt) << "a claim's report after Claim returned";
            }
        }
    }
    Restart();
}

// The line monitor alone sees the lines come back, so a handshake write
// made inside its report must not wait for them there: it is queued at
// once and the port thread holds it until its line is on. The monitor goes
// on reporting, and a release from another thread does not wait for it.
TEST_F(LineStatusTest, AWriteFromInsideAReportIsQueuedAtOnce) {
    struct Case {
        const char* what;
        bool ctsBack;  // 100 ms after the report; else the host releases then
    };
    const Case cases[] = {{"CTS back", true}, {"released while CTS is off", false}};
    uint32_t id = 0;
    std::atomic<int32_t> result{-1};
    std::atomic<uint64_t> writeMicros{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Restart();
        id = ConnectAndOpen(HANDSHAKE_CTS, 9600, 30000);
        result = -1;
        writeMicros = ~uint64_t{0};
        sink.hook = [&](const Event& e) {
            if (e.kind != EventKind::LineStatus || e.code != NOT_READY) return;
            const uint64_t before = sim::NowMicros();
            result = driver->Write("hello", 5, 7, 0, id);
            writeMicros = sim::NowMicros() - before;
        };
        ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
        device->SetCts(false);
        ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::LineStatus) == 1; }));
        RunFor(100);
        if (c.ctsBack) {
            const uint64_t backAt = sim::NowMicros();
            device->SetCts(true);
            EXPECT_TRUE(RunUntil([&] { return device->OutputText() == "hello"; }, 2000));
            RunFor(100);
            const std::vector<Event> outcomes = sink.Of(EventKind::Output);
            EXPECT_TRUE(outcomes.size() == 1 && outcomes[0].code == OUTPUT_COMPLETE);
            const std::vector<Event> status = sink.Of(EventKind::LineStatus);
            EXPECT_TRUE(status.size() == 2 && status[1].code == READY &&
                        status[1].micros - backAt <= 100000u)
                << "the next poll reports";
        } else {
            const uint64_t releasedAt = sim::NowMicros();
            EXPECT_EQ(driver->Release(), PORT_SUCCESS);
            EXPECT_LE(sim::NowMicros() - releasedAt, 200000u);
            const std::vector<Event> outcomes = sink.Of(EventKind::Output);
            EXPECT_TRUE(outcomes.size() == 1 && outcomes[0].code == OUTPUT_CANCELLED);
            EXPECT_EQ(device->OutputText(), "");
        }
        EXPECT_EQ(result.load(), PORT_SUCCESS);
        EXPECT_EQ(writeMicros.load(), 0u);
    }
    Restart();
}

// A reading of the lines that fails says nothing of them: wherever it falls
// in the 50 ms that confirm a line gone off, the other line is not taken for
// off. Each case fails the n-th reading from the poll that sees CTS go off,
// so that one case fails the last reading of the confirmation.
TEST_F(LineStatusTest, AFailedReadingDuringAConfirmationTakesNoLineOff) {
    for (uint64_t n = 1; n <= 60; ++n) {
        SCOPED_TRACE("failed reading " + std::to_string(n));
        Restart();
        device = sim::CreateDevice("COM3");
        const uint32_t cts = ConnectAndOpen(HANDSHAKE_CTS);
        const uint32_t dsr = Open(Settings("COM3", HANDSHAKE_DSR));
        ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
        ASSERT_EQ(Step(true, true), Reports{});
        device->FailNth(sim::Fault::GetCommModemStatus, n);
        EXPECT_EQ(Step(false, true), (Reports{{cts, NOT_READY}}));
        EXPECT_EQ(Step(false, true), Reports{}) << "handle " << dsr << " was told of a line that stayed on";
    }
    Restart();
}

// A port whose modem lines cannot be read (GetCommModemStatus fails, while
// the rest of the port works): the lines count as off. Once one port
// time-out (500 ms) of readings has failed, that is the claim's starting
// point, and a handle told STATUS_READY in an earlier claim hears that it is
// not ready any more, as PROP_LINE_STATUS and Write already treat it; a
// handle never told anything starts from it silently. Readings that fail for
// less than the time-out are outlasted by the first that succeeds.
TEST_F(LineStatusTest, LinesThatCannotBeReadAtAllAreToldToAHandleToldReady) {
    constexpr uint64_t kForever = ~uint64_t{0};
    const struct {
        const char* what;
        uint64_t failForMicros;  // from the claim
        Reports expected;  // in the 600 ms after the claim
        uint32_t readiness;  // of both handles then
    } cases[] = {
        {"every reading fails", kForever, {{1, NOT_READY}}, NOT_READY},
        {"readings fail for 250 ms", 250000, {}, READY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Restart();
        device = sim::CreateDevice("COM3");
        const uint32_t cts = ConnectAndOpen(HANDSHAKE_CTS);
        ASSERT_EQ(cts, 1u);
        ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
        ASSERT_EQ(Step(false, true), (Reports{{cts, NOT_READY}}));
        ASSERT_EQ(Step(true, true), (Reports{{cts, READY}}));
        ASSERT_EQ(driver->Release(), PORT_SUCCESS);
        const uint32_t fresh = Open(Settings("COM3", HANDSHAKE_DSR));
        // One failure kept armed while the readings are to fail. The
        // receiver gives its lock back at least every read (50 ms), more
        // often than the monitor reads the lines.
        const uint64_t failUntil =
            c.failForMicros == kForever ? kForever : sim::NowMicros() + c.failForMicros;
        device->FailNth(sim::Fault::GetCommModemStatus, 1);
        sim::SetLeaveHook([&](const char*, bool) {
            if (sim::NowMicros() < failUntil) device->FailNth(sim::Fault::GetCommModemStatus, 1);
        });
        ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
        const uint64_t claimedAt = sim::NowMicros();
        EXPECT_EQ(Step(true, true), Reports{}) << "before one port time-out of failed readings";
        Reports reports = Step(true, true);
        sim::SetLeaveHook(nullptr);
        EXPECT_EQ(reports, c.expected);
        for (const Event& e : sink.Of(EventKind::LineStatus)) {
            if (e.micros < claimedAt) continue;
            EXPECT_LE(e.micros - claimedAt, (500u + 100u + 10u) * 1000u) << "the time-out and one poll";
        }
        for (uint32_t id : {cts, fresh}) {
            int32_t readiness = -2;
            EXPECT_EQ(driver->GetProperty(PROP_LINE_STATUS, &readiness, id), PORT_SUCCESS);
            EXPECT_EQ(readiness, static_cast<int32_t>(c.readiness)) << "handle " << id;
        }
    }
    Restart();
}

}  // namespace
}  // namespace tarnwick_test
