// Opening a handle from a device's configuration in the registry: the nine
// values, their types and ranges, the lookup tables, the driver-wide mask of
// watched lines, and a clean exit from every refusal.
#include <map>
#include <string>
#include <vector>

#include "driver/serial_port_driver.h"
#include "tests/sim/fixture.h"

namespace tarnwick_test {
namespace {

// Preset for id arguments, so that a test can tell an id the driver left untouched from one it set
// to 0. Refused arguments and a failed handle record leave it as it was; a configuration error
// stores 0.
constexpr uint32_t kNoId = 0xA5A5A5A5u;
// Spelled with its full root, as a .reg section header needs it. DenyRegAccess is given paths of
// the same form.
const std::string kDevices = "HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS";

// An unchecked downcast: it holds as long as the fixture's driver is a SerialPortDriver. The tests
// use it to look at fields the host interface does not offer.
tarnwick::SerialPortDriver* Impl(PortDriver* driver) {
    return static_cast<tarnwick::SerialPortDriver*>(driver);
}

// A complete device on COM3 at 9600 bits per second, 8 data bits, no parity,
// one stop bit, a handle of CTS mode and no lines added to the driver's mask.
// An override replaces a value's .reg data; an empty one leaves it out.
std::string DeviceReg(const std::string& device,
                      const std::map<std::string, std::string>& overrides = {}) {
    // Overrides are looked up by these nine names, so a misspelled override name is silently
    // ignored and the device stays complete.
    const std::vector<std::pair<std::string, std::string>> values = {
        {"Port", "\"COM3\""},
        {"OutputBuf", "dword:00001000"},
        {"Timeout", "dword:000001f4"},
        {"PortFlag", "dword:00000001"},
        {"Handshake", "dword:00000000"},
        {"BaudRate", "dword:00000006"},
        {"Parity", "dword:00000000"},
        {"BitLength", "dword:00000001"},
        {"Stop", "dword:00000000"},
    };
    // The "[-key]" section deletes the key before it is written again. Importing merges into an
    // existing key, so without it a value left out by an override would still be there from an
    // earlier install of the same device name.
    std::string text = "Windows Registry Editor Version 5.00\n\n[-" + kDevices + "\\" + device +
                       "]\n\n[" + kDevices + "\\" + device + "]\n";
    for (const auto& [name, data] : values) {
        const auto found = overrides.find(name);
        // Both choices are existing strings, so the reference binds to one of them and no copy is
        // made.
        const std::string& chosen = found == overrides.end() ? data : found->second;
        // Empty means no .reg data at all. An override of two quote characters is not empty: it
        // stores a string value that holds nothing but its NUL.
        if (!chosen.empty()) text += "\"" + name + "\"=" + chosen + "\n";
    }
    return text;
}

// Gives a number as .reg data, always eight hex digits: 20 becomes dword:00000014. That is 14
// characters and a NUL, well within the buffer.
std::string Dword(uint32_t value) {
    char text[32];
    std::snprintf(text, sizeof(text), "dword:%08x", value);
    return text;
}

class RegistryConfigTest : public SimTest {
protected:
    // Connects but opens no handle, so the first successful open of a test gets id 1 and has no
    // settings of other handles to match.
    void SetUp() override {
        SimTest::SetUp();
        device = sim::CreateDevice("COM3");
        Connect();
    }
    void TearDown() override {
        // Counted before the base class tears down, so the number is what the test itself left
        // open.
        EXPECT_EQ(sim::OpenRegKeys(), 0) << "a registry key was left open";
        SimTest::TearDown();
    }
    void Install(const std::string& name,
                 const std::map<std::string, std::string>& overrides = {}) {
        // A failed ASSERT in this helper returns from the helper alone. The test is marked as
        // failed but goes on with whatever the registry then holds.
        std::string error;
        ASSERT_TRUE(sim::ImportReg(DeviceReg(name, overrides), &error)) << error;
    }
    // Presets the id on every call, so an id of 0 afterwards was stored by the driver. The id must
    // not be null here; the test of a null id calls the driver directly.
    int32_t OpenDevice(const char* name, uint32_t* id) {
        *id = kNoId;
        return driver->OpenDevice(name, id);
    }
    uint32_t ModeOf(uint32_t id) {
        const tarnwick::PortHandle* handle = Impl(driver)->FindHandle(id);
        // An unknown id gives a value that equals none of the handshake modes, so a comparison
        // fails instead of reading through a null pointer.
        return handle ? handle->handshakeMode : 0xFFFFFFFFu;
    }
};

TEST_F(RegistryConfigTest, ArgumentChecksStoreNoId) {
    Install("Printer");
    uint32_t id = kNoId;
    EXPECT_EQ(driver->OpenDevice("Printer", nullptr), PORT_E_ILLEGAL);
    EXPECT_EQ(OpenDevice(nullptr, &id), PORT_E_ILLEGAL);
    EXPECT_EQ(id, kNoId);
    EXPECT_EQ(OpenDevice("", &id), PORT_E_ILLEGAL);
    EXPECT_EQ(id, kNoId);
    // The record is allocated before the registry is read. Its failure is therefore PORT_E_FAILURE
    // with the id untouched, not PORT_E_CONFIG with an id of 0.
    sim::FailNth(sim::Fault::Allocation, 1);  // the handle record
    EXPECT_EQ(OpenDevice("Printer", &id), PORT_E_FAILURE);
    EXPECT_EQ(id, kNoId);
}

TEST_F(RegistryConfigTest, ACompleteConfigurationOpensAHandleWithItsSettings) {
    Install("Printer");
    // The counter is a running total, so the test compares the difference: one successful open
    // closes its key exactly once.
    const uint64_t closes = sim::RegCloseCalls();
    uint32_t id = 0;
    ASSERT_EQ(OpenDevice("Printer", &id), PORT_SUCCESS);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(sim::RegCloseCalls(), closes + 1);

    // The same settings given explicitly match in all seven.
    PortSettings same = Settings("COM3", HANDSHAKE_NONE, 9600, 500);
    // A second handle must bring the settings of the open one, so its success shows how the
    // registry data was read: BaudRate 6 as 9600, Timeout 0x1f4 as 500 ms.
    uint32_t other = 0;
    EXPECT_EQ(driver->OpenWithSettings(&same, &other), PORT_SUCCESS);

    // CTS is off before the claim, so the claim's first reading finds it off. With no lines in the
    // mask, the handle can be not ready only because PortFlag 1 made it watch CTS.
    device->SetCts(false);
    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
    const plat::DCB dcb = device->CommState();
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, 0);
    EXPECT_EQ(dcb.StopBits, 0);
    EXPECT_EQ(device->OutQueue(), 4096u);
    int32_t readiness = -2;
    EXPECT_EQ(driver->GetProperty(PROP_LINE_STATUS, &readiness, id), PORT_SUCCESS);
    EXPECT_EQ(readiness, STATUS_NOT_READY) << "a handle of CTS mode";
    EXPECT_EQ(Impl(driver)->handshakeMask, 0u);
}

TEST_F(RegistryConfigTest, EachValueThroughItsTable) {
    struct Case {
        const char* name;
        uint32_t value;
        uint32_t expected;
        // A plain function pointer is enough, as the lambdas below capture nothing and so convert
        // to it.
        uint32_t (*read)(tarnwick::SerialPortDriver&);
    };
    auto baud = [](tarnwick::SerialPortDriver& d) { return d.baudRate; };
    auto parity = [](tarnwick::SerialPortDriver& d) { return uint32_t{d.parity}; };
    auto bits = [](tarnwick::SerialPortDriver& d) { return uint32_t{d.byteSize}; };
    auto stop = [](tarnwick::SerialPortDriver& d) { return uint32_t{d.stopBits}; };
    auto buffer = [](tarnwick::SerialPortDriver& d) { return d.outputBufferSize; };
    auto timeout = [](tarnwick::SerialPortDriver& d) { return d.timeoutMs.load(); };
    // The expected numbers are the codes of a Windows DCB. There odd parity is 1 and even is 2, so
    // Parity 1 and 2 change places. A stop bit code of 1 would mean one and a half bits, so Stop 1
    // has to become 0. BaudRate 13 is the last index accepted; OutputBuf and Timeout pass through
    // unchanged up to the largest DWORD.
    const Case cases[] = {
        {"BaudRate", 0, 150, baud},         {"BaudRate", 3, 1200, baud},
        {"BaudRate", 9, 56000, baud},       {"BaudRate", 11, 115200, baud},
        {"BaudRate", 13, 256000, baud},     {"Parity", 0, 0, parity},
        {"Parity", 1, 2, parity},           {"Parity", 2, 1, parity},  // even 1, odd 2
        {"Parity", 3, 3, parity},           {"Parity", 4, 4, parity},
        {"BitLength", 0, 7, bits},          {"BitLength", 1, 8, bits},
        {"Stop", 0, 0, stop},               {"Stop", 1, 0, stop},  // one stop bit, like 0
        {"Stop", 2, 2, stop},               {"OutputBuf", 0xFFFFFFFFu, 0xFFFFFFFFu, buffer},
        {"Timeout", 0, 0, timeout},         {"Timeout", 0xFFFFFFFFu, 0xFFFFFFFFu, timeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        Install("Device", {{c.name, Dword(c.value)}});
        uint32_t id = 0;
        ASSERT_EQ(OpenDevice("Device", &id), PORT_SUCCESS);
        EXPECT_EQ(c.read(*Impl(driver)), c.expected);
        ASSERT_EQ(driver->Close(id), PORT_SUCCESS);  // the next one brings its own settings
    }
    // These handles stay open together: the mode belongs to the handle and is not among the
    // settings that must match.
    for (uint32_t mode : {HANDSHAKE_NONE, HANDSHAKE_CTS, HANDSHAKE_DSR}) {
        Install("Device", {{"PortFlag", Dword(mode)}});
        uint32_t id = 0;
        ASSERT_EQ(OpenDevice("Device", &id), PORT_SUCCESS);
        EXPECT_EQ(ModeOf(id), mode);
    }
}

TEST_F(RegistryConfigTest, TheNameIsTakenUnchangedAndTheKeyOnlyRead) {
    // Creating the nested key creates "Group" above it as well, a key that exists but has no
    // values. The open of "Group" below depends on that.
    Install("Group\\Scanner");
    // Registration may be locked down: reading needs no right to write.
    sim::DenyRegAccess(kDevices + "\\Group\\Scanner", plat::KEY_SET_VALUE);
    uint32_t id = 0;
    EXPECT_EQ(OpenDevice("Group\\Scanner", &id), PORT_SUCCESS);
    EXPECT_EQ(OpenDevice("Group", &id), PORT_E_CONFIG) << "a key without the values";
    EXPECT_EQ(id, 0u);
}

TEST_F(RegistryConfigTest, EveryRefusalIsConfigStoresZeroAndClosesTheKeyOnce) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> overrides;
    };
    // Each case spoils one value of a complete device, so the refusal can come from nothing else.
    // The numbers are mostly the first ones past a table's end. 0xFFFFFFFF would slip under an
    // upper limit if it were compared as a signed -1. The hex(4) case has the right type but eight
    // bytes of data.
    const std::vector<Case> cases = {
        {"no Port", {{"Port", ""}}},
        {"no OutputBuf", {{"OutputBuf", ""}}},
        {"no Timeout", {{"Timeout", ""}}},
        {"no PortFlag", {{"PortFlag", ""}}},
        {"no Handshake", {{"Handshake", ""}}},
        {"no BaudRate", {{"BaudRate", ""}}},
        {"no Parity", {{"Parity", ""}}},
        {"no BitLength", {{"BitLength", ""}}},
        {"no Stop", {{"Stop", ""}}},
        {"Port as REG_EXPAND_SZ", {{"Port", "hex(2):43,00,4f,00,4d,00,33,00,00,00"}}},
        {"Port as REG_DWORD", {{"Port", "dword:00000003"}}},
        {"Port of 2 bytes", {{"Port", "\"C\""}}},
        {"Port of 3 bytes, no port name", {{"Port", "\"CO\""}}},
        {"Port COM100", {{"Port", "\"COM100\""}}},
        {"Port com3", {{"Port", "\"com3\""}}},
        {"Timeout as REG_BINARY", {{"Timeout", "hex:f4,01,00,00"}}},
        {"OutputBuf as REG_SZ", {{"OutputBuf", "\"4096\""}}},
        {"OutputBuf too large", {{"OutputBuf", "hex(4):00,10,00,00,00,00,00,00"}}},
        {"PortFlag 3", {{"PortFlag", Dword(3)}}},
        {"Handshake 3", {{"Handshake", Dword(3)}}},
        {"BaudRate 14", {{"BaudRate", Dword(14)}}},
        {"BaudRate 0xFFFFFFFF", {{"BaudRate", Dword(0xFFFFFFFFu)}}},
        {"Parity 5", {{"Parity", Dword(5)}}},
        {"BitLength 2", {{"BitLength", Dword(2)}}},
        {"Stop 3", {{"Stop", Dword(3)}}},
        {"Stop as REG_SZ", {{"Stop", "\"0\""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Install("Device", c.overrides);
        const uint64_t closes = sim::RegCloseCalls();
        uint32_t id = 0;
        EXPECT_EQ(OpenDevice("Device", &id), PORT_E_CONFIG);
        EXPECT_EQ(id, 0u);
        EXPECT_EQ(sim::RegCloseCalls(), closes + 1);
        EXPECT_EQ(sim::OpenRegKeys(), 0);
        // The handle record is allocated before the configuration is read, so this also shows that
        // a refusal frees it again.
        EXPECT_EQ(sim::LiveAllocations(), 1) << "only the driver";
    }
    uint32_t id = 0;
    EXPECT_EQ(OpenDevice("Nobody", &id), PORT_E_CONFIG) << "no such key";
    EXPECT_EQ(id, 0u);
    sim::DenyRegAccess(kDevices + "\\Device", plat::KEY_QUERY_VALUE);
    // The last case left "Stop" with the wrong type. Installing a complete device leaves the
    // denied right, which outlasts the new import, as the one reason for the refusal.
    Install("Device");
    EXPECT_EQ(OpenDevice("Device", &id), PORT_E_CONFIG) << "key not readable";
    sim::DenyRegAccess(kDevices + "\\Device", 0);
    EXPECT_EQ(OpenDevice("Device", &id), PORT_SUCCESS);
    EXPECT_EQ(id, 1u) << "no refused open used up an id";
}

// The text is ended by its first NUL, or by the end of what is stored.
// (String data in hex is spelled in UTF-16 in a version 5 file.)
TEST_F(RegistryConfigTest, PortTextWithoutOrBeforeItsNul) {
    // The first value stores no NUL, so the reader has to end the text itself. The second stores
    // "COM3", a NUL and then "99", which must not become part of the name.
    for (const char* data :
         {"hex(1):43,00,4f,00,4d,00,33,00", "hex(1):43,00,4f,00,4d,00,33,00,00,00,39,00,39,00"}) {
        SCOPED_TRACE(data);
        Install("Device", {{"Port", data}});
        uint32_t id = 0;
        ASSERT_EQ(OpenDevice("Device", &id), PORT_SUCCESS);
        EXPECT_STREQ(Impl(driver)->portName, "COM3");
        ASSERT_EQ(driver->Close(id), PORT_SUCCESS);
    }
}

// What the console host tells a technician about a short "Port": below 3
// bytes, NUL included, the value's size; from 3 on the text is read and left
// to the open's judgement of the name.
TEST_F(RegistryConfigTest, TheShortestPortTexts) {
    struct Case {
        const char* data;
        bool read;
        uint32_t size;  // of a refused one
        const char* text;  // of one read
    };
    // Sizes count the text as read, one byte a character, not the UTF-16 of the file: the four hex
    // bytes of "CO" without a NUL count as 2 and are refused. With its NUL "CO" has 3 bytes and is
    // read, although an open then refuses it as a port name.
    const Case cases[] = {
        {"\"\"", false, 1, nullptr},
        {"\"C\"", false, 2, nullptr},
        {"hex(1):43,00,4f,00", false, 2, nullptr},  // no NUL
        {"\"CO\"", true, 0, "CO"},
        {"hex(1):43,00,4f,00,4d,00", true, 0, "COM"},  // no NUL
        {"\"COM\"", true, 0, "COM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        Install("Device", {{"Port", c.data}});
        tarnwick::DeviceConfig config;
        ASSERT_EQ(tarnwick::ReadDeviceConfig("Device", &config, nullptr), c.read);
        if (c.read) {
            EXPECT_STREQ(config.portText, c.text);
        } else {
            EXPECT_EQ(config.problem.kind, tarnwick::ConfigProblem::TooShort);
            EXPECT_STREQ(config.problem.value, "Port");
            EXPECT_EQ(config.problem.size, c.size);
        }
        // Called after a refused read too. The text belongs to the config, so it is compared
        // before this.
        tarnwick::FreeDeviceConfig(&config);
    }
}

TEST_F(RegistryConfigTest, FailuresOfMemoryAndOfTheRegistryLeaveNothingBehind) {
    Install("Device");
    struct Case {
        sim::Fault kind;
        // The range of n is inclusive, counted from the moment the fault is armed. Allocations
        // start at 2, as a failure of the first gives another result; the ten queries are two for
        // "Port" and eight for the other values.
        uint64_t from, to;
    };
    // Allocations: the handle record (refused before any reading), the key
    // path, the text of "Port". Queries: two for "Port", one for each other.
    const Case cases[] = {{sim::Fault::Allocation, 2, 3},
                          {sim::Fault::RegOpenKeyEx, 1, 1},
                          {sim::Fault::RegQueryValueEx, 1, 10}};
    for (const Case& c : cases) {
        for (uint64_t n = c.from; n <= c.to; ++n) {
            SCOPED_TRACE(std::string(sim::FaultName(c.kind)) + " #" + std::to_string(n));
            const uint64_t fired = sim::FaultsFired();
            sim::FailNth(c.kind, n);
            uint32_t id = kNoId;
            EXPECT_EQ(driver->OpenDevice("Device", &id), PORT_E_CONFIG);
            sim::DisarmAll();
            // Shows that the n-th call really took place. If an open made fewer calls, the fault
            // would not fire and the case would prove nothing.
            EXPECT_EQ(sim::FaultsFired(), fired + 1);
            EXPECT_EQ(id, 0u);
            EXPECT_EQ(sim::OpenRegKeys(), 0);
            EXPECT_EQ(sim::LiveAllocations(), 1);
        }
    }
}

TEST_F(RegistryConfigTest, TheMaskOnlyGrowsEvenWhenTheOpenFails) {
    // Handshake 2 is valid and joins the mask before BaudRate 20, past the table's end, refuses
    // the open. The mask is not taken back.
    Install("Broken", {{"Handshake", Dword(2)}, {"BaudRate", Dword(20)}});
    uint32_t id = 0;
    EXPECT_EQ(OpenDevice("Broken", &id), PORT_E_CONFIG);
    EXPECT_EQ(Impl(driver)->handshakeMask, 2u);

    Install("Cts", {{"Handshake", Dword(1)}});
    Install("Dsr", {{"Handshake", Dword(2)}});
    uint32_t a = 0, b = 0;
    ASSERT_EQ(OpenDevice("Cts", &a), PORT_SUCCESS);
    ASSERT_EQ(OpenDevice("Dsr", &b), PORT_SUCCESS);
    // The mask is the union of the devices' values, 1 | 2 = 3. Closing the handles that brought
    // them, even the last one, removes no line.
    EXPECT_EQ(Impl(driver)->handshakeMask, 3u);
    EXPECT_EQ(driver->Close(a), PORT_SUCCESS);
    EXPECT_EQ(driver->Close(b), PORT_SUCCESS);
    EXPECT_EQ(Impl(driver)->handshakeMask, 3u);
}

TEST_F(RegistryConfigTest, ASecondDeviceMustMatchTheOpenHandles) {
    Install("First");
    Install("OtherPort", {{"Port", "\"COM4\""}});
    // Index 7 is valid in itself; the open is refused because the rate differs from that of the
    // open handle.
    Install("OtherBaud", {{"BaudRate", Dword(7)}});
    Install("OtherMode", {{"PortFlag", Dword(2)}});
    uint32_t first = 0, id = 0;
    ASSERT_EQ(OpenDevice("First", &first), PORT_SUCCESS);
    EXPECT_EQ(OpenDevice("OtherPort", &id), PORT_E_CONFIG);
    EXPECT_EQ(OpenDevice("OtherBaud", &id), PORT_E_CONFIG);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(OpenDevice("OtherMode", &id), PORT_SUCCESS);
    // The two refused opens used up no id, so the next number follows directly.
    EXPECT_EQ(id, first + 1);
    EXPECT_EQ(ModeOf(id), static_cast<uint32_t>(HANDSHAKE_DSR));
}

// Every handle with a mode watches the mask's lines as well; a handle
// without a mode never waits.
TEST_F(RegistryConfigTest, TheMaskHoldsWritesOfHandlesWithAMode) {
    Install("Printer", {{"Handshake", Dword(2)}});  // CTS handle, DSR added
    uint32_t cts = 0;
    ASSERT_EQ(OpenDevice("Printer", &cts), PORT_SUCCESS);
    const uint32_t none = Open(Settings("COM3", HANDSHAKE_NONE, 9600, 500));
    // CTS stays on, so only the DSR line from the mask can hold the write of the CTS handle.
    device->SetDsr(false);
    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);

    uint64_t start = sim::NowMicros();
    EXPECT_EQ(driver->Write("held", 4, 1, 0, cts), PORT_E_TIMEOUT);
    // Simulated time makes the wait exact: Timeout 0x1f4 is 500 ms, or 500000 microseconds. The
    // write waits inside the call and is then refused.
    EXPECT_EQ(sim::NowMicros() - start, 500000u);
    start = sim::NowMicros();
    EXPECT_EQ(driver->Write("free", 4, 2, 0, none), PORT_SUCCESS);
    // No simulated time has passed: the handle without a mode does not wait, although DSR is in
    // the mask and still off.
    EXPECT_EQ(sim::NowMicros(), start);

    device->SetDsr(true);
    // Gives the line monitor time to see DSR on again, so that the next write finds its lines
    // ready and returns without waiting.
    RunFor(300);
    start = sim::NowMicros();
    EXPECT_EQ(driver->Write("now", 3, 3, 0, cts), PORT_SUCCESS);
    EXPECT_EQ(sim::NowMicros(), start);
    // The whole output is compared, so this also shows that "held", refused after its time-out,
    // was not sent later.
    EXPECT_TRUE(RunUntil([&] { return device->OutputText() == "freenow"; }));
}

}  // namespace
}  // namespace tarnwick_test
