// Opening the port: the settings per handshake mode, the time-outs, the
// lines, and the stale input the open discards.
#include <cstring>

#include "tests/sim/channel_fixture.h"

namespace tarnwick_test {
namespace {

using tarnwick::BuildModeDcbs;
using tarnwick::LineSettings;
using tarnwick::ReadIntervalTimeout;

struct FlagCase {
    uint32_t readFlags;
    uint8_t parity;
    uint32_t none, cts, dsr;
};

// The flag word keeps only the reserved bits and fParity's source from
// what the port had; every variant carries the same line settings.
TEST(ModeSettings, FlagWordsAndFieldsOfTheThreeVariants) {
    const FlagCase cases[] = {
        {0xFFFFFFFFu, 0, 0xFFFF9091u, 0xFFFF9095u, 0xFFFF9099u},
        {0xFFFFFFFFu, 2, 0xFFFF9093u, 0xFFFF9097u, 0xFFFF909Bu},
        {0x00000000u, 0, 0x00001091u, 0x00001095u, 0x00001099u},
        {0x00000000u, 1, 0x00001093u, 0x00001097u, 0x0000109Bu},
    };
    for (const FlagCase& c : cases) {
        plat::DCB read{};
        read.DCBlength = 3;
        read.BaudRate = 1200;
        read.flags = c.readFlags;
        read.wReserved = 0x5A5A;
        read.XonLim = 1;
        read.XoffLim = 2;
        read.XonChar = 0x11;
        read.XoffChar = 0x13;
        read.ErrorChar = 'e';
        read.EofChar = 'f';
        read.EvtChar = 'v';
        read.wReserved1 = 0x1234;
        LineSettings line{};
        line.baudRate = 19200;
        line.byteSize = 7;
        line.parity = c.parity;
        line.stopBits = 2;
        plat::DCB dcb[3];
        BuildModeDcbs(read, line, dcb);
        const uint32_t expected[3] = {c.none, c.cts, c.dsr};
        for (int mode = 0; mode < 3; ++mode) {
            SCOPED_TRACE(testing::Message() << "read flags " << std::hex << c.readFlags
                                            << " parity " << int(c.parity) << " mode " << mode);
            const plat::DCB& d = dcb[mode];
            EXPECT_EQ(d.flags, expected[mode]);
            EXPECT_EQ(d.DCBlength, 28u);
            EXPECT_EQ(d.BaudRate, 19200u);
            EXPECT_EQ(d.wReserved, 0u);
            EXPECT_EQ(d.XonLim, 256u);
            EXPECT_EQ(d.XoffLim, 768u);
            EXPECT_EQ(d.ByteSize, 7u);
            EXPECT_EQ(d.Parity, c.parity);
            EXPECT_EQ(d.StopBits, 2u);
            EXPECT_EQ(d.XonChar, 0x11);
            EXPECT_EQ(d.XoffChar, 0x13);
            EXPECT_EQ(d.ErrorChar, 0);
            EXPECT_EQ(d.EofChar, 0);
            EXPECT_EQ(d.EvtChar, 0);
            EXPECT_EQ(d.wReserved1, 0x1234u);
        }
    }
}

struct IntervalCase {
    uint32_t baud;
    uint8_t byteSize, parity, stopBits;
    uint32_t expected;
};

TEST(ModeSettings, ReadIntervalTimeout) {
    const IntervalCase cases[] = {
        {9600, 8, 0, 0, 4},     {19200, 7, 2, 0, 2},  {9600, 8, 0, 2, 5},
        {9600, 8, 2, 0, 5},     {2400, 8, 0, 0, 16},  {2400, 8, 0, 2, 17},
        {38400, 8, 0, 0, 1},    {115200, 8, 0, 0, 1},
        // 9.5 bits: the double-precision steps land just below 126.
        {304, 8, 0, 1, 125},
    };
    for (const IntervalCase& c : cases) {
        EXPECT_EQ(ReadIntervalTimeout(c.baud, c.byteSize, c.parity, c.stopBits), c.expected)
            << c.baud << " baud, " << int(c.byteSize) << " bits, parity " << int(c.parity)
            << ", stop code " << int(c.stopBits);
    }
    // A port that accepted a rate of 0 must not make the formula fault.
    EXPECT_GE(ReadIntervalTimeout(0, 8, 0, 0), 1u);
    EXPECT_GE(ReadIntervalTimeout(1, 8, 2, 2), 1u);
}

struct OpenCase {
    uint32_t baud;
    uint8_t byteSize, parity, stopBits;
    uint32_t timeoutMs;
    uint32_t interval, writeConstant;
};

class OpenPort : public SimTest, public ::testing::WithParamInterface<OpenCase> {};

// What the device sees at the open, and the variants a switch applies later.
TEST_P(OpenPort, ConfiguresTheDevice) {
    const OpenCase& c = GetParam();
    device = sim::CreateDevice("COM3");
    Connect();
    PortSettings settings = Settings("COM3", HANDSHAKE_NONE, c.baud, c.timeoutMs);
    settings.byteSize = c.byteSize;
    settings.parity = c.parity;
    settings.stopBits = c.stopBits;
    Open(settings);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);

    const plat::COMMTIMEOUTS t = device->Timeouts();
    EXPECT_EQ(t.ReadIntervalTimeout, c.interval);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 50u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, c.writeConstant);
    EXPECT_EQ(device->InQueue(), 1024u);
    EXPECT_EQ(device->OutQueue(), 4096u);
    EXPECT_TRUE(device->Dtr());
    EXPECT_TRUE(device->Rts());

    ASSERT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_CTS, 0), PORT_SUCCESS);
    ASSERT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_DSR, 0), PORT_SUCCESS);
    // open: none; to CTS: none, CTS; to DSR: none, DSR.
    const auto history = device->CommStateHistory();
    ASSERT_EQ(history.size(), 5u);
    const plat::DCB none = history[0].dcb;
    EXPECT_EQ(none.flags, 0x1091u | (c.parity ? plat::DCB_fParity : 0u));
    EXPECT_EQ(none.BaudRate, c.baud);
    EXPECT_EQ(none.ByteSize, c.byteSize);
    EXPECT_EQ(none.Parity, c.parity);
    EXPECT_EQ(none.StopBits, c.stopBits);
    // A switch applies its settings with DTR and RTS at DISABLE, as the
    // lines are then, and otherwise those of the open.
    plat::DCB switched = none;
    switched.flags &= ~(plat::DCB_fDtrControlLow | plat::DCB_fRtsControlLow);
    for (size_t i : {1u, 3u}) EXPECT_EQ(std::memcmp(&history[i].dcb, &switched, sizeof switched), 0);
    plat::DCB cts = switched;
    cts.flags |= plat::DCB_fOutxCtsFlow;
    plat::DCB dsr = switched;
    dsr.flags |= plat::DCB_fOutxDsrFlow;
    EXPECT_EQ(std::memcmp(&history[2].dcb, &cts, sizeof cts), 0);
    EXPECT_EQ(std::memcmp(&history[4].dcb, &dsr, sizeof dsr), 0);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(LineSettings, OpenPort,
                         ::testing::Values(OpenCase{9600, 8, 0, 0, 500, 4, 100},
                                           OpenCase{19200, 7, 2, 0, 1000, 2, 200},
                                           // A write's time-out lets one character go:
                                           // 12 bits at 2400 baud are 5 ms.
                                           OpenCase{2400, 8, 1, 2, 4, 19, 5},
                                           // One and a half stop bits go with 5 data
                                           // bits only; 7.5 bits at 300 baud are 25 ms.
                                           OpenCase{300, 5, 0, 1, 5, 87, 25}));

class Drain : public SimTest {};

TEST_F(Drain, InputThatArrivesWhileThePortOpensIsNeverDelivered) {
    ConnectAndOpen();
    // About 31 ms of bytes, arriving from the open into the drain's first read.
    device->Send(std::string(30, 's'));
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    device->Send("fresh", 20);
    ASSERT_TRUE(RunUntil([&] { return sink.ReceivedText() == "fresh"; }, 500));
    RunFor(200);
    EXPECT_EQ(sink.ReceivedText(), "fresh");
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

// A device that never pauses keeps the drain reading; a release still ends
// the claim, and what was drained stays discarded.
TEST_F(Drain, AReleaseEndsADrainThatADeviceKeepsGoing) {
    ConnectAndOpen(HANDSHAKE_NONE, 115200);
    device->Send(std::string(200000, 'c'));  // about 17 s without a gap
    int32_t claimed = 0;
    HostThread claimer([&] { claimed = driver->Claim(0); });
    plat::Sleep(300);
    const uint64_t released = sim::NowMicros();
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    // The drain's read in progress ends by its 50 ms total time-out.
    EXPECT_LE(sim::NowMicros() - released, 60000u);
    claimer.Join();
    // The release came while the port was being opened: the claim failed.
    EXPECT_EQ(claimed, PORT_E_PORTFAIL);
    EXPECT_EQ(driver->Release(), PORT_E_NOTCLAIMED);
    EXPECT_FALSE(device->IsOpen());
    EXPECT_EQ(sink.Count(EventKind::Data), 0u);
}

}  // namespace
}  // namespace tarnwick_test
