// The device configuration shipped in the bundle's examples/ is the first
// thing a host developer imports: it must open as its comments say.
#include <fstream>
#include <sstream>

#include "tests/sim/fixture.h"

namespace tarnwick_test {
namespace {

std::string ExampleRegText() {
    std::string path = __FILE__;
    path = path.substr(0, path.rfind("/tests/sim/")) + "/examples/example-device.reg";
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class ExampleDevice : public SimTest {};

TEST_F(ExampleDevice, ImportsAndOpensAsCommented) {
    const std::string text = ExampleRegText();
    ASSERT_FALSE(text.empty()) << "examples/example-device.reg not found";
    std::string error;
    ASSERT_TRUE(sim::ImportReg(text, &error)) << error;

    device = sim::CreateDevice("COM3");
    Connect();
    uint32_t id = 0;
    ASSERT_EQ(driver->OpenDevice("POSPrinter\\ExamplePrinter", &id), PORT_SUCCESS);
    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);

    // 9600 bits per second, 8 data bits, no parity, one stop bit.
    const plat::DCB dcb = device->CommState();
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8u);
    EXPECT_EQ(dcb.Parity, 0u);
    EXPECT_EQ(dcb.StopBits, 0u);
    EXPECT_EQ(device->OutQueue(), 4096u);
    // A port time-out of 2000 ms bounds each write at a fifth of it.
    EXPECT_EQ(device->Timeouts().WriteTotalTimeoutConstant, 400u);

    // "PortFlag" 1: the handle waits for CTS, and for nothing else.
    device->SetDsr(false);
    device->SetCts(false);
    int32_t status = -1;
    ASSERT_TRUE(RunUntil([&] {
        driver->GetProperty(PROP_LINE_STATUS, &status, id);
        return status == STATUS_NOT_READY;
    }));
    device->SetCts(true);
    ASSERT_TRUE(RunUntil([&] {
        driver->GetProperty(PROP_LINE_STATUS, &status, id);
        return status == STATUS_READY;
    }));
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

}  // namespace
}  // namespace tarnwick_test
