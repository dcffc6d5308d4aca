// The order of use a host follows, end to end on a simulated device.
#include "tests/sim/fixture.h"

namespace tarnwick_test {
namespace {

class OrderOfUse : public SimTest {};

TEST_F(OrderOfUse, WriteGoesOutAndReceivedBytesComeBack) {
    const uint32_t id = ConnectAndOpen();
    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("hello", 5, 7, 0, id), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 1; }));
    EXPECT_EQ(device->OutputText(), "hello");
    const Event done = sink.Of(EventKind::Output).at(0);
    EXPECT_EQ(done.code, static_cast<uint32_t>(OUTPUT_COMPLETE));
    EXPECT_EQ(done.userValue, 7);
    EXPECT_EQ(done.bytesSent, 5u);

    device->Send("abc", 10);
    ASSERT_TRUE(RunUntil([&] { return sink.ReceivedText() == "abc"; }));
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    EXPECT_FALSE(device->IsOpen());
}

}  // namespace
}  // namespace tarnwick_test
