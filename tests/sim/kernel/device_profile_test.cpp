// Driver profiles: where serial.sys and a USB virtual COM port differ from
// the exact model, on exact kernel time.
#include "tests/sim/kernel/serial_fixture.h"

namespace kernel_test {
namespace {

class Profile : public Serial {
protected:
    void Use(const sim::DeviceProfile& profile) { device->SetProfile(profile); }
    void HoldByCts() {
        SetLine(9600, plat::DCB_fOutxCtsFlow);
        device->SetCts(false);
    }
};

// A write completes once the rest of it fits in the 16-byte FIFO: 20 bytes
// after three characters, the rest following back to back.
TEST_F(Profile, SerialSysCompletesAWriteWhenItsBytesAreInTheFifo) {
    Use(sim::SerialSysProfile());
    EXPECT_FALSE(StartWrite("01234567890123456789"));
    const Outcome done = Finish(&writeOv);
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(done.count, 20u);
    EXPECT_EQ(done.at, Ceil(3 * kChar9600));
    plat::Sleep(30);
    EXPECT_EQ(device->OutputText(), "01234567890123456789");
    EXPECT_EQ(device->Output().back().micros, Ceil(20 * kChar9600));

    // A write the FIFO takes whole still completes after its call.
    EXPECT_FALSE(StartWrite("short"));
    const uint64_t start = sim::NowMicros();
    EXPECT_FALSE(Signalled(writeOv));
    EXPECT_EQ(Finish(&writeOv).at, start);
}

// The FIFO is loaded only while CTS allows, and what it holds goes out
// whatever CTS does then.
TEST_F(Profile, SerialSysFifoIsLoadedUnderFlowControlAndThenEmptiesRegardless) {
    Use(sim::SerialSysProfile());
    SetTimeouts(0, 0, 0, 0, 100);
    HoldByCts();
    StartWrite("0123456789");
    const Outcome held = Finish(&writeOv);
    EXPECT_EQ(held.count, 0u) << "held writes end empty at their time-out";
    EXPECT_EQ(held.at, 100000u);

    device->SetCts(true);
    StartWrite("01234567890123456789");
    plat::Sleep(2);  // one character out, the second on the line, 16 in the FIFO
    device->SetCts(false);
    const Outcome cut = Finish(&writeOv);
    EXPECT_EQ(cut.count, 18u);
    EXPECT_EQ(device->OutputText(), "012345678901234567");
}

// A USB adapter takes the whole write at once, CTS or not: WriteFile returns
// TRUE, and the bytes wait in the adapter for CTS.
TEST_F(Profile, UsbWriteCompletesInItsCallEvenWhileCtsHoldsTheLine) {
    Use(sim::UsbSerialProfile());
    SetTimeouts(0, 0, 0, 0, 100);
    HoldByCts();
    const std::string data(100, 'u');
    EXPECT_TRUE(StartWrite(data));
    EXPECT_TRUE(Signalled(writeOv));
    const Outcome done = Finish(&writeOv);
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(done.count, 100u);
    EXPECT_EQ(done.at, 0u);
    plat::Sleep(50);
    EXPECT_TRUE(device->Output().empty());
    device->SetCts(true);
    plat::Sleep(120);
    EXPECT_EQ(device->OutputText(), data);
}

struct ReapplyCase {
    const char* what;
    sim::DeviceProfile (*profile)();
    bool dtrAfter;
};

class LineControlReapply : public Profile, public ::testing::WithParamInterface<ReapplyCase> {};

// DTR cleared by hand, then the same settings applied again.
TEST_P(LineControlReapply, SetCommStateWithAnUnchangedEnableField) {
    Use(GetParam().profile());
    ASSERT_TRUE(plat::EscapeCommFunction(port, plat::CLRDTR));
    plat::DCB dcb = device->CommState();
    ASSERT_TRUE(plat::SetCommState(port, &dcb));
    EXPECT_EQ(device->Dtr(), GetParam().dtrAfter);
}

INSTANTIATE_TEST_SUITE_P(Kernel, LineControlReapply,
                         ::testing::Values(ReapplyCase{"Exact", sim::ExactProfile, false},
                                           ReapplyCase{"SerialSysMovesOnlyOnAChange", sim::SerialSysProfile, false},
                                           ReapplyCase{"UsbReappliesEnable", sim::UsbSerialProfile, true}),
                         CaseName<ReapplyCase>);

// A change of CTS reaches GetCommModemStatus one USB poll (16 ms) late.
TEST_F(Profile, UsbModemStatusArrivesOnePollLate) {
    Use(sim::UsbSerialProfile());
    const auto status = [&] {
        uint32_t s = 0;
        EXPECT_TRUE(plat::GetCommModemStatus(port, &s));
        return s;
    };
    device->SetCts(false);
    EXPECT_EQ(status(), plat::MS_CTS_ON | plat::MS_DSR_ON);
    plat::Sleep(15);
    EXPECT_EQ(status(), plat::MS_CTS_ON | plat::MS_DSR_ON);
    plat::Sleep(1);
    EXPECT_EQ(status(), plat::MS_DSR_ON);
}

}  // namespace
}  // namespace kernel_test
