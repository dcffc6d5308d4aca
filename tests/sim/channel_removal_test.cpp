// An adapter unplugged while the port is claimed: what the host is told, how
// the output ends, what it costs while the device is gone, and the way back
// once it is plugged in again. The stale handle never answers again: only a
// Release and a new Claim bring the port back.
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

    std::vector<Event> OfHandle(EventKind kind, uint32_t id) const {
        std::vector<Event> out;
        for (const Event& e : sink.Of(kind)) {
            if (e.handleId == id) out.push_back(e);
        }
        return out;
    }

    uint32_t plain = 0;
    uint32_t cts = 0;
    uint64_t unpluggedAt = 0;
};

TEST_F(Removal, HandlesWatchingALineAreToldNotReadyAndTheLinesReadAsOff) {
    Unplug();
    RunFor(2000);
    const std::vector<Event> told = OfHandle(EventKind::LineStatus, cts);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].code, uint32_t{STATUS_NOT_READY});
    EXPECT_LE(Since(told[0].micros), 100u + 50u + 10u) << "one poll and the confirmation";
    EXPECT_TRUE(OfHandle(EventKind::LineStatus, plain).empty());
    int32_t status = 0;
    ASSERT_EQ(driver->GetProperty(PROP_LINE_STATUS, &status, cts), PORT_SUCCESS);
    EXPECT_EQ(status, LINE_CTS_OFF | LINE_DSR_OFF);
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

struct OutputCase {
    const char* what;
    bool ctsFirst;       // the long write is on the CTS handle
    bool plainQueued;    // a write of the plain handle waits behind it
    bool ctsQueued;      // and one of the CTS handle
    // The reports expected, in order: user value and result.
    std::vector<std::pair<int32_t, uint32_t>> reports;
};

class RemovalOutput : public Removal, public ::testing::WithParamInterface<OutputCase> {};

// Once every write has been refused outright for a whole port time-out, the
// write under way ends, cancelled with what it had sent, and each queued
// write then ends in turn at its first refused write: every accepted write
// has its final report about one port time-out after the unplug.
TEST_P(RemovalOutput, EveryAcceptedWriteGetsItsFinalReportWithinAPortTimeOut) {
    const OutputCase& c = GetParam();
    const std::string text(2000, 'x');  // about 2 s on the line
    ASSERT_EQ(driver->Write(text.data(), 2000, 1, 0, c.ctsFirst ? cts : plain), PORT_SUCCESS);
    RunFor(300);  // under way, past the switch to its mode
    if (c.plainQueued) {
        ASSERT_EQ(driver->Write("plain", 5, 2, 0, plain), PORT_SUCCESS);
    }
    if (c.ctsQueued) {
        ASSERT_EQ(driver->Write("cts", 3, 3, 0, cts), PORT_SUCCESS);
    }
    const size_t sentBefore = device->Output().size();
    Unplug();
    RunFor(4000);

    const std::vector<Event> reports = sink.Of(EventKind::Output);
    ASSERT_EQ(reports.size(), c.reports.size());
    for (size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i].userValue, c.reports[i].first);
        EXPECT_EQ(reports[i].code, c.reports[i].second);
        EXPECT_GE(Since(reports[i].micros), kTimeoutMs - 10);
        EXPECT_LE(Since(reports[i].micros), kTimeoutMs + 200);
        const bool first = reports[i].userValue == 1;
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
        OutputCase{"PlainUnderWayWithBothQueued", false, true, true,
                   {{1, OUTPUT_CANCELLED}, {2, OUTPUT_CANCELLED}, {3, OUTPUT_CANCELLED}}},
        OutputCase{"CtsUnderWayAlone", true, false, false, {{1, OUTPUT_TIMEOUT}, {1, OUTPUT_CANCELLED}}},
        OutputCase{"CtsUnderWayWithPlainQueued", true, true, false,
                   {{1, OUTPUT_BLOCKED}, {2, OUTPUT_CANCELLED}}}),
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
        if (!driver) {
            sim::PlugIn(device);
            Connect();
            plain = Open(Settings("COM3", HANDSHAKE_NONE, 9600, kTimeoutMs));
        } else {
            sim::PlugIn(device);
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
    const std::vector<Event> told = OfHandle(EventKind::LineStatus, cts);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back().code, uint32_t{STATUS_READY});
}

}  // namespace
}  // namespace tarnwick_test
