// A mode switch whose settings the port refuses: it is not taken as done, the
// mode reads unknown (-1) until a switch succeeds, and the requests that the
// port's real mode holds back still go out or are reported.
//
// Settings: 9600 baud and a port time-out of 500 ms, so every write to the
// port ends after at most 100 ms.
#include <algorithm>

#include "tests/sim/channel_fixture.h"

namespace tarnwick_test {
namespace {

constexpr uint64_t MS = 1000;

class FailedSwitch : public SimTest {
protected:
    int32_t PortMode() {
        int32_t value = -5;
        EXPECT_EQ(driver->GetProperty(PROP_HANDSHAKE, &value, 0), PORT_SUCCESS);
        return value;
    }
    std::vector<uint32_t> CodesFor(uint32_t handleId) const {
        return sink.Codes(EventKind::Output, handleId);
    }
    // From now on the port refuses every setting with flow control.
    void RefuseFlowControl(bool refuse) {
        sim::DeviceProfile profile = device->Profile();
        profile.refusedFlowControl = refuse ? plat::DCB_fOutxCtsFlow | plat::DCB_fOutxDsrFlow : 0;
        device->SetProfile(profile);
    }
    std::vector<uint64_t> DtrDrops() const {
        std::vector<uint64_t> drops;
        for (const sim::LineChange& change : device->LineHistory()) {
            if (!change.on && std::string(change.what) == "DTR") drops.push_back(change.micros);
        }
        return drops;
    }
};

using Codes = std::vector<uint32_t>;

struct HostSwitchCase {
    const char* what;
    uint32_t failingForMs;  // beyond the host's own switch
    Codes reports;
};

class HostSwitch : public FailedSwitch, public ::testing::WithParamInterface<HostSwitchCase> {};

// The port under CTS flow control with CTS off; the host's switch back to no
// flow control fails. Were it taken as done, a request without a mode would
// be held by the flow control still in the port, and never be reported.
TEST_P(HostSwitch, ToNoFlowControl) {
    const HostSwitchCase& c = GetParam();
    const uint32_t id = ConnectAndOpen();
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    ASSERT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_CTS, 0), PORT_SUCCESS);
    device->SetCts(false);
    device->FailNth(sim::Fault::SetCommState, 1);
    EXPECT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_NONE, 0), PORT_E_FAILURE);
    EXPECT_EQ(PortMode(), -1);
    EXPECT_TRUE(CtsFlow());

    std::atomic<bool> failing{c.failingForMs != 0};
    HostThread faults([&] {
        while (failing) {
            device->FailNth(sim::Fault::SetCommState, 1);
            plat::Sleep(1);
        }
    });
    const uint64_t start = sim::NowMicros();
    ASSERT_EQ(driver->Write("abc", 3, 1, 0, id), PORT_SUCCESS);
    plat::Sleep(c.failingForMs);
    failing = false;
    faults.Join();
    ASSERT_TRUE(RunUntil([&] { return CodesFor(id) == c.reports; }, 3000)) << c.what;
    ASSERT_EQ(device->OutputText(), "abc");
    // Past the deadline the switch is tried again at every check, and the
    // first that succeeds lets the output go.
    const uint64_t from = std::max<uint64_t>(500, c.failingForMs) * MS;
    EXPECT_GE(device->Output()[0].micros - start, from) << c.what;
    EXPECT_LT(device->Output()[0].micros - start, from + 200 * MS) << c.what;
    EXPECT_EQ(PortMode(), HANDSHAKE_NONE);
    EXPECT_FALSE(CtsFlow());
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    FailedSwitch, HostSwitch,
    ::testing::Values(HostSwitchCase{"fails once", 0, {OUTPUT_COMPLETE}},
                      // Nothing can go then: the request is reported as timed out.
                      HostSwitchCase{"keeps failing", 1500, {OUTPUT_TIMEOUT, OUTPUT_COMPLETE}}));

// A CTS request is not sent in a mode that is not its own: while the switch
// for it fails, it stays queued and the switch is tried again.
TEST_F(FailedSwitch, TheSwitchForARequestIsTriedAgain) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_CTS);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    // The CTS settings, after the base settings and the settle.
    device->FailNth(sim::Fault::SetCommState, 2);
    ASSERT_EQ(driver->Write("abc", 3, 1, 0, id), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return !CodesFor(id).empty(); }, 2000));
    EXPECT_EQ(CodesFor(id), (Codes{OUTPUT_COMPLETE}));
    EXPECT_EQ(device->OutputText(), "abc");
    EXPECT_TRUE(CtsFlow());
    EXPECT_EQ(PortMode(), HANDSHAKE_CTS);
    EXPECT_EQ(device->CommStateHistory().size(), 1u + 3u) << "the open, base, base, CTS";
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

// A host switch to CTS whose base settings the port refuses once: a switch
// reported done must have kept the lines down for the 100 ms that a switch to
// a flow control promises; one that did not is to be reported as failed,
// with the mode unknown. Either rule passes here; the switch that was done
// with the lines dropped for no time at all does not.
TEST_F(FailedSwitch, ASwitchDoneAfterItsBaseSettingsWereRefusedKeptItsDrop) {
    ConnectAndOpen();
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    device->ClearHistory();
    device->FailNth(sim::Fault::SetCommState, 1);
    const int32_t result = driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_CTS, 0);
    if (result == PORT_SUCCESS) {
        EXPECT_EQ(PortMode(), HANDSHAKE_CTS);
        uint64_t off = 0, on = 0;
        for (const sim::LineChange& change : device->LineHistory()) {
            if (std::string(change.what) != "DTR") continue;
            (change.on ? on : off) = change.micros;
        }
        EXPECT_EQ(on - off, 100 * MS);
    } else {
        EXPECT_EQ(result, PORT_E_FAILURE);
        EXPECT_EQ(PortMode(), -1);
    }
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

// While the switch for the requests at the head of the queue keeps failing
// (a driver that refuses flow control), the port thread tries one of them
// and then no switch for a second: the device does not see DTR flap with
// every settle, and the host's writes do not wait for a walk that tries each.
TEST_F(FailedSwitch, AnAlwaysFailingSwitchIsRetriedAfterAPause) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_CTS);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    RefuseFlowControl(true);
    uint64_t longestWrite = 0;
    for (int i = 0; i < 10; ++i) {
        const uint64_t before = sim::NowMicros();
        ASSERT_EQ(driver->Write("abc", 3, i, 0, id), PORT_SUCCESS);
        longestWrite = std::max(longestWrite, sim::NowMicros() - before);
        RunFor(230);
    }
    // At most one settle, and the wait for the receiver's read, under the queue.
    EXPECT_LT(longestWrite, 200 * MS);

    device->ClearHistory();
    RunFor(4000);
    const std::vector<uint64_t> drops = DtrDrops();
    ASSERT_GE(drops.size(), 2u);
    EXPECT_LE(drops.size(), 4u);
    // The settle, then the pause.
    uint64_t shortest = UINT64_MAX, longest = 0;
    for (size_t i = 1; i < drops.size(); ++i) {
        shortest = std::min(shortest, drops[i] - drops[i - 1]);
        longest = std::max(longest, drops[i] - drops[i - 1]);
    }
    EXPECT_GE(shortest, 1100 * MS);
    EXPECT_LT(longest, 1200 * MS);
    EXPECT_TRUE(CodesFor(id).empty());

    RefuseFlowControl(false);
    ASSERT_TRUE(RunUntil([&] { return CodesFor(id).size() == 10; }, 3000));
    EXPECT_EQ(CodesFor(id), Codes(10, OUTPUT_COMPLETE));
    EXPECT_EQ(PortMode(), HANDSHAKE_CTS);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

class RefusedMode : public FailedSwitch, public ::testing::WithParamInterface<uint32_t> {};

// A driver that refuses flow control: a write with a mode at the head of the
// queue stays there, and the writes without one behind it still go, the
// first after the one refused switch, the later ones without a switch of
// their own while the refused one waits for its retry.
TEST_P(RefusedMode, WritesWithoutAModeBehindTheRefusedOneGo) {
    const uint32_t held = ConnectAndOpen(GetParam());
    const uint32_t plain = Open(Settings("COM3", HANDSHAKE_NONE));
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    RefuseFlowControl(true);
    RunFor(300);
    device->ClearHistory();
    const uint64_t start = sim::NowMicros();
    ASSERT_EQ(driver->Write("held", 4, 1, 0, held), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("p0", 2, 10, 0, plain), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return !CodesFor(plain).empty(); }, 3000));
    // The wait for the receiver's read, the settle of the refused switch,
    // then the write.
    EXPECT_LT(sink.Of(EventKind::Output, plain)[0].micros - start, 160 * MS);
    for (int32_t i = 1; i <= 4; ++i) {
        RunFor(100);
        const uint64_t written = sim::NowMicros();
        const std::string text = "p" + std::to_string(i);
        ASSERT_EQ(driver->Write(text.data(), 2, 10 + i, 0, plain), PORT_SUCCESS);
        ASSERT_TRUE(RunUntil([&] { return CodesFor(plain).size() == size_t(i) + 1; }, 500));
        EXPECT_LT(sink.Of(EventKind::Output, plain).back().micros - written, 10 * MS) << text;
    }
    EXPECT_EQ(CodesFor(plain), Codes(5, OUTPUT_COMPLETE));
    EXPECT_EQ(device->OutputText(), "p0p1p2p3p4");
    EXPECT_EQ(DtrDrops().size(), 1u) << "one settle within the retry pause";
    EXPECT_TRUE(CodesFor(held).empty());
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    EXPECT_EQ(CodesFor(held), (Codes{OUTPUT_CANCELLED}));
}


// A driver that refuses the flow control of one mode only: the writes of the
// other mode behind a refused one still go, each in its own mode, and the
// refused one stays queued.
TEST_P(RefusedMode, WritesOfTheOtherModeBehindTheRefusedOneGo) {
    const uint32_t refusedMode = GetParam();
    const uint32_t otherMode = refusedMode == HANDSHAKE_CTS ? HANDSHAKE_DSR : HANDSHAKE_CTS;
    const uint32_t held = ConnectAndOpen(refusedMode);
    const uint32_t other = Open(Settings("COM3", otherMode));
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    sim::DeviceProfile profile = device->Profile();
    profile.refusedFlowControl =
        refusedMode == HANDSHAKE_CTS ? plat::DCB_fOutxCtsFlow : plat::DCB_fOutxDsrFlow;
    device->SetProfile(profile);
    RunFor(300);
    ASSERT_EQ(driver->Write("held", 4, 1, 0, held), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("other", 5, 2, 0, other), PORT_SUCCESS);
    EXPECT_TRUE(RunUntil([&] { return !CodesFor(other).empty(); }, 3000));
    EXPECT_EQ(CodesFor(other), (Codes{OUTPUT_COMPLETE}));
    EXPECT_EQ(device->OutputText(), "other");
    EXPECT_TRUE(CodesFor(held).empty());
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    EXPECT_EQ(CodesFor(held), (Codes{OUTPUT_CANCELLED}));
}

INSTANTIATE_TEST_SUITE_P(FailedSwitch, RefusedMode, ::testing::Values(HANDSHAKE_CTS, HANDSHAKE_DSR));

// After OUTPUT_BLOCKED the port goes to the mode of the request behind, none
// here; when that switch fails, the next check tries it again, and the rest
// of the held request and the one behind go out while CTS stays off.
TEST_F(FailedSwitch, TheSwitchAfterABlockedReportIsTriedAgain) {
    const uint32_t held = ConnectAndOpen(HANDSHAKE_CTS);
    const uint32_t plain = Open(Settings("COM3", HANDSHAKE_NONE));
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    uint64_t blockedAt = 0;
    sink.hook = [&](const Event& e) {
        // On the port thread, just before its switch to the usable mode.
        if (e.kind == EventKind::Output && e.code == OUTPUT_BLOCKED) {
            blockedAt = e.micros;
            device->FailNth(sim::Fault::SetCommState, 1);
        }
    };
    device->SetCts(false);
    ASSERT_EQ(driver->Write("0123456789", 10, 1, 0, held), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("plain", 5, 2, 0, plain), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return !CodesFor(plain).empty(); }, 3000));
    sink.hook = nullptr;
    EXPECT_EQ(CodesFor(held), (Codes{OUTPUT_BLOCKED}));
    EXPECT_EQ(CodesFor(plain), (Codes{OUTPUT_COMPLETE}));
    ASSERT_EQ(device->OutputText(), "0123456789plain");
    // The write in progress at the failed switch ends by its time-out; the
    // check after it switches.
    ASSERT_NE(blockedAt, 0u);
    EXPECT_GE(device->Output()[0].micros - blockedAt, 100 * MS);
    EXPECT_LT(device->Output()[0].micros - blockedAt, 220 * MS);
    EXPECT_EQ(PortMode(), HANDSHAKE_NONE);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

}  // namespace
}  // namespace tarnwick_test
