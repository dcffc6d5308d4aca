// The simulated registry, as the library uses it: registration writes a
// string under HKEY_LOCAL_MACHINE, device configuration reads a key's values
// by size first and then data, and both depend on the exact Win32 codes.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/kernel_internal.h"
#include "platform/sim/sim_kernel.h"

namespace {

using plat::HKEY;
using plat::HKEY_LOCAL_MACHINE;

// Exercises the simulated registry from two sides: the plat calls take a root handle and a path
// below it, while the sim helpers take a full path that begins with the root's name, which is why
// some paths exist in both forms. Tests usually set up or check through one side and act through
// the other, so a mistake in one is not hidden by the same mistake in the reverse direction. The
// fixture empties the registry before a test and expects no open key after it, so key handles
// opened on success must be closed.
const std::string kRegistration = "Software\\TRELK\\OPOS\\LineWarden1.0";
// Built from the constant above it, which works because globals of one source file are initialised
// from top to bottom; the order of these definitions matters.
const std::string kRegistrationPath = "HKEY_LOCAL_MACHINE\\" + kRegistration;
const std::string kDevices = "HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS";
const std::string kPrinter = "Software\\OLEforRetail\\ServiceOPOS\\Printer";
const std::string kPrinterPath = "HKEY_LOCAL_MACHINE\\" + kPrinter;

// The code expected when a call goes through a handle whose key has been deleted in the meantime.
constexpr int32_t kKeyDeleted = 1018;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Text as a caller stores it when it counts the terminator: "COM3" becomes five bytes.
std::vector<uint8_t> TextWithNul(const std::string& text) {
    std::vector<uint8_t> data = Bytes(text);
    data.push_back(0);
    return data;
}

// Lowest byte first, as the registry stores a dword: 1000 is 0x3E8 and gives E8 03 00 00.
std::vector<uint8_t> Dword(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// Reads past the plat calls and needs no key handle. The odd starting type and empty data keep a
// failed look-up from passing for a real value.
sim::RegValue Stored(const std::string& keyPath, const std::string& name) {
    sim::RegValue value{0xFFFFFFFFu, {}};
    EXPECT_TRUE(sim::GetRegValue(keyPath, name, &value)) << keyPath << " \"" << name << "\"";
    return value;
}

// Resets the registry alone, without the kernel fixture, as these tests need neither the simulated
// clock nor its threads.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { sim::detail::ResetRegistry(); }
    void TearDown() override { EXPECT_EQ(sim::OpenRegKeys(), 0) << "a key was left open"; }
};

TEST_F(RegistryTest, ValueReadsBackWithTheTypeAndSizeItWasWrittenWith) {
    struct Case {
        const char* what;
        const char* name;
        uint32_t type;
        std::vector<uint8_t> data;
        // Written out as a number and not taken from the data: "Tarnwick.dll" has 12 characters,
        // and its NUL makes 13. A string stored without a NUL keeps its 4 bytes; none is added.
        uint32_t expectedSize;
    };
    const Case cases[] = {
        {"registration string with its NUL", "COM", plat::REG_SZ, TextWithNul("Tarnwick.dll"), 13},
        {"string written without a NUL", "Port", plat::REG_SZ, Bytes("COM3"), 4},
        {"dword", "Timeout", plat::REG_DWORD, Dword(1000), 4},
        {"default value", "", plat::REG_SZ, TextWithNul("x"), 2},
        {"empty binary", "Blob", plat::REG_BINARY, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HKEY key = nullptr;
        // The first case creates the key and the later ones find it there, so their values gather
        // in one key. The default value written here is read again after the loop.
        ASSERT_EQ(plat::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kRegistration.c_str(), 0, plat::KEY_SET_VALUE, &key),
                  0);
        // For the empty case the data pointer may be null, which must be accepted together with a
        // size of 0.
        ASSERT_EQ(plat::RegSetValueEx(key, c.name, c.type, c.data.data(), static_cast<uint32_t>(c.data.size())),
                  0);
        EXPECT_EQ(plat::RegCloseKey(key), 0);

        // Reopened in another case, as a reader that did not write the key would.
        ASSERT_EQ(plat::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\trelk\\opos\\LINEWARDEN1.0", 0, plat::KEY_READ,
                                     &key),
                  0);
        uint32_t type = 0;
        uint32_t size = 0;
        // The first half of the usual two-step read: without a buffer the call succeeds and
        // reports type and size.
        EXPECT_EQ(plat::RegQueryValueEx(key, c.name, &type, nullptr, &size), 0);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.expectedSize);

        // One byte longer than the size that is offered. The spare byte keeps its pattern unless
        // the read goes too far.
        std::vector<uint8_t> buffer(size + 1, 0xAA);
        // Cleared so that the second call has to report the type again.
        type = 0;
        EXPECT_EQ(plat::RegQueryValueEx(key, c.name, &type, buffer.data(), &size), 0);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + size), c.data);
        EXPECT_EQ(buffer[size], 0xAA) << "wrote past the value";
        EXPECT_EQ(plat::RegCloseKey(key), 0);

        // Checks what is really stored, so that a write and a read that distort the data in
        // opposite ways would not go unnoticed.
        EXPECT_EQ(Stored(kRegistrationPath, c.name).data, c.data);
    }
    // A null name is the default value as well.
    HKEY key = nullptr;
    ASSERT_EQ(plat::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kRegistration.c_str(), 0, plat::KEY_READ, &key), 0);
    uint32_t size = 0;
    EXPECT_EQ(plat::RegQueryValueEx(key, nullptr, nullptr, nullptr, &size), 0);
    // The default value written by the loop: "x" and its NUL.
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(plat::RegCloseKey(key), 0);
}

TEST_F(RegistryTest, CreateMakesMissingKeysAndKeepsExistingOnes) {
    // Also makes the keys on the way, including the Software key opened next.
    sim::SetRegDword(kDevices + "\\Old", "Kept", 7);
    HKEY software = nullptr;
    ASSERT_EQ(plat::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software", 0, plat::KEY_READ | plat::KEY_WRITE, &software), 0);

    // Relative to an open key, through keys that exist and keys that do not.
    HKEY device = nullptr;
    // The first three components exist and the last two do not, so one call has to walk through
    // old keys and make two new ones.
    ASSERT_EQ(plat::RegCreateKeyEx(software, "OLEforRetail\\ServiceOPOS\\Old\\Sub\\Deep", 0, plat::KEY_SET_VALUE,
                                   &device),
              0);
    EXPECT_TRUE(sim::RegKeyExists(kDevices + "\\Old\\Sub"));
    // The short root name and lower case must lead to the same key.
    EXPECT_TRUE(sim::RegKeyExists("HKLM\\software\\oleforretail\\serviceopos\\old\\sub\\deep"));
    // Creating a key below an existing one must leave that one's values as they were.
    EXPECT_EQ(Stored(kDevices + "\\Old", "Kept").data, Dword(7));
    EXPECT_EQ(plat::RegCloseKey(device), 0);
    EXPECT_EQ(plat::RegCloseKey(software), 0);
}

TEST_F(RegistryTest, FailuresReturnTheirWin32Code) {
    sim::SetRegDword(kPrinterPath, "Timeout", 1000);
    // Opens the key with just the rights a case needs. The case closes it again, because the loop
    // expects no open key after each call.
    auto openPrinter = [](uint32_t access) {
        HKEY key = nullptr;
        EXPECT_EQ(plat::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kPrinter.c_str(), 0, access, &key), 0);
        return key;
    };
    struct Case {
        const char* what;
        // Registry calls return their code directly, so the cases compare the return value and not
        // GetLastError.
        int32_t expected;
        std::function<int32_t()> call;
    };
    const Case cases[] = {
        {"missing key; the handle is cleared", plat::ERROR_FILE_NOT_FOUND,
         [] {
             // Starts as a non-null junk value, so that the check below can see the failed open
             // clear it.
             HKEY key = reinterpret_cast<HKEY>(uintptr_t{0x1234});
             int32_t rc = plat::RegOpenKeyEx(HKEY_LOCAL_MACHINE, (kPrinter + "\\Tray").c_str(), 0,
                                             plat::KEY_READ, &key);
             EXPECT_EQ(key, nullptr);
             return rc;
         }},
        {"missing value", plat::ERROR_FILE_NOT_FOUND,
         [&] {
             HKEY key = openPrinter(plat::KEY_READ);
             uint32_t size = 0;
             // Asks for the size only; a missing value must be reported even when no data is
             // requested.
             int32_t rc = plat::RegQueryValueEx(key, "Stop", nullptr, nullptr, &size);
             plat::RegCloseKey(key);
             return rc;
         }},
        {"deleting a missing value", plat::ERROR_FILE_NOT_FOUND,
         [&] {
             HKEY key = openPrinter(plat::KEY_SET_VALUE);
             int32_t rc = plat::RegDeleteValue(key, "Stop");
             plat::RegCloseKey(key);
             return rc;
         }},
        {"query through a closed key", plat::ERROR_INVALID_HANDLE,
         [&] {
             HKEY key = openPrinter(plat::KEY_READ);
             // Closed before the query on purpose: the handle was good once, and must not work any
             // more even though its key still exists.
             plat::RegCloseKey(key);
             uint32_t size = 0;
             return plat::RegQueryValueEx(key, "Timeout", nullptr, nullptr, &size);
         }},
        {"query through a null key", plat::ERROR_INVALID_HANDLE,
         [] {
             uint32_t size = 0;
             return plat::RegQueryValueEx(nullptr, "Timeout", nullptr, nullptr, &size);
         }},
        {"closing a key twice", plat::ERROR_INVALID_HANDLE,
         [&] {
             HKEY key = openPrinter(plat::KEY_READ);
             plat::RegCloseKey(key);
             // The second close must fail and is the result of the case; the first has already
             // brought the open count back to zero.
             return plat::RegCloseKey(key);
         }},
        {"opening below a closed key", plat::ERROR_INVALID_HANDLE,
         [&] {
             HKEY software = nullptr;
             EXPECT_EQ(plat::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software", 0, plat::KEY_READ, &software), 0);
             // Closing the parent makes its handle useless as a starting point, although the key
             // below it exists.
             plat::RegCloseKey(software);
             HKEY key = nullptr;
             return plat::RegOpenKeyEx(software, "OLEforRetail", 0, plat::KEY_READ, &key);
         }},
        {"a buffer without a size", plat::ERROR_INVALID_PARAMETER,
         [&] {
             HKEY key = openPrinter(plat::KEY_READ);
             uint8_t buffer[4];
             // Without a size the call cannot know how much the buffer holds, so it must refuse
             // and not guess.
             int32_t rc = plat::RegQueryValueEx(key, "Timeout", nullptr, buffer, nullptr);
             plat::RegCloseKey(key);
             return rc;
         }},
        {"no place for the key", plat::ERROR_INVALID_PARAMETER,
         [] { return plat::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kPrinter.c_str(), 0, plat::KEY_READ, nullptr); }},
        {"an empty path component", plat::ERROR_INVALID_PARAMETER,
         [] {
             // The doubled backslash leaves an empty name in the middle of the path. The check
             // after the loop makes sure that no key was made from the rest.
             HKEY key = nullptr;
             return plat::RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\\\Tarnwick", 0, plat::KEY_SET_VALUE, &key);
         }},
        {"data missing for a size", plat::ERROR_INVALID_PARAMETER,
         [&] {
             HKEY key = openPrinter(plat::KEY_SET_VALUE);
             // Null data goes only with a size of 0; here five bytes are claimed, and the call
             // must refuse before reading them.
             int32_t rc = plat::RegSetValueEx(key, "Port", plat::REG_SZ, nullptr, 5);
             plat::RegCloseKey(key);
             return rc;
         }},
        {"a key deleted while open", kKeyDeleted,
         [&] {
             HKEY key = openPrinter(plat::KEY_READ);
             // Deletes the parent with everything below it, so the open printer key goes too. Its
             // handle stays open: a query gives the special code, yet closing it still succeeds.
             sim::DeleteRegKey(kDevices);
             uint32_t size = 0;
             int32_t rc = plat::RegQueryValueEx(key, "Timeout", nullptr, nullptr, &size);
             EXPECT_EQ(plat::RegCloseKey(key), 0);
             // Puts back the value that the deletion removed, since the loop checks it after each
             // case.
             sim::SetRegDword(kPrinterPath, "Timeout", 1000);
             return rc;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The call has to run before the two checks below, which look for what it left behind: an
        // open handle or a changed value.
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(sim::OpenRegKeys(), 0);
        EXPECT_EQ(Stored(kPrinterPath, "Timeout").data, Dword(1000));
    }
    EXPECT_FALSE(sim::RegKeyExists("HKLM\\Software\\Tarnwick"));
}

TEST_F(RegistryTest, TooSmallBufferGivesMoreDataAndTheNeededSize) {
    sim::SetRegString(kRegistrationPath, "COM", "Tarnwick.dll");
    sim::SetRegDword(kRegistrationPath, "Timeout", 1000);
    HKEY key = nullptr;
    ASSERT_EQ(plat::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kRegistration.c_str(), 0, plat::KEY_READ, &key), 0);

    struct Case {
        const char* name;
        // The size told to the call. The real buffer has 64 bytes throughout, so a call that
        // ignores this size shows as changed bytes and not as an overrun.
        uint32_t offered;
        int32_t expected;
        // What the call must store back: the size of the value, not of the buffer. Offering 64 for
        // a 13-byte string gives 13, and so does offering 12.
        uint32_t sizeAfter;
    };
    // The string needs 13 bytes, so 12 is one short and 13 just fits. An offer of 0 with a real
    // buffer is an error, unlike the size query, which passes no buffer and succeeds.
    const Case cases[] = {
        {"COM", 12, plat::ERROR_MORE_DATA, 13},
        {"COM", 0, plat::ERROR_MORE_DATA, 13},
        {"COM", 13, plat::ERROR_SUCCESS, 13},
        {"COM", 64, plat::ERROR_SUCCESS, 13},
        {"Timeout", 2, plat::ERROR_MORE_DATA, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " offered " + std::to_string(c.offered));
        std::vector<uint8_t> buffer(64, 0xAA);
        uint32_t type = 0;
        uint32_t size = c.offered;
        EXPECT_EQ(plat::RegQueryValueEx(key, c.name, &type, buffer.data(), &size), c.expected);
        EXPECT_EQ(size, c.sizeAfter);
        // The type is reported even when the data is refused.
        EXPECT_EQ(type, std::string(c.name) == "COM" ? plat::REG_SZ : plat::REG_DWORD);
        if (c.expected == plat::ERROR_MORE_DATA) {
            // Nothing may be copied on refusal, not even the part that would fit.
            EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xAA)) << "a refused read wrote into the buffer";
        }
    }
    EXPECT_EQ(plat::RegCloseKey(key), 0);
}

TEST_F(RegistryTest, DeniedSubtreeRefusesOpenAndCreate) {
    struct Case {
        const char* what;
        const char* denied;
        // The rights taken away from the denied key and from what lies below it. Refusing writes
        // must leave reading possible, as one of the cases checks.
        uint32_t deniedMask;
        bool create;
        const char* path;
        uint32_t access;
        int32_t expected;
    };
    // The denial is to reach down a subtree but neither up to the parent nor sideways. The sibling
    // case ends in an extra letter, so a plain prefix comparison of the paths would wrongly refuse
    // it.
    const Case cases[] = {
        {"registering without write rights", "HKEY_LOCAL_MACHINE\\Software\\TRELK", plat::KEY_SET_VALUE, true,
         "Software\\TRELK\\OPOS\\LineWarden1.0", plat::KEY_SET_VALUE, plat::ERROR_ACCESS_DENIED},
        {"creating the denied key itself", "HKLM\\Software\\TRELK", plat::KEY_WRITE, true, "Software\\TRELK",
         plat::KEY_SET_VALUE, plat::ERROR_ACCESS_DENIED},
        {"opening for reading below a write-denied key", "HKLM\\Software\\TRELK", plat::KEY_WRITE, false,
         "Software\\TRELK\\OPOS", plat::KEY_READ, plat::ERROR_SUCCESS},
        {"opening for reading below a read-denied key", "HKLM\\SOFTWARE\\trelk", plat::KEY_READ, false,
         "Software\\TRELK\\OPOS", plat::KEY_READ, plat::ERROR_ACCESS_DENIED},
        {"a sibling whose name extends the denied one", "HKLM\\Software\\TRELK", plat::KEY_READ, false,
         "Software\\TRELKX", plat::KEY_READ, plat::ERROR_SUCCESS},
        {"the parent of the denied key", "HKLM\\Software\\TRELK\\OPOS", plat::KEY_READ, false, "Software\\TRELK",
         plat::KEY_READ, plat::ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's denial together with its keys.
        sim::detail::ResetRegistry();
        // Planted before the denial is set. These two calls make the parent, the child and the
        // sibling with the longer name that the cases open.
        sim::SetRegDword("HKLM\\Software\\TRELK\\OPOS", "Kept", 1);
        sim::SetRegDword("HKLM\\Software\\TRELKX", "Kept", 1);
        sim::DenyRegAccess(c.denied, c.deniedMask);
        // Noted before the call because the cases differ: one create asks for a key that is not
        // there yet, another for one that is. Either way a refused call must leave this as it was.
        const bool existed = sim::RegKeyExists(std::string("HKLM\\") + c.path);

        // Not null, so that a refused call has to clear it to pass the check below.
        HKEY key = reinterpret_cast<HKEY>(uintptr_t{0x1234});
        const int32_t rc = c.create ? plat::RegCreateKeyEx(HKEY_LOCAL_MACHINE, c.path, 0, c.access, &key)
                                    : plat::RegOpenKeyEx(HKEY_LOCAL_MACHINE, c.path, 0, c.access, &key);
        EXPECT_EQ(rc, c.expected);
        if (rc == 0) {
            EXPECT_EQ(plat::RegCloseKey(key), 0);
        } else {
            EXPECT_EQ(key, nullptr);
            EXPECT_EQ(sim::RegKeyExists(std::string("HKLM\\") + c.path), existed) << "a refused create made keys";
        }
    }
}

TEST_F(RegistryTest, KeyHandleGrantsOnlyTheRightsItWasOpenedWith) {
    struct Case {
        const char* what;
        uint32_t access;
        // The next three fields are the codes expected from reading, writing and deleting a value
        // through one handle.
        int32_t query;
        int32_t set;
        int32_t remove;
    };
    constexpr int32_t ok = plat::ERROR_SUCCESS;
    constexpr int32_t denied = plat::ERROR_ACCESS_DENIED;
    const Case cases[] = {
        {"set only, as registration opens it", plat::KEY_SET_VALUE, denied, ok, ok},
        {"read, as device configuration opens it", plat::KEY_READ, ok, denied, denied},
        {"query only", plat::KEY_QUERY_VALUE, ok, denied, denied},
        {"read and write", plat::KEY_READ | plat::KEY_WRITE, ok, ok, ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew in each round, because a handle with write rights deletes the value at the
        // end of the round.
        sim::SetRegString(kRegistrationPath, "COM", "Tarnwick.dll");
        HKEY key = nullptr;
        ASSERT_EQ(plat::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kRegistration.c_str(), 0, c.access, &key), 0);

        uint32_t size = 0;
        EXPECT_EQ(plat::RegQueryValueEx(key, "COM", nullptr, nullptr, &size), c.query);
        const uint32_t one = 1;
        // Writes a second name, so that the delete below can be judged separately from the set.
        EXPECT_EQ(plat::RegSetValueEx(key, "Other", plat::REG_DWORD, &one, sizeof one), c.set);
        // Comes after the query, which needs the value to be there. Deleting depends on the same
        // right as setting, so both are refused or granted together.
        EXPECT_EQ(plat::RegDeleteValue(key, "COM"), c.remove);
        // The null pointer asks only whether the value exists. It must still be there exactly when
        // the delete was refused.
        EXPECT_EQ(sim::GetRegValue(kRegistrationPath, "COM", nullptr), c.remove != ok) << "a refused delete";
        EXPECT_EQ(sim::GetRegValue(kRegistrationPath, "Other", nullptr), c.set == ok) << "a refused set";
        EXPECT_EQ(plat::RegCloseKey(key), 0);
        // Removes "Other" along with the key; otherwise a value set in one round would look like a
        // refused set that went through in the next.
        sim::DeleteRegKey(kRegistrationPath);
    }
}

TEST_F(RegistryTest, ImportsDeviceConfiguration) {
    // These three values cover what an import may remove or must leave: a single value deleted by
    // the text, a key deleted with its subkey, and a key the text does not mention.
    sim::SetRegDword(kPrinterPath, "Stale", 1);
    sim::SetRegDword(kDevices + "\\Old\\Sub", "Gone", 1);
    sim::SetRegDword(kDevices + "\\Scanner", "Timeout", 500);

    // Not empty at first, so the check below shows that a successful import clears it.
    std::string error = "untouched";
    // The hex(2) bytes are UTF-16 here, two to a character with the low one first: 25 00 is %, 50
    // 00 is P, and the closing 00 00 is the NUL. "Path" thus becomes the eight bytes of "%P%\log"
    // with its NUL. The backslash after hex:de,ad carries "Logo" on to the next line, so its four
    // bytes form one value.
    ASSERT_TRUE(sim::ImportReg(R"(Windows Registry Editor Version 5.00

; A receipt printer on COM3, 9600 baud, CTS handshake.
[HKEY_LOCAL_MACHINE\Software\OLEforRetail\ServiceOPOS\Printer]
@="Receipt printer"
"Port"="COM3"
"Timeout"=dword:000003e8
"PortFlag"=dword:00000001
"Path"=hex(2):25,00,50,00,25,00,5c,00,6c,00,6f,00,67,00,00,00
"Odd"=hex(2):4f,00,37,00,00
"Logo"=hex:de,ad,\
  be,ef
"Note"="say \"hi\" to C:\\pos"
"Empty"=""
"Stale"=-

[-HKEY_LOCAL_MACHINE\Software\OLEforRetail\ServiceOPOS\Old]
)",
                               &error))
        << error;
    EXPECT_EQ(error, "");

    struct Expected {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> data;
    };
    // The dword 000003e8 is 1000. In "Odd" the pairs 4f 00 and 37 00 give two characters and the
    // single 00 left over is dropped, so this value ends without a NUL. The empty string still
    // stores its terminator.
    const Expected values[] = {
        {"", plat::REG_SZ, TextWithNul("Receipt printer")},
        {"Port", plat::REG_SZ, TextWithNul("COM3")},
        {"Timeout", plat::REG_DWORD, Dword(1000)},
        {"PortFlag", plat::REG_DWORD, Dword(1)},
        // What the ANSI calls read back from the file's UTF-16 bytes.
        {"Path", plat::REG_EXPAND_SZ, TextWithNul("%P%\\log")},
        // An odd count, as regedit takes it: the lone last byte is no character.
        {"Odd", plat::REG_EXPAND_SZ, {0x4f, 0x37}},
        {"Logo", plat::REG_BINARY, {0xde, 0xad, 0xbe, 0xef}},
        {"Note", plat::REG_SZ, TextWithNul("say \"hi\" to C:\\pos")},
        {"Empty", plat::REG_SZ, {0}},
    };
    for (const Expected& v : values) {
        SCOPED_TRACE(v.name);
        // The copy is taken once, so type and data come from the same look-up.
        const sim::RegValue stored = Stored(kPrinterPath, v.name);
        EXPECT_EQ(stored.type, v.type);
        EXPECT_EQ(stored.data, v.data);
    }
    EXPECT_FALSE(sim::GetRegValue(kPrinterPath, "Stale", nullptr));
    EXPECT_FALSE(sim::RegKeyExists(kDevices + "\\Old"));
    // The section with a leading minus names only the parent; its subkey has to go as well.
    EXPECT_FALSE(sim::RegKeyExists(kDevices + "\\Old\\Sub"));
    EXPECT_EQ(Stored(kDevices + "\\Scanner", "Timeout").data, Dword(500)) << "a device the text does not name";
}

TEST_F(RegistryTest, ImportsRegedit4TextWithItsStringBytesAsWritten) {
    // Under this older header the hex(2) bytes are single-byte text: 43 3a 00 is "C:" with its NUL
    // and is stored as it stands, where the newer header would pair the bytes. The text also uses
    // CRLF line ends, the short root name and no place for an error message.
    ASSERT_TRUE(sim::ImportReg("REGEDIT4\r\n\r\n[HKLM\\Software\\OLEforRetail\\ServiceOPOS\\Printer]\r\n"
                               "\"Path\"=hex(2):43,3a,00\r\n\"Port\"=\"COM5\"\r\n"));
    EXPECT_EQ(Stored(kPrinterPath, "Path").data, TextWithNul("C:"));
    EXPECT_EQ(Stored(kPrinterPath, "Port").data, TextWithNul("COM5"));
}

TEST_F(RegistryTest, MalformedImportNamesTheLineAndChangesNothing) {
    const std::string header = "Windows Registry Editor Version 5.00\n";
    const std::string scanner = "[HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\Scanner]\n";
    const std::string good = header + scanner + "\"Port\"=\"COM4\"\n";  // lines 1 to 3
    struct Case {
        const char* what;
        std::string text;
        const char* line;
    };
    const Case cases[] = {
        {"no header", scanner + "\"Port\"=\"COM4\"\n", "line 1:"},
        {"dword of nine digits", good + "\"Timeout\"=dword:000003e80\n", "line 4:"},
        {"dword not in hex", good + "\"Timeout\"=dword:0000003g\n", "line 4:"},
        {"bad hex byte", good + "\"Logo\"=hex:de,xy\n", "line 4:"},
        {"bad byte on a continuation line", good + "\"Logo\"=hex:de,\\\n  1ff\n", "line 4:"},
        {"continued past the end", good + "\"Logo\"=hex:de,\\\n", "line 4:"},
        {"bad hex type", good + "\"Path\"=hex(z):00\n", "line 4:"},
        {"unterminated string", good + "\"Note\"=\"COM4\n", "line 4:"},
        {"unknown escape", good + "\"Note\"=\"C:\\pos\"\n", "line 4:"},
        {"text after the string", good + "\"Note\"=\"COM4\" x\n", "line 4:"},
        {"no equals sign", good + "\"Note\" \"COM4\"\n", "line 4:"},
        {"unknown data", good + "\"Note\"=COM4\n", "line 4:"},
        {"stray text", good + "Port=COM4\n", "line 4:"},
        {"foreign root", good + "[HKEY_CURRENT_USER\\Software]\n", "line 4:"},
        {"unclosed key name", good + "[HKEY_LOCAL_MACHINE\\Software\n", "line 4:"},
        {"value after a key deletion", good + "[-HKLM\\Software\\X]\n\"A\"=dword:1\n", "line 5:"},
        {"value before any key", header + "\"Port\"=\"COM4\"\n", "line 2:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::detail::ResetRegistry();
        // An existing value outside the text, there to show that a failed import leaves the rest
        // of the registry alone.
        sim::SetRegDword(kPrinterPath, "Timeout", 1000);
        std::string error;
        EXPECT_FALSE(sim::ImportReg(c.text, &error));
        // Searching backwards from position 0 can match only at the very start, so this tests that
        // the message begins with the expected line.
        EXPECT_EQ(error.rfind(c.line, 0), 0u) << error;
        EXPECT_FALSE(sim::RegKeyExists(kDevices + "\\Scanner")) << "lines before the bad one were applied";
        EXPECT_EQ(Stored(kPrinterPath, "Timeout").data, Dword(1000));
    }
}

TEST_F(RegistryTest, CountsOpenKeysAndCloseCalls) {
    sim::SetRegDword(kPrinterPath, "Timeout", 1000);
    HKEY first = nullptr;
    HKEY second = nullptr;
    HKEY missing = nullptr;
    ASSERT_EQ(plat::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kPrinter.c_str(), 0, plat::KEY_READ, &first), 0);
    // Opens the same key a second time. Handles are counted, not keys, so this makes two.
    ASSERT_EQ(plat::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kPrinter.c_str(), 0, plat::KEY_SET_VALUE, &second), 0);
    EXPECT_NE(first, second);
    // A failed open hands out nothing to close and must not raise the count.
    EXPECT_EQ(plat::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Nothing", 0, plat::KEY_READ, &missing),
              plat::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(sim::OpenRegKeys(), 2);
    // The internal count must agree with the public one.
    EXPECT_EQ(sim::detail::LiveRegistryHandles(), 2);

    EXPECT_EQ(plat::RegCloseKey(first), 0);
    EXPECT_EQ(plat::RegCloseKey(first), plat::ERROR_INVALID_HANDLE);
    // Closing the predefined root succeeds, but it was never counted as open, so only the first
    // key's close brings the count down to 1.
    EXPECT_EQ(plat::RegCloseKey(HKEY_LOCAL_MACHINE), 0);
    EXPECT_EQ(sim::OpenRegKeys(), 1);
    // Counts calls, not successes: one good close, one on a closed handle and one on the root make
    // 3.
    EXPECT_EQ(sim::RegCloseCalls(), 3u);

    // Reset forgets the keys and the count; the old handle stays invalid.
    sim::detail::ResetRegistry();
    // The second key was still open, so this zero comes from the reset and not from a close.
    EXPECT_EQ(sim::OpenRegKeys(), 0);
    EXPECT_EQ(sim::RegCloseCalls(), 0u);
    EXPECT_EQ(plat::RegCloseKey(second), plat::ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, InjectedFaultFailsTheCallAndChangesNothing) {
    struct Case {
        sim::Fault kind;
        uint32_t error;  // 0: the kind's default
        int32_t expected;
        std::function<int32_t(HKEY key)> call;
    };
    const Case cases[] = {
        {sim::Fault::RegCreateKeyEx, 0, plat::ERROR_ACCESS_DENIED,
         [](HKEY) {
             // Non-null at first, to see that the injected failure clears the handle just as a
             // real one does.
             HKEY created = reinterpret_cast<HKEY>(uintptr_t{0x1234});
             int32_t rc = plat::RegCreateKeyEx(HKEY_LOCAL_MACHINE, (kPrinter + "\\Tray").c_str(), 0,
                                               plat::KEY_SET_VALUE, &created);
             EXPECT_EQ(created, nullptr);
             return rc;
         }},
        {sim::Fault::RegOpenKeyEx, plat::ERROR_FILE_NOT_FOUND, plat::ERROR_FILE_NOT_FOUND,
         [](HKEY) {
             HKEY opened = nullptr;
             // The key exists, so the not-found code can only come from the injected fault.
             return plat::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kPrinter.c_str(), 0, plat::KEY_READ, &opened);
         }},
        {sim::Fault::RegSetValueEx, 0, plat::ERROR_ACCESS_DENIED,
         [](HKEY key) {
             // Differs from the stored 1000, so a set that failed in name only would show in the
             // check after the call.
             const uint32_t value = 5;
             return plat::RegSetValueEx(key, "Timeout", plat::REG_DWORD, &value, sizeof value);
         }},
        {sim::Fault::RegQueryValueEx, plat::ERROR_GEN_FAILURE, plat::ERROR_GEN_FAILURE,
         [](HKEY key) {
             // An arbitrary size that a failing query must leave as it is.
             uint32_t size = 77;
             int32_t rc = plat::RegQueryValueEx(key, "Timeout", nullptr, nullptr, &size);
             EXPECT_EQ(size, 77u);
             return rc;
         }},
        {sim::Fault::RegDeleteValue, 0, plat::ERROR_ACCESS_DENIED,
         [](HKEY key) { return plat::RegDeleteValue(key, "Timeout"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::FaultName(c.kind));
        sim::SetRegDword(kPrinterPath, "Timeout", 1000);
        HKEY key = nullptr;
        // Opened before the fault is armed; otherwise the open case would hit this call and not
        // the one under test.
        ASSERT_EQ(plat::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kPrinter.c_str(), 0, plat::KEY_READ | plat::KEY_WRITE, &key), 0);
        // Counts from here: the first call of this kind fails. An error of 0 leaves the choice to
        // the fault, which is access denied for the three kinds that use it here.
        sim::FailNth(c.kind, 1, c.error);
        EXPECT_EQ(c.call(key), c.expected);
        // Only the key opened above; the failed create or open must not have left a handle.
        EXPECT_EQ(sim::OpenRegKeys(), 1);
        EXPECT_EQ(Stored(kPrinterPath, "Timeout").data, Dword(1000));
        EXPECT_FALSE(sim::RegKeyExists(kPrinterPath + "\\Tray"));
        // Only the n-th call fails.
        uint32_t size = 0;
        EXPECT_EQ(plat::RegQueryValueEx(key, "Timeout", nullptr, nullptr, &size), 0);
        EXPECT_EQ(plat::RegCloseKey(key), 0);
    }
}

// Hosts open devices on several threads at once while others register.
TEST_F(RegistryTest, ConcurrentReadersAndWritersStayConsistent) {
    sim::SetRegDword(kPrinterPath, "Timeout", 1000);
    // Counts the handles obtained by all the threads, hence atomic. Each is closed exactly once,
    // so at the end this must equal the number of close calls.
    std::atomic<uint64_t> opened{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&opened] {
            for (int i = 0; i < 300; ++i) {
                HKEY key = nullptr;
                const int32_t rc = plat::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kPrinter.c_str(), 0, plat::KEY_READ, &key);
                if (rc != 0) {
                    // The writer may just have deleted the key; no other failure is acceptable.
                    EXPECT_EQ(rc, plat::ERROR_FILE_NOT_FOUND);
                    continue;
                }
                ++opened;
                uint32_t value = 0;
                uint32_t size = sizeof value;
                const int32_t read = plat::RegQueryValueEx(key, "Timeout", nullptr, &value, &size);
                // Three outcomes are legitimate once the key is open: the value is there, the
                // writer has made the key anew but not yet set its value, or the key was deleted
                // under the open handle.
                EXPECT_TRUE(read == 0 || read == plat::ERROR_FILE_NOT_FOUND || read == kKeyDeleted) << read;
                if (read == 0) {
                    // Nobody writes anything but 1000, so another number would mean a half-written
                    // or mixed-up value.
                    EXPECT_EQ(value, 1000u);
                }
                EXPECT_EQ(plat::RegCloseKey(key), 0);
            }
        });
    }
    threads.emplace_back([&opened] {
        for (int i = 0; i < 300; ++i) {
            HKEY key = nullptr;
            // Counted before the call because the create is expected to succeed whatever the
            // readers do; a failure would be reported on the next line.
            ++opened;
            EXPECT_EQ(plat::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kPrinter.c_str(), 0, plat::KEY_SET_VALUE, &key), 0);
            const uint32_t value = 1000;
            // Cannot meet a deleted key: only this thread deletes, and it does so after closing
            // its handle.
            EXPECT_EQ(plat::RegSetValueEx(key, "Timeout", plat::REG_DWORD, &value, sizeof value), 0);
            EXPECT_EQ(plat::RegCloseKey(key), 0);
            // Deletes in one round of three, 100 times in all, so readers find the key sometimes
            // present, sometimes gone and sometimes vanishing while they hold it.
            if (i % 3 == 0) sim::DeleteRegKey(kPrinterPath);
        }
    });
    // The totals below are final only when no thread can open or close a key any more.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(sim::OpenRegKeys(), 0);
    // The count began at zero with the fixture's reset, so each successful open or create is
    // matched by one close.
    EXPECT_EQ(sim::RegCloseCalls(), opened.load());
}

}  // namespace
