// What a host sees differently on the drivers in the field, where the
// behaviour suites run too (tests/sim/CMakeLists.txt): each difference the
// exact model's tests would otherwise call a fault, stated once here.
#include "tests/sim/fixture.h"

namespace tarnwick_test {
namespace {

class OnProfile : public SimTest {
protected:
    uint32_t ClaimOn(const sim::DeviceProfile& profile, uint32_t mode = HANDSHAKE_NONE) {
        const uint32_t id = ConnectAndOpen(mode);
        device->SetProfile(profile);
        EXPECT_EQ(driver->Claim(0), PORT_SUCCESS);
        return id;
    }
    std::vector<uint32_t> Results() const { return sink.Codes(EventKind::Output); }
};

// serial.sys: OUTPUT_COMPLETE comes while the last 16 bytes are still in the
// FIFO, and a Release right then still lets them reach the device.
TEST_F(OnProfile, SerialSysReportsAWriteCompleteBeforeItsLastBytesAreOnTheWire) {
    const uint32_t id = ClaimOn(sim::SerialSysProfile());
    const std::string text(100, 'f');
    ASSERT_EQ(driver->Write(text.data(), 100, 1, 0, id), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 1; }, 500));
    EXPECT_EQ(Results(), std::vector<uint32_t>{OUTPUT_COMPLETE});
    EXPECT_EQ(sink.Of(EventKind::Output)[0].bytesSent, 100u);
    EXPECT_LT(device->Output().size(), 100u);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    RunFor(30);
    EXPECT_EQ(device->OutputText(), text);
}

// A USB adapter takes a CTS request whole while CTS is off: the transmitter
// sees every byte written at once, so the request is reported complete, not
// timed out, and nothing is left to Clear; the bytes go when CTS returns.
TEST_F(OnProfile, UsbAdapterTakesAHeldRequestSoItCompletesInsteadOfTimingOut) {
    const uint32_t id = ClaimOn(sim::UsbSerialProfile(), HANDSHAKE_CTS);
    device->SetCts(false);
    RunFor(200);  // the monitor has seen CTS off: Write's own wait would hold the request
    device->SetCts(true);
    const std::string text(200, 'u');
    ASSERT_EQ(driver->Write(text.data(), 200, 1, 0, id), PORT_SUCCESS);
    device->SetCts(false);  // before the adapter has sent a byte
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 1; }, 2000));
    EXPECT_EQ(Results(), std::vector<uint32_t>{OUTPUT_COMPLETE});
    EXPECT_EQ(sink.Of(EventKind::Output)[0].bytesSent, 200u);
    EXPECT_EQ(driver->Clear(CLEAR_CURRENT, 1, 0), PORT_E_NOTFOUND);
    RunFor(1000);
    EXPECT_EQ(Results(), std::vector<uint32_t>{OUTPUT_COMPLETE}) << "no OUTPUT_TIMEOUT follows";
    EXPECT_LT(device->Output().size(), 200u);
    device->SetCts(true);
    RunFor(300);
    EXPECT_EQ(device->OutputText(), text);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

// A USB adapter completes each write in the call: every chunk's write has
// ended by the time the transmitter looks, and a cancel still ends the
// request at the next chunk, with the bytes handed over until then.
TEST_F(OnProfile, UsbAdapterStillLetsACancelEndACtsRequest) {
    const uint32_t id = ClaimOn(sim::UsbSerialProfile(), HANDSHAKE_CTS);
    RunFor(200);
    const std::string text(2000, 'c');  // 50 chunks, about a second
    ASSERT_EQ(driver->Write(text.data(), 2000, 1, 0, id), PORT_SUCCESS);
    RunFor(300);
    ASSERT_EQ(driver->Clear(CLEAR_CURRENT, 1, 0), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 1; }, 2000));
    EXPECT_EQ(Results(), std::vector<uint32_t>{OUTPUT_CANCELLED});
    EXPECT_LT(sink.Of(EventKind::Output)[0].bytesSent, 2000u);
    RunFor(2500);
    EXPECT_EQ(device->Output().size(), sink.Of(EventKind::Output)[0].bytesSent);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

}  // namespace
}  // namespace tarnwick_test
