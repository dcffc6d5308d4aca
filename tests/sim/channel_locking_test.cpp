// The port thread's selection and stall kick switch modes, which takes
// stateMutex, queueMutex and portMutex. Run against host threads that switch
// modes and lines and a release at the same time, the kernel's lock ranks
// and deadlock detection must never fire, and the release must return.
#include <functional>
#include <mutex>
#include <utility>

#include "tests/sim/channel_fixture.h"

namespace tarnwick_test {
namespace {

class Locking : public SimTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override {
        SimTest::SetUp();
        sim::SetFatalHandler([this](const std::string& report) {
            std::lock_guard<std::mutex> lock(reportsMutex);
            reports.push_back(report);
        });
        // A hang becomes a report instead of a stuck test.
        sim::SetTimeLimitMs(120000);
    }
    void TearDown() override {
        sim::SetFatalHandler(nullptr);
        SimTest::TearDown();
    }

    std::mutex reportsMutex;
    std::vector<std::string> reports;
};

TEST_P(Locking, KickAndSelectionAgainstSetPropertyAndRelease) {
    const uint32_t releaseAtMs = GetParam();
    const uint32_t cts = ConnectAndOpen(HANDSHAKE_CTS);
    const uint32_t dsr = Open(Settings("COM3", HANDSHAKE_DSR));
    const uint32_t plain = Open(Settings("COM3", HANDSHAKE_NONE));
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    std::atomic<bool> running{true};

    // Each cycle CTS drops just as a CTS request is queued, before the
    // monitor can see it: the request is taken, held, and kicked until CTS
    // returns. DSR drops now and then, holding DSR requests back.
    HostThread lines([&] {
        const std::string text(200, 'c');
        for (uint32_t cycle = 0; running; ++cycle) {
            device->SetCts(false);
            device->SetDsr(cycle % 3 != 1);
            driver->Write(text.data(), 200, static_cast<int32_t>(cycle), 0, cts);
            plat::Sleep(450);
            device->SetCts(true);
            plat::Sleep(450);
        }
    }, "lines");
    HostThread writer([&] {
        const uint32_t ids[] = {dsr, plain};
        const std::string text(90, 'w');
        for (uint32_t n = 0; running; ++n) {
            driver->Write(text.data(), 30 + n % 60, static_cast<int32_t>(n), 0, ids[n % 2]);
            plat::Sleep(150);
        }
    }, "writer");
    HostThread properties([&] {
        // Mostly for a handle other than the one under way, refused once the
        // locks are taken; now and then for any handle, which acts.
        for (uint32_t n = 1; running; ++n) {
            const uint32_t id = n % 13 == 0 ? 0 : (n % 2 ? dsr : plain);
            driver->SetProperty(PROP_HANDSHAKE, static_cast<int32_t>(n % 3), id);
            driver->SetProperty(PROP_LINE_CONTROL, static_cast<int32_t>(n / 3 % 2), 0);
            int32_t value = 0;
            driver->GetProperty(PROP_LINE_STATUS, &value, id);
            if (n % 17 == 0) driver->Clear(CLEAR_CURRENT, -1, 0);
            plat::Sleep(37);
        }
    }, "properties");

    plat::Sleep(releaseAtMs);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    EXPECT_FALSE(device->IsOpen());
    running = false;
    lines.Join();
    writer.Join();
    properties.Join();
    {
        std::lock_guard<std::mutex> lock(reportsMutex);
        for (const std::string& report : reports) ADD_FAILURE() << report;
    }
    // After the release nothing more is reported: each report came before it.
    const size_t events = sink.Count(EventKind::Output);
    RunFor(1000);
    EXPECT_EQ(sink.Count(EventKind::Output), events);
    EXPECT_EQ(sim::LiveThreads(), 0);
}

INSTANTIATE_TEST_SUITE_P(ReleaseAt, Locking, ::testing::Values(250u, 400u, 1200u, 3001u));

class PausesHoldNoHostCall : public SimTest {
protected:
    // The host call returns with no kernel time gone by.
    void ExpectAtOnce(const char* what, const std::function<int32_t()>& call,
                      int32_t expected = PORT_SUCCESS) {
        const uint64_t before = sim::NowMicros();
        EXPECT_EQ(call(), expected) << what;
        EXPECT_EQ(sim::NowMicros() - before, 0u) << what;
    }
};

// The switch for a CTS request settles for 100 ms and the kick of a held
// request pauses for 50 + 5 + 5 ms around its own switches. A write without a
// mode and the clearing of queued writes need neither the state nor the queue
// through these pauses, and discarding input and opening a handle need no
// lock they hold at all.
TEST_F(PausesHoldNoHostCall, DuringTheSelectionsSwitchAndAKick) {
    const uint32_t cts = ConnectAndOpen(HANDSHAKE_CTS);
    const uint32_t plain = Open(Settings("COM3", HANDSHAKE_NONE));
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    auto clearInput = [&] { return driver->Clear(CLEAR_INPUT, -1, 0); };
    auto writeAndTakeBack = [&](int32_t userValue) {
        ExpectAtOnce("write without a mode",
                     [&] { return driver->Write("p", 1, userValue, 0, plain); });
        ExpectAtOnce("clear of the queued write",
                     [&] { return driver->Clear(CLEAR_QUEUED, userValue, plain); });
    };

    // CTS drops just as the request is queued: the monitor has not seen it,
    // so the port thread switches to CTS for it, and the write is held.
    device->ClearHistory();
    device->SetCts(false);
    ASSERT_EQ(driver->Write("0123456789", 10, 1, 0, cts), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return device->CommStateHistory().size() == 1; }, 500));
    ExpectAtOnce("clear of input in the selection's settle", clearInput);
    ExpectAtOnce("an open in the selection's settle", [&] {
        const PortSettings settings = Settings("COM3", HANDSHAKE_NONE);
        uint32_t id = 0;
        return driver->OpenWithSettings(&settings, &id);
    });

    ASSERT_TRUE(RunUntil([&] { return !device->Writes().empty(); }, 500));
    const uint64_t firstWrite = device->Writes()[0].micros;
    device->ClearHistory();
    // The write ends empty after 100 ms; the kick waits for the receiver's
    // read and then pauses 50 ms before it looks at the lines.
    plat::Sleep(static_cast<uint32_t>((firstWrite + 101000 - sim::NowMicros()) / 1000));
    ASSERT_TRUE(device->CommStateHistory().empty());
    writeAndTakeBack(2);
    ExpectAtOnce("clear of input in the kick's pause", clearInput);
    int32_t mode = -5;
    ExpectAtOnce("mode in the kick's pause",
                 [&] { return driver->GetProperty(PROP_HANDSHAKE, &mode, 0); });
    EXPECT_EQ(mode, HANDSHAKE_CTS);

    // To no flow control, 5 ms, then to CTS: the base settings and the settle.
    ASSERT_TRUE(RunUntil([&] { return device->CommStateHistory().size() == 2; }, 500));
    const uint64_t settleStart = device->CommStateHistory()[1].micros;
    writeAndTakeBack(3);
    ExpectAtOnce("clear of input in the kick's settle", clearInput);
    EXPECT_LT(sim::NowMicros() - settleStart, 100000u) << "the settle was over";

    device->SetCts(true);
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 3; }, 2000));
    std::vector<std::pair<uint32_t, int32_t>> reports;
    for (const Event& e : sink.Of(EventKind::Output)) reports.emplace_back(e.code, e.userValue);
    EXPECT_EQ(reports, (std::vector<std::pair<uint32_t, int32_t>>{
                           {OUTPUT_CANCELLED, 2}, {OUTPUT_CANCELLED, 3}, {OUTPUT_COMPLETE, 1}}));
    EXPECT_EQ(device->OutputText(), "0123456789");
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

// A host's switch to CTS settles for 100 ms under stateMutex and portMutex.
// A write on a handle with a mode looks at the lines without either, so it
// is queued at once, and goes out once the switch is over.
TEST_F(PausesHoldNoHostCall, AWriteWithAModeDuringAHostsSwitch) {
    const uint32_t cts = ConnectAndOpen(HANDSHAKE_CTS);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    RunFor(300);
    device->ClearHistory();
    HostThread switcher(
        [&] { EXPECT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_CTS, 0), PORT_SUCCESS); },
        "switcher");
    ASSERT_TRUE(RunUntil([&] { return device->CommStateHistory().size() == 1; }, 500));
    const uint64_t settleStart = device->CommStateHistory()[0].micros;
    ExpectAtOnce("write with a mode in the host's settle",
                 [&] { return driver->Write("x", 1, 1, 0, cts); });
    EXPECT_LT(sim::NowMicros() - settleStart, 100000u) << "the settle was over";
    switcher.Join();
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 1; }, 1000));
    EXPECT_EQ(device->OutputText(), "x");
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

// A Write waiting for its handle's line holds no lock while it pauses: the
// calls that take the handle list, another host's and the line monitor's
// report among them, go on meanwhile.
TEST_F(PausesHoldNoHostCall, AWriteWaitingForItsLine) {
    const uint32_t cts = ConnectAndOpen(HANDSHAKE_CTS, 9600, 2000);
    const uint32_t plain = Open(Settings("COM3", HANDSHAKE_NONE, 9600, 2000));
    device->SetCts(false);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    RunFor(300);
    HostThread writer([&] { EXPECT_EQ(driver->Write("x", 1, 1, 0, cts), PORT_SUCCESS); },
                      "writer");
    RunFor(10);
    ASSERT_FALSE(writer.Done());
    int32_t readiness = -2;
    ExpectAtOnce("readiness of a handle",
                 [&] { return driver->GetProperty(PROP_LINE_STATUS, &readiness, cts); });
    EXPECT_EQ(readiness, STATUS_NOT_READY);
    uint32_t opened = 0;
    ExpectAtOnce("an open", [&] {
        const PortSettings settings = Settings("COM3", HANDSHAKE_NONE, 9600, 2000);
        return driver->OpenWithSettings(&settings, &opened);
    });
    ExpectAtOnce("a close", [&] { return driver->Close(opened); });
    ExpectAtOnce("a write without a mode", [&] { return driver->Write("p", 1, 2, 0, plain); });
    device->SetCts(true);
    ASSERT_TRUE(RunUntil([&] { return writer.Done(); }, 500));
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::LineStatus) == 1; }, 500));
    writer.Join();
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

}  // namespace
}  // namespace tarnwick_test
