// The numbered properties: what each reads, which can be set, and what the
// settable ones refuse.
#include <string>

#include "tests/sim/fixture.h"

namespace tarnwick_test {
namespace {

// Reads and sets numbered properties through the driver against a simulated COM3 port, and
// compares the result code with the value stored. Get fails the test unless the read succeeds, so
// a -1 it returns is a stored value, not an error. A test opens its handles, sets the lines it
// wants the claim to find, then claims. Line changes made after that need Settle before the
// driver's answers can be relied on.
class PropertiesTest : public SimTest {
protected:
    int32_t Get(uint32_t property, uint32_t handleId = 0) {
        // No property in these tests reads 12345, so a call that reports success without storing
        // anything shows up in the caller's comparison.
        int32_t value = 12345;
        EXPECT_EQ(driver->GetProperty(property, &value, handleId), PORT_SUCCESS)
            << "property " << property;
        return value;
    }
    // Lets the line monitor see the lines as they are now.
    void Settle() { RunFor(300); }
    // The port's mode and lines are in place by the time Claim returns.
    void ClaimThePort() {
        ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
        ASSERT_EQ(Get(PROP_LINE_CONTROL), 1);
    }
};

TEST_F(PropertiesTest, NumbersThatAreNoPropertyStoreZeroAndAreRefused) {
    ConnectAndOpen();
    for (uint32_t property : {0u, 6u, 8u, 100u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(property);
        // Starts non-zero so that the 0 checked below must have been stored by the refused call.
        int32_t value = 12345;
        EXPECT_EQ(driver->GetProperty(property, &value, 1), PORT_E_BADPROPERTY);
        EXPECT_EQ(value, 0);
        EXPECT_EQ(driver->SetProperty(property, 1, 1), PORT_E_BADPROPERTY);
    }
    // The property is a readable one, so the null pointer alone accounts for the refusal.
    EXPECT_EQ(driver->GetProperty(PROP_CONST_3, nullptr, 1), PORT_E_ILLEGAL);
}

TEST_F(PropertiesTest, ReadOnlyNumbersAndTheFixedValues) {
    const uint32_t id = ConnectAndOpen();
    for (uint32_t property : {PROP_QUEUED_BYTES, PROP_LINE_STATUS, PROP_CONST_3, PROP_CONST_7}) {
        EXPECT_EQ(driver->SetProperty(property, 0, id), PORT_E_READONLY) << property;
    }
    // Get passes handle 0 here and the port is unclaimed, so the fixed values depend on neither.
    EXPECT_EQ(Get(PROP_CONST_3), 1);
    EXPECT_EQ(Get(PROP_CONST_7), 1);
}

TEST_F(PropertiesTest, PortStateReadsMinusOneUntilThePortIsOpen) {
    // Set up by hand, because the first two reads need a connected driver with no handle open.
    device = sim::CreateDevice("COM3");
    Connect();
    EXPECT_EQ(Get(PROP_HANDSHAKE), -1);
    EXPECT_EQ(Get(PROP_LINE_CONTROL), -1);
    const uint32_t id = Open(Settings("COM3", HANDSHAKE_NONE));
    EXPECT_EQ(Get(PROP_LINE_STATUS, id), -1) << "not claimed";
    ClaimThePort();
    EXPECT_EQ(Get(PROP_HANDSHAKE), HANDSHAKE_NONE);
    EXPECT_EQ(Get(PROP_LINE_CONTROL), 1);
    EXPECT_EQ(Get(PROP_LINE_STATUS, id), STATUS_READY);
    EXPECT_EQ(Get(PROP_LINE_STATUS, id + 1), -1) << "no such handle";
    EXPECT_EQ(Get(PROP_LINE_STATUS, 0), -1);
}

TEST_F(PropertiesTest, LineStatusOfAHandleFollowsTheLineOfItsMode) {
    const uint32_t cts = ConnectAndOpen(HANDSHAKE_CTS);
    const uint32_t dsr = Open(Settings("COM3", HANDSHAKE_DSR));
    const uint32_t none = Open(Settings("COM3", HANDSHAKE_NONE));
    // Switched off before the claim, with no Settle after it: the claim's own reading must already
    // show CTS off.
    device->SetCts(false);
    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
    EXPECT_EQ(Get(PROP_LINE_STATUS, cts), STATUS_NOT_READY);
    EXPECT_EQ(Get(PROP_LINE_STATUS, dsr), STATUS_READY);
    EXPECT_EQ(Get(PROP_LINE_STATUS, none), STATUS_READY);

    device->SetCts(true);
    device->SetDsr(false);
    // Both lines have swapped state since the claim; the monitor has to notice before the reads
    // below can swap too.
    Settle();
    EXPECT_EQ(Get(PROP_LINE_STATUS, cts), STATUS_READY);
    EXPECT_EQ(Get(PROP_LINE_STATUS, dsr), STATUS_NOT_READY);
    EXPECT_EQ(Get(PROP_LINE_STATUS, none), STATUS_READY);
}

TEST_F(PropertiesTest, SettingModesAndLinesNeedsAClaimedPortAndAValidValue) {
    ConnectAndOpen();
    for (uint32_t property : {PROP_HANDSHAKE, PROP_LINE_CONTROL}) {
        for (int32_t value : {0, 1}) {
            // 0 and 1 are in range for both properties, so the missing claim is what refuses them.
            EXPECT_EQ(driver->SetProperty(property, value, 0), PORT_E_ILLEGAL)
                << "unclaimed, property " << property << " value " << value;
        }
    }
    device->SetCts(false);
    ClaimThePort();

    struct Case {
        const char* what;
        uint32_t property;
        int32_t value;
        int32_t result;
        int32_t after;  // the property's value afterwards
        // Counted from the start of the case's SetProperty call. A drop makes call 1 for DTR and
        // call 2 for RTS; a mode switch drops both first, so its call 3 is the raise of DTR.
        uint64_t failingEscape = 0;  // which EscapeCommFunction call fails, if any
    };
    // The rows share one claimed port and build on each other. Line control stays 1 through both
    // refused drops, goes to 0, then back to 1 before the mode rows start.
    const Case cases[] = {
        {"line control 2", PROP_LINE_CONTROL, 2, PORT_E_ILLEGAL, 1},
        {"line control -1", PROP_LINE_CONTROL, -1, PORT_E_ILLEGAL, 1},
        // A line the port would not change: the value is not taken as set.
        {"drop, DTR refused", PROP_LINE_CONTROL, 0, PORT_E_FAILURE, 1, 1},
        {"drop, RTS refused", PROP_LINE_CONTROL, 0, PORT_E_FAILURE, 1, 2},
        {"drop DTR and RTS", PROP_LINE_CONTROL, 0, PORT_SUCCESS, 0},
        {"raise them again", PROP_LINE_CONTROL, 1, PORT_SUCCESS, 1},
        {"CTS mode while CTS is off", PROP_HANDSHAKE, HANDSHAKE_CTS, PORT_E_ILLEGAL, 0},
        {"mode 3", PROP_HANDSHAKE, 3, PORT_E_ILLEGAL, 0},
        {"mode -1", PROP_HANDSHAKE, -1, PORT_E_ILLEGAL, 0},
        {"DSR mode, DSR on", PROP_HANDSHAKE, HANDSHAKE_DSR, PORT_SUCCESS, HANDSHAKE_DSR},
        {"no mode", PROP_HANDSHAKE, HANDSHAKE_NONE, PORT_SUCCESS, HANDSHAKE_NONE},
        // The switch drops both lines and raises them again; a raise the port
        // refuses changes nothing the host set, and the next switch raises
        // them as the host last asked.
        {"DSR mode, DTR not raised after it", PROP_HANDSHAKE, HANDSHAKE_DSR, PORT_SUCCESS,
         HANDSHAKE_DSR, 3},
        {"no mode again", PROP_HANDSHAKE, HANDSHAKE_NONE, PORT_SUCCESS, HANDSHAKE_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device->FailNth(sim::Fault::EscapeCommFunction, c.failingEscape);
        EXPECT_EQ(driver->SetProperty(c.property, c.value, 0), c.result);
        device->FailNth(sim::Fault::EscapeCommFunction, 0);
        EXPECT_EQ(Get(c.property), c.after);
    }
    // The DSR row left DTR unraised, so DTR being on here shows that the last switch raised it
    // again.
    EXPECT_EQ(Get(PROP_LINE_CONTROL), 1);
    EXPECT_TRUE(device->Dtr());
    EXPECT_TRUE(device->Rts());

    device->SetCts(true);
    // The same request was refused in the table while CTS was off; the monitor must see the line
    // on before it can pass.
    Settle();
    EXPECT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_CTS, 0), PORT_SUCCESS);
    EXPECT_EQ(Get(PROP_HANDSHAKE), HANDSHAKE_CTS);
}

}  // namespace
}  // namespace tarnwick_test
