// An adapter unplugged while the port is claimed: what the host is told, how
// the output ends, what it costs while the device is gone, and the way back
// once it is plugged in again. The stale handle never answers again: only a
// Release and a new Claim bring the port back.
#include <memory>

#include "platform/sim/removal.h"
#include "tests/sim/channel_fixture.h"

namespace tarnwick_test {
namespace {

constexpr uint32_t kTimeoutMs = 500;

// A claimed COM3 at 9600 baud with a handle without handshake and one under
// CTS; the claim has settled (the handles told how the lines stand).
class Removal : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        plain = ConnectAndOpen(HANDSHAKE_NONE, 9600, kTimeoutMs);
        cts = Open(Settings("COM3", HANDSHAKE_CTS, 9600, kTimeoutMs));
        ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
        RunFor(300);
        sink.Clear();
    }

    void Unplug() {
        sim::Unplug(device);
        unpluggedAt = sim::NowMicros();
    }
    // Milliseconds since the unplug.
    uint64_t Since(uint64_t micros) const { return (micros - unpluggedAt) / 1000; }

    uint32_t plain = 0;
    uint32_t cts = 0;
    uint64_t unpluggedAt = 0;
};

TEST_F(Removal, HandlesWatchingALineAreToldNotReadyAndTheLinesReadAsOff) {
    Unplug();
    RunFor(2000);
    const std::vector<Event> told = sink.Of(EventKind::LineStatus, cts);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].code, uint32_t{STATUS_NOT_READY});
    EXPECT_LE(Since(told[0].micros), 100u + 50u + 10u) << "one poll and the confirmation";
    EXPECT_TRUE(sink.Of(EventKind::LineStatus, plain).empty());
    int32_t status = 0;
    ASSERT_EQ(driver->GetProperty(PROP_LINE_STATUS, &status, cts), PORT_SUCCESS);
    EXPECT_EQ(status, LINE_CTS_OFF | LINE_DSR_OFF);
}

// A claim whose first reading of the lines failed has no starting point
// until a reading succeeds; a removal before that makes the lines it leaves
// (both off) final. A handle an earlier claim told "ready" is told so, and one
// never told anything starts from them silently.
TEST_F(Removal, AFailedFirstReadingThenARemovalStillTellsTheHandles) {
    device->SetCts(false);
    RunFor(300);
    device->SetCts(true);
    RunFor(300);
    ASSERT_EQ(sink.Codes(EventKind::LineStatus, cts),
              (std::vector<uint32_t>{STATUS_NOT_READY, STATUS_READY}));
    ASSERT_EQ(driver->Release(), PORT_SUCCESS);
    const uint32_t fresh = Open(Settings("COM3", HANDSHAKE_DSR, 9600, kTimeoutMs));
    sink.Clear();

    device->FailNth(sim::Fault::GetCommModemStatus, 1);
    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
    Unplug();
    RunFor(2000);
    const std::vector<Event> told = sink.Of(EventKind::LineStatus, cts);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].code, uint32_t{STATUS_NOT_READY});
    EXPECT_LE(Since(told[0].micros), 100u + 50u + 10u) << "one poll and the confirmation";
    EXPECT_TRUE(sink.Of(EventKind::LineStatus, fresh).empty());
    EXPECT_TRUE(sink.Of(EventKind::LineStatus, plain).empty());
    for (uint32_t id : {cts, fresh}) {
        int32_t status = 0;
        ASSERT_EQ(driver->GetProperty(PROP_LINE_STATUS, &status, id), PORT_SUCCESS);
        EXPECT_EQ(status, STATUS_NOT_READY);
    }
}

// The monitor's failing look at the line errors is news once per time the
// port stops answering.
TEST_F(Removal, APortThatStopsAnsweringIsReportedOnceAsALineErrorUntilItHasAnsweredAgain) {
    device->FailNth(sim::Fault::ClearCommError, 1);
    RunFor(500);
    EXPECT_EQ(sink.Count(EventKind::CommError), 1u) << "a single failed look";
    device->FailNth(sim::Fault::ClearCommError, 1);
    RunFor(500);
    EXPECT_EQ(sink.Count(EventKind::CommError), 2u) << "failed again after answering";

    sink.Clear();
    // Between two polls: at a poll's own instant the unplug may come just
    // after its look at the errors, and the lines' confirmation delays the next.
    RunFor(30);
    Unplug();
    RunFor(3000);
    const std::vector<Event> errors = sink.Of(EventKind::CommError);
    ASSERT_EQ(errors.size(), 1u) << "reported at every poll while gone";
    EXPECT_EQ(errors[0].code, uint32_t{COMM_ERROR_LINE});
    EXPECT_LE(Since(errors[0].micros), 100u);
}

// Kernel time goes on while the device is gone; what the library's threads
// do meanwhile is counted in wake-ups, which the clock sees.
TEST_F(Removal, NothingSpinsWhileTheDeviceIsGone) {
    struct Case {
        const char* what;
        uint32_t handle;  // 0: nothing written
    };
    for (const Case& c : {Case{"idle", 0}, Case{"plain write", plain}, Case{"cts write", cts}}) {
        SCOPED_TRACE(c.what);
        sim::PlugIn(device);
        ASSERT_EQ(driver->Release(), PORT_SUCCESS);
        ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
        RunFor(300);
        if (c.handle) {
            const std::string text(4000, 'x');
            ASSERT_EQ(driver->Write(text.data(), 4000, 1, 0, c.handle), PORT_SUCCESS);
            ASSERT_EQ(driver->Write(text.data(), 10, 2, 0, c.handle), PORT_SUCCESS);
        }
        RunFor(100);
        Unplug();
        RunFor(1000);  // the first moments of the removal are not the steady state
        const uint64_t before = sim::Wakeups();
        RunFor(1000);
        // The receiver's retry every 20 ms (its pause and the one after the
        // refused read) and the monitor's poll: 110, and the test's own sleep.
        EXPECT_LE(sim::Wakeups() - before, 120u);
    }
}

// The receiver retries its refused read every 20 ms; between two tries no
// read is outstanding, so nothing keeps a switch from the port at any point
// of that cycle. A host's switch on the dead port, and the kicks and switches
// of the writes that end there, fail at once rather than wait for the retry.
TEST_F(Removal, AModeSwitchOnTheGonePortFailsAtOnceAtAnyPointOfTheReceiversRetry) {
    // From a known mode other than none, so that every switch to none acts
    // (and, refused, leaves the mode unknown for the next).
    ASSERT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_CTS, 0), PORT_SUCCESS);
    Unplug();
    RunFor(500);
    for (uint32_t offset = 0; offset < 20; ++offset) {
        SCOPED_TRACE(offset);
        RunFor(1);
        const uint64_t start = sim::NowMicros();
        EXPECT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_NONE, 0), PORT_E_FAILURE);
        EXPECT_EQ(sim::NowMicros() - start, 0u) << "waited for the port";
    }
}

struct OutputCase {
    const char* what;
    bool ctsFirst;       // the long write is on the CTS handle
    bool plainQueued;    // a write of the plain handle waits behind it
    uint32_t ctsQueued;  // and this many of the CTS handle
    bool modeUnknown;    // a switch the port refused left its mode unknown first
    // The reports expected, in order: user value and result; those of the
    // queued CTS writes, each cancelled, follow.
    std::vector<std::pair<int32_t, uint32_t>> reports;
};

class RemovalOutput : public Removal, public ::testing::WithParamInterface<OutputCase> {};

// Once every write has been refused outright for a whole port time-out, the
// write under way ends, cancelled with what it had sent, and each queued
// write then ends in turn at its first refused write, within 20 ms of the
// one before, with or without a mode (a dead port has nothing to settle,
// and its refused switch waits for no read): every accepted write has its final report about one port
// time-out after the unplug, and at most 20 ms more for each write queued.
TEST_P(RemovalOutput, EveryAcceptedWriteGetsItsFinalReportWithinAPortTimeOut) {
    const OutputCase& c = GetParam();
    if (c.modeUnknown) {
        ASSERT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_CTS, 0), PORT_SUCCESS);
        device->FailNth(sim::Fault::SetCommState, 1);
        ASSERT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_NONE, 0), PORT_E_FAILURE);
        int32_t mode = 0;
        ASSERT_EQ(driver->GetProperty(PROP_HANDSHAKE, &mode, 0), PORT_SUCCESS);
        ASSERT_EQ(mode, -1) << "the mode is unknown";
    }
    const std::string text(2000, 'x');  // about 2 s on the line
    ASSERT_EQ(driver->Write(text.data(), 2000, 1, 0, c.ctsFirst ? cts : plain), PORT_SUCCESS);
    RunFor(300);  // under way, past the switch to its mode
    if (c.plainQueued) {
        ASSERT_EQ(driver->Write("plain", 5, 2, 0, plain), PORT_SUCCESS);
    }
    std::vector<std::pair<int32_t, uint32_t>> expected = c.reports;
    for (int32_t i = 0; i < int32_t(c.ctsQueued); ++i) {
        ASSERT_EQ(driver->Write("cts", 3, 3 + i, 0, cts), PORT_SUCCESS);
        expected.emplace_back(3 + i, OUTPUT_CANCELLED);
    }
    const size_t sentBefore = device->Output().size();
    Unplug();
    RunFor(4000);

    const std::vector<Event> reports = sink.Of(EventKind::Output);
    ASSERT_EQ(reports.size(), expected.size());
    for (size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i].userValue, expected[i].first);
        EXPECT_EQ(reports[i].code, expected[i].second);
        EXPECT_GE(Since(reports[i].micros), kTimeoutMs - 10);
        const bool first = reports[i].userValue == 1;
        if (first) {
            EXPECT_LE(Since(reports[i].micros), kTimeoutMs + 200);
        } else {
            // Its own refused write; a switch the dead port refuses costs
            // nothing, with a mode or without.
            EXPECT_LE(reports[i].micros - reports[i - 1].micros, 20 * 1000u) << "after the one before";
        }
        EXPECT_EQ(reports[i].bytesSent, first ? sentBefore : 0u);
    }
    // The handle stays dead: new writes are refused or end the same way.
    sink.Clear();
    ASSERT_EQ(driver->Write("late", 4, 9, 0, plain), PORT_SUCCESS);
    RunFor(100);
    ASSERT_EQ(sink.Count(EventKind::Output), 1u);
    EXPECT_EQ(sink.Of(EventKind::Output)[0].code, uint32_t{OUTPUT_CANCELLED});
    EXPECT_EQ(driver->Write("late", 4, 9, 0, cts), PORT_E_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(
    Channel, RemovalOutput,
    ::testing::Values(
        OutputCase{"PlainUnderWayWithBothQueued", false, true, 1, false,
                   {{1, OUTPUT_CANCELLED}, {2, OUTPUT_CANCELLED}}},
        // In a mode nobody knows, a write without handshake that cannot go is
        // reported like one held by its line: its blocked report is its last.
        OutputCase{"PlainUnderWayInAnUnknownModeWithPlainQueued", false, true, 0, true,
                   {{1, OUTPUT_BLOCKED}, {2, OUTPUT_CANCELLED}}},
        OutputCase{"CtsUnderWayAlone", true, false, 0, false, {{1, OUTPUT_TIMEOUT}, {1, OUTPUT_CANCELLED}}},
        OutputCase{"CtsUnderWayWithPlainQueued", true, true, 0, false,
                   {{1, OUTPUT_BLOCKED}, {2, OUTPUT_CANCELLED}}},
        OutputCase{"CtsUnderWayWithManyCtsQueued", true, false, 20, false,
                   {{1, OUTPUT_TIMEOUT}, {1, OUTPUT_CANCELLED}}}),
    [](const ::testing::TestParamInfo<OutputCase>& param) { return std::string(param.param.what); });

// Releasing or deleting a driver whose adapter is gone waits for the write
// under way only until its writes have been refused for a port time-out,
// not for the 5 s after which a stopping write that is held is given up.
TEST_F(Removal, ReleaseAndDeletionReturnWithinTheirBounds) {
    struct Case {
        const char* what;
        bool writing;
        bool deleteDriver;
        uint32_t boundMs;
    };
    // Unplugged 200 ms before the stop.
    const uint32_t writing = kTimeoutMs - 200 + 60;
    for (const Case& c : {Case{"release idle", false, false, 60}, Case{"release writing", true, false, writing},
                          Case{"delete idle", false, true, 60}, Case{"delete writing", true, true, writing}}) {
        SCOPED_TRACE(c.what);
        sim::PlugIn(device);
        if (!driver) {
            Connect();
            plain = Open(Settings("COM3", HANDSHAKE_NONE, 9600, kTimeoutMs));
        } else {
            driver->Release();
        }
        ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
        RunFor(300);
        const std::string text(4000, 'x');
        if (c.writing) {
            ASSERT_EQ(driver->Write(text.data(), 4000, 1, 0, plain), PORT_SUCCESS);
        }
        RunFor(100);
        Unplug();
        RunFor(200);
        const uint64_t start = sim::NowMicros();
        if (c.deleteDriver) {
            DeleteDriver();
        } else {
            EXPECT_EQ(driver->Release(), PORT_SUCCESS);
        }
        EXPECT_LE((sim::NowMicros() - start) / 1000, c.boundMs);
        EXPECT_EQ(sim::LiveThreads(), 0);
    }
}

// Writes refused on a port that then answers again: the refusals of a
// request that ended otherwise count for nothing afterwards, and a request
// taken as the port looked gone still goes out under its own flow control.
struct RefusalEnd {
    const char* what;
    bool cancelled;   // the refused write is cleared 3 ms after its refusal; else refused until gone
    bool ctsDropped;  // CTS goes off once the CTS request is queued, a plain write behind it
};

class RefusedThenAnswering : public Removal, public ::testing::WithParamInterface<RefusalEnd> {
protected:
    // Every write for ms refused outright, as by a port that does not answer:
    // armed anew every millisecond, so at least once between two retries.
    void RefuseWritesFor(uint32_t ms) {
        for (uint32_t i = 0; i < ms; ++i) {
            device->FailNth(sim::Fault::WriteFile, 1);
            RunFor(1);
        }
        device->FailNth(sim::Fault::WriteFile, 0);
    }
};

TEST_P(RefusedThenAnswering, TheNextHandshakeRequestStillGoesOutUnderItsFlowControl) {
    const RefusalEnd& c = GetParam();
    // Armed before the write: the port thread may write at once.
    device->FailNth(sim::Fault::WriteFile, 1);
    ASSERT_EQ(driver->Write("abc", 3, 1, 0, plain), PORT_SUCCESS);
    if (c.cancelled) {
        RunFor(3);
        ASSERT_EQ(driver->Clear(CLEAR_CURRENT, 1, plain), PORT_SUCCESS);
    } else {
        RefuseWritesFor(kTimeoutMs + 100);
    }
    RunFor(kTimeoutMs + 100);
    ASSERT_EQ(sink.Count(EventKind::Output), 1u);
    EXPECT_EQ(sink.Of(EventKind::Output)[0].code, uint32_t{OUTPUT_CANCELLED});
    EXPECT_EQ(device->OutputText(), "");
    sink.Clear();

    ASSERT_EQ(driver->Write("held", 4, 2, 0, cts), PORT_SUCCESS);
    if (c.ctsDropped) {
        device->SetCts(false);
        ASSERT_EQ(driver->Write("plain", 5, 3, 0, plain), PORT_SUCCESS);
        ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) >= 1; }, 2000));
        const Event first = sink.Of(EventKind::Output)[0];
        EXPECT_EQ(first.userValue, 2);
        EXPECT_EQ(first.code, uint32_t{OUTPUT_BLOCKED}) << "held by CTS for the time-out";
        for (const sim::OutputByte& b : device->Output()) {
            EXPECT_GE(b.micros, first.micros) << "sent while CTS was off, before the stall report";
        }
    } else {
        ASSERT_TRUE(RunUntil([&] { return device->OutputText() == "held"; }, 1000));
        EXPECT_TRUE(CtsFlow()) << "written without CTS flow control";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Channel, RefusedThenAnswering,
    ::testing::Values(RefusalEnd{"ClearedDuringTheRetryPause", true, false},
                      RefusalEnd{"ClearedThenCtsDrops", true, true},
                      RefusalEnd{"EndedAsGone", false, false},
                      RefusalEnd{"EndedAsGoneThenCtsDrops", false, true}),
    [](const ::testing::TestParamInfo<RefusalEnd>& param) { return std::string(param.param.what); });

// "Gone" is judged over several refusals, whatever the port time-out: a
// single refused write on a port with a time-out of a few milliseconds is
// written again, and a port that refuses them all is gone after the
// time-out, or after 30 ms (three retries) if that is longer.
TEST_F(Removal, GoneIsJudgedOverSeveralRefusalsEvenUnderAShortTimeout) {
    struct Case {
        uint32_t timeoutMs;
        bool unplugged;  // else one transient refusal
    };
    for (const Case& c : {Case{1, false}, Case{5, false}, Case{9, false}, Case{25, false}, Case{500, false},
                          Case{1, true}, Case{9, true}, Case{25, true}, Case{60, true}}) {
        SCOPED_TRACE(std::to_string(c.timeoutMs) + (c.unplugged ? " ms, unplugged" : " ms, one refusal"));
        DeleteDriver();
        sim::PlugIn(device);
        Connect();
        // Fast enough for a byte within the shortest write time-out.
        const uint32_t id = Open(Settings("COM3", HANDSHAKE_NONE, 115200, c.timeoutMs));
        ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
        RunFor(300);
        device->ClearHistory();
        sink.Clear();
        const uint64_t start = sim::NowMicros();
        if (c.unplugged) {
            sim::Unplug(device);
        } else {
            device->FailNth(sim::Fault::WriteFile, 1);
        }
        ASSERT_EQ(driver->Write("abcdef", 6, 1, 0, id), PORT_SUCCESS);
        ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) >= 1; }, 1000));
        RunFor(100);
        const std::vector<Event> reports = sink.Of(EventKind::Output);
        ASSERT_EQ(reports.size(), 1u);
        if (c.unplugged) {
            EXPECT_EQ(reports[0].code, uint32_t{OUTPUT_CANCELLED});
            const uint64_t took = (reports[0].micros - start) / 1000;
            EXPECT_GE(took, std::max(c.timeoutMs, 30u));
            EXPECT_LE(took, std::max(c.timeoutMs, 30u) + 12);
        } else {
            EXPECT_EQ(reports[0].code, uint32_t{OUTPUT_COMPLETE});
            EXPECT_EQ(device->OutputText(), "abcdef");
        }
    }
}

// The monitor judges the port silent while the port thread looks at its
// queue, in the one order that loses a wake-up if the two are not ordered
// by a lock: the look finds the port still there, the monitor marks it gone
// and sets queueEvent, and the look, finding nothing it can take, resets the
// event. The kernel's leave hook stages it: the monitor is held just after
// it gives stateMutex back at the poll that judges the port silent, while
// the port thread, woken, walks its queue; the walk is held inside its look
// at the held request until the monitor has gone on. A CTS write held by the
// lines must still get its final report.
TEST_F(Removal, AHeldWriteEndsWhenThePortIsJudgedSilentDuringALookAtTheQueue) {
    // Shared with the hooks, which hold it: a hold still under way on a
    // library thread when the test has seen its report outlives this frame.
    struct Staging {
        std::atomic<uint64_t> silentFrom{0};  // the first failed look at the line errors
        std::atomic<bool> poked{false}, looking{false}, monitorOn{false};
    };
    const auto st = std::make_shared<Staging>();
    sink.hook = [this, st](const Event& e) {
        if (e.kind == EventKind::CommError && !st->silentFrom) st->silentFrom = e.micros;
        // On the monitor's thread: queued at once, held by CTS, read as off.
        if (e.kind == EventKind::LineStatus && e.handleId == cts && e.code == STATUS_NOT_READY) {
            EXPECT_EQ(driver->Write("held", 4, 7, 0, cts), PORT_SUCCESS);
        }
    };
    plat::Handle queueEvent = static_cast<tarnwick::SerialPortDriver*>(driver)->queueEvent;
    sim::SetLeaveHook([st, queueEvent](const char* lock, bool released) {
        const std::string name = lock;
        if (!st->poked && released && name == "stateMutex" &&
            tarnwick::SerialChannel::OnLibraryThread() && st->silentFrom &&
            sim::NowMicros() - st->silentFrom >= kTimeoutMs * 1000) {
            st->poked = true;
            plat::SetEvent(queueEvent);
            for (int i = 0; i < 50 && !st->looking; ++i) plat::Sleep(1);
            st->monitorOn = true;
        } else if (st->poked && !st->looking && !released && name == "queueMutex") {
            st->looking = true;
            for (int i = 0; i < 50 && !st->monitorOn; ++i) plat::Sleep(1);
            plat::Sleep(1);
        }
    });
    Unplug();
    const bool reported = RunUntil([&] {
        for (const Event& e : sink.Of(EventKind::Output, cts)) {
            if (e.userValue == 7 && (e.code == OUTPUT_COMPLETE || e.code == OUTPUT_CANCELLED)) {
                return true;
            }
        }
        return false;
    }, 3000);
    sim::SetLeaveHook(nullptr);
    sink.hook = nullptr;
    // Where the mark is made under the lock, the port thread's look may
    // come before the monitor reaches its hold: only the hold is required.
    EXPECT_TRUE(st->poked) << "the monitor was not held at the poll that judged the port silent";
    EXPECT_TRUE(reported) << "the held write was never reported";
}

TEST_F(Removal, ClaimAfterTheAdapterIsBackWorksAndLeavesNothingBehind) {
    const int64_t handlesClaimed = sim::LiveHandles();
    const int64_t allocationsClaimed = sim::LiveAllocations();
    Unplug();
    RunFor(500);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    EXPECT_EQ(driver->Claim(1000), PORT_E_NOPORT) << "the name is gone while unplugged";
    sim::PlugIn(device);
    device->SetEcho(true);
    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
    EXPECT_EQ(sim::LiveHandles(), handlesClaimed);
    EXPECT_EQ(sim::LiveAllocations(), allocationsClaimed);
    sink.Clear();
    ASSERT_EQ(driver->Write("hello", 5, 7, 0, plain), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return sink.ReceivedText() == "hello"; }, 1000));
    RunFor(200);  // the handles are told at the claim's first poll
    ASSERT_EQ(sink.Count(EventKind::Output), 1u);
    EXPECT_EQ(sink.Of(EventKind::Output)[0].code, uint32_t{OUTPUT_COMPLETE});
    EXPECT_TRUE(sink.Of(EventKind::CommError).empty());
    // The lines are on again, and the handle watching CTS is told so.
    const std::vector<Event> told = sink.Of(EventKind::LineStatus, cts);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back().code, uint32_t{STATUS_READY});
}

}  // namespace
}  // namespace tarnwick_test
