// Switching the port's flow-control mode and its DTR/RTS lines.
#include "tests/sim/channel_fixture.h"

namespace tarnwick_test {
namespace {

class Handshake : public SimTest {
protected:
    uint32_t ClaimAt(uint32_t mode = HANDSHAKE_NONE) {
        const uint32_t id = ConnectAndOpen(mode);
        EXPECT_EQ(driver->Claim(0), PORT_SUCCESS);
        return id;
    }
    int32_t Property(uint32_t property) {
        int32_t value = 0;
        EXPECT_EQ(driver->GetProperty(property, &value, 0), PORT_SUCCESS);
        return value;
    }
};

// The device's record of one switch. A switch waits for the receiver's
// read in progress before it changes settings, so times count from the
// first change of settings.
struct SwitchRecord {
    std::vector<std::string> lines;   // in order, with times from the first change
    std::vector<uint64_t> statesAtMs;
};

SwitchRecord Switch(PortDriver* driver, sim::Device* device, int32_t mode,
                    int32_t expected = PORT_SUCCESS) {
    device->ClearHistory();
    EXPECT_EQ(driver->SetProperty(PROP_HANDSHAKE, mode, 0), expected);
    const auto states = device->CommStateHistory();
    const auto lines = device->LineHistory();
    SwitchRecord record;
    const uint64_t first = states.empty() ? (lines.empty() ? 0 : lines[0].micros) : states[0].micros;
    for (const sim::CommStateCall& call : states) {
        record.statesAtMs.push_back((call.micros - first) / 1000);
    }
    for (const sim::LineChange& change : lines) {
        const int64_t at = (static_cast<int64_t>(change.micros) - static_cast<int64_t>(first)) / 1000;
        record.lines.push_back(std::string(change.what) + (change.on ? " on" : " off") +
                               (at > 0 ? " @" + std::to_string(at) : ""));
    }
    return record;
}

using Lines = std::vector<std::string>;
using Times = std::vector<uint64_t>;

TEST_F(Handshake, SwitchDropsAndRestoresTheLinesAroundTheChange) {
    ClaimAt();
    // To a mode: base settings, 100 ms with the lines dropped, then the mode's settings.
    SwitchRecord toCts = Switch(driver, device, HANDSHAKE_CTS);
    EXPECT_EQ(toCts.lines, (Lines{"DTR off", "RTS off", "DTR on @100", "RTS on @100"}));
    EXPECT_EQ(toCts.statesAtMs, (Times{0, 100}));
    EXPECT_EQ(device->CommState().flags & (plat::DCB_fOutxCtsFlow | plat::DCB_fOutxDsrFlow),
              plat::DCB_fOutxCtsFlow);
    EXPECT_EQ(Property(PROP_HANDSHAKE), HANDSHAKE_CTS);

    // Between two modes the same; back to none without the pause.
    SwitchRecord toDsr = Switch(driver, device, HANDSHAKE_DSR);
    EXPECT_EQ(toDsr.statesAtMs, (Times{0, 100}));
    SwitchRecord toNone = Switch(driver, device, HANDSHAKE_NONE);
    EXPECT_EQ(toNone.lines, (Lines{"DTR off", "RTS off", "DTR on", "RTS on"}));
    EXPECT_EQ(toNone.statesAtMs, (Times{0}));

    // To the mode the port is in: nothing at all.
    SwitchRecord same = Switch(driver, device, HANDSHAKE_NONE);
    EXPECT_TRUE(same.lines.empty());
    EXPECT_TRUE(same.statesAtMs.empty());
    EXPECT_TRUE(device->Dtr());
    EXPECT_TRUE(device->Rts());
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

TEST_F(Handshake, AfterTheLinesWereDroppedEverySwitchLeavesThemDropped) {
    ClaimAt();
    ASSERT_EQ(driver->SetProperty(PROP_LINE_CONTROL, 0, 0), PORT_SUCCESS);
    EXPECT_FALSE(device->Dtr());
    EXPECT_FALSE(device->Rts());
    for (int32_t mode : {HANDSHAKE_CTS, HANDSHAKE_DSR, HANDSHAKE_NONE}) {
        SwitchRecord record = Switch(driver, device, mode);
        EXPECT_TRUE(record.lines.empty()) << mode;
        EXPECT_FALSE(device->Dtr()) << mode;
        EXPECT_FALSE(device->Rts()) << mode;
        EXPECT_EQ(Property(PROP_LINE_CONTROL), 0);
    }
    ASSERT_EQ(driver->SetProperty(PROP_LINE_CONTROL, 1, 0), PORT_SUCCESS);
    EXPECT_TRUE(device->Dtr());
    EXPECT_TRUE(device->Rts());
    EXPECT_EQ(driver->SetProperty(PROP_LINE_CONTROL, 2, 0), PORT_E_ILLEGAL);
    EXPECT_EQ(Property(PROP_LINE_CONTROL), 1);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

TEST_F(Handshake, Refusals) {
    ConnectAndOpen();
    EXPECT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_CTS, 0), PORT_E_ILLEGAL);
    EXPECT_EQ(driver->SetProperty(PROP_LINE_CONTROL, 1, 0), PORT_E_ILLEGAL);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    device->SetCts(false);
    RunFor(200);  // confirmed and published
    device->ClearHistory();
    tarnwick::SerialChannel& channel = ChannelOf(driver);
    for (int32_t mode : {-1, 3, 0x10001}) {
        EXPECT_EQ(driver->SetProperty(PROP_HANDSHAKE, mode, 0), PORT_E_ILLEGAL) << mode;
    }
    EXPECT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_CTS, 0), PORT_E_ILLEGAL);
    EXPECT_TRUE(device->LineHistory().empty());
    EXPECT_TRUE(device->CommStateHistory().empty());
    EXPECT_EQ(Property(PROP_HANDSHAKE), HANDSHAKE_NONE);
    // A mode whose own line is on goes, whatever the other line.
    EXPECT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_DSR, 0), PORT_SUCCESS);
    // Forced, as the stall recovery does, the line's state does not count.
    EXPECT_EQ(channel.SwitchHandshakeMode(HANDSHAKE_CTS, 0, true), tarnwick::SwitchResult::Done);
    EXPECT_EQ(Property(PROP_HANDSHAKE), HANDSHAKE_CTS);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

TEST_F(Handshake, OnlyTheHandleWhoseRequestIsUnderWayMaySwitch) {
    const uint32_t first = ClaimAt();
    const uint32_t second = Open(Settings("COM3"));
    const std::string text(200, 'w');  // about 208 ms on the line
    ASSERT_EQ(driver->Write(text.data(), 200, 1, 0, first), PORT_SUCCESS);
    RunFor(5);
    EXPECT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_DSR, second), PORT_E_ILLEGAL);
    EXPECT_EQ(Property(PROP_HANDSHAKE), HANDSHAKE_NONE);
    EXPECT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_DSR, first), PORT_SUCCESS);
    EXPECT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_NONE, 0), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 1; }));
    // Between requests any handle may.
    EXPECT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_DSR, second), PORT_SUCCESS);
    EXPECT_EQ(device->OutputText(), text);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

TEST_F(Handshake, ReleaseLeavesNoFlowControlAndTheLinesDropped) {
    ClaimAt();
    ASSERT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_CTS, 0), PORT_SUCCESS);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    EXPECT_FALSE(device->IsOpen());
    EXPECT_FALSE(device->Dtr());
    EXPECT_FALSE(device->Rts());
    EXPECT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_NONE, 0), PORT_E_ILLEGAL);
    // The next claim starts from no flow control with the lines raised.
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    EXPECT_EQ(Property(PROP_HANDSHAKE), HANDSHAKE_NONE);
    EXPECT_EQ(Property(PROP_LINE_CONTROL), 1);
    EXPECT_EQ(device->CommState().flags & (plat::DCB_fOutxCtsFlow | plat::DCB_fOutxDsrFlow), 0u);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

enum class ReleaseOf { Claim, ClaimTornDownFirst, MarkedClaim };

class AfterRelease : public Handshake, public ::testing::WithParamInterface<ReleaseOf> {};

// Whether Release's switch to no flow control comes before the teardown,
// after it, or without a port ever opened, the mode and the lines read as
// those of no open port, and no call is made on a port handle that is gone.
TEST_P(AfterRelease, ModeAndLinesReadMinusOne) {
    const uint32_t id = ConnectAndOpen();
    PortDriver* holder = nullptr;
    RecordingSink holderSink;
    switch (GetParam()) {
        case ReleaseOf::Claim:
            ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
            break;
        case ReleaseOf::ClaimTornDownFirst: {
            ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
            // A long write under way, and one queued behind it: Release's
            // cancellation report of the second holds Release back, between
            // its stop and its switch, until the port thread has closed the
            // port.
            const std::string text(300, 'w');
            ASSERT_EQ(driver->Write(text.data(), 300, 1, 0, id), PORT_SUCCESS);
            ASSERT_EQ(driver->Write("q", 1, 2, 0, id), PORT_SUCCESS);
            RunFor(20);
            sink.hook = [&](const Event& e) {
                if (e.kind == EventKind::Output && e.code == OUTPUT_CANCELLED) {
                    EXPECT_TRUE(RunUntil([&] { return !device->IsOpen(); }, 2000));
                }
            };
            break;
        }
        case ReleaseOf::MarkedClaim: {
            // Another driver holds the port: a second claim during the first
            // marks the channel, and the first then fails without opening.
            ASSERT_EQ(ConnectDll(&holderSink, &holder), PORT_SUCCESS);
            uint32_t other = 0;
            const PortSettings settings = Settings("COM3");
            ASSERT_EQ(holder->OpenWithSettings(&settings, &other), PORT_SUCCESS);
            ASSERT_EQ(holder->Claim(0), PORT_SUCCESS);
            HostThread claimer([&] { EXPECT_EQ(driver->Claim(300), PORT_E_CLAIMTIMEOUT); });
            plat::Sleep(100);
            EXPECT_EQ(driver->Claim(0), PORT_E_CLAIMED);
            claimer.Join();
            break;
        }
    }
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    sink.hook = nullptr;
    EXPECT_EQ(Property(PROP_HANDSHAKE), -1);
    EXPECT_EQ(Property(PROP_LINE_CONTROL), -1);
    EXPECT_EQ(sim::CallsOnNoPort(), 0u);
    if (holder) DeletePortDriver(holder);
}

INSTANTIATE_TEST_SUITE_P(Handshake, AfterRelease,
                         ::testing::Values(ReleaseOf::Claim, ReleaseOf::ClaimTornDownFirst,
                                           ReleaseOf::MarkedClaim));

}  // namespace
}  // namespace tarnwick_test
