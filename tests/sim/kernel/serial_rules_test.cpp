// What a Windows serial port refuses or does on its own terms, so that the
// library cannot pass here and fail on the first real port: the rights and
// flags of the open, the settings the in-box driver rejects, settings that
// outlive a close, lines a handshake owns, a purge that returns before its
// transfers end, and results that come only after the wait.
#include "tests/sim/kernel/serial_fixture.h"

namespace kernel_test {
namespace {

// Drives a simulated COM3 through Win32-style calls and compares results, last errors, line
// levels, output and times with what Windows gives. Three table suites run one body per row, for
// opens, port settings and hand-set lines; the remaining tests each play a single scenario. Time
// is simulated, so expected moments are exact microseconds worked out from the character time, not
// ranges. Order matters throughout: a last error is read before another failing call can replace
// it, and a started transfer is waited for before its buffers go away.
constexpr uint32_t kRead = plat::GENERIC_READ;
constexpr uint32_t kWrite = plat::GENERIC_WRITE;
// With OPEN_EXISTING, which is 3, these cover the valid range 1 to 5; the table's 0 and 9 fall
// outside it.
constexpr uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenAlways = 4, kTruncateExisting = 5;
constexpr uint32_t kErrorFileExists = 80;

struct OpenCase {
    const char* what;
    uint32_t access, share, creation, flags;
    uint32_t openError;  // 0: the open succeeds
    // Not looked at when openError is set, so such rows hold 0 here.
    uint32_t readError, writeError;  // how a transfer on the handle starts (ERROR_IO_PENDING: running)
};

class OpenRules : public KernelTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenRules, CreateFileHonoursRightsDispositionAndFlags) {
    const OpenCase& c = GetParam();
    sim::Device* device = sim::CreateDevice("COM3");
    Handle port = plat::CreateFile("\\\\.\\COM3", c.access, c.share, c.creation, c.flags);
    // A refused open must also leave the device closed, and the row ends here because there is no
    // handle to test.
    if (c.openError) {
        EXPECT_EQ(port, nullptr);
        EXPECT_EQ(plat::GetLastError(), c.openError);
        EXPECT_FALSE(device->IsOpen());
        return;
    }
    ASSERT_NE(port, nullptr);
    // Gives reads and writes a total of 10 ms each. The read asks for four bytes that never come,
    // so it is still running when its call returns.
    const plat::COMMTIMEOUTS t{0, 0, 10, 0, 10};
    ASSERT_TRUE(plat::SetCommTimeouts(port, &t));
    plat::OVERLAPPED readOv{}, writeOv{};
    readOv.hEvent = plat::CreateEvent();
    writeOv.hEvent = plat::CreateEvent();
    uint8_t buffer[4];
    uint32_t count = 0;
    // Both a running transfer and a refused one return false; only the last error tells
    // ERROR_IO_PENDING from ERROR_ACCESS_DENIED.
    EXPECT_FALSE(plat::ReadFile(port, buffer, sizeof buffer, &count, &readOv));
    EXPECT_EQ(plat::GetLastError(), c.readError);
    EXPECT_FALSE(plat::WriteFile(port, "abcd", 4, &count, &writeOv));
    EXPECT_EQ(plat::GetLastError(), c.writeError);
    // Exclusive whatever the share mode said.
    EXPECT_EQ(plat::CreateFile("\\\\.\\COM3", kRead | kWrite, 3, plat::OPEN_EXISTING, 0), nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
    plat::PurgeComm(port, plat::PURGE_TXABORT | plat::PURGE_RXABORT);
    // The purge does not wait, and the buffer and both OVERLAPPEDs live on this stack, so the test
    // waits here before they and the events go away.
    plat::GetOverlappedResult(port, &readOv, &count, true);
    plat::GetOverlappedResult(port, &writeOv, &count, true);
    plat::CloseHandle(port);
    plat::CloseHandle(readOv.hEvent);
    plat::CloseHandle(writeOv.hEvent);
}

constexpr uint32_t kPending = plat::ERROR_IO_PENDING;
constexpr uint32_t kDenied = plat::ERROR_ACCESS_DENIED;
constexpr uint32_t kOv = plat::FILE_FLAG_OVERLAPPED;
// Rows differ from the first in one respect. The device already exists, so CREATE_NEW is the one
// valid disposition that fails; the other four open it.
INSTANTIATE_TEST_SUITE_P(
    Kernel, OpenRules,
    ::testing::Values(OpenCase{"ReadAndWrite", kRead | kWrite, 0, plat::OPEN_EXISTING, kOv, 0, kPending, kPending},
                      OpenCase{"ReadOnlyRefusesWrites", kRead, 0, plat::OPEN_EXISTING, kOv, 0, kPending, kDenied},
                      OpenCase{"WriteOnlyRefusesReads", kWrite, 0, plat::OPEN_EXISTING, kOv, 0, kDenied, kPending},
                      OpenCase{"NoRightsRefusesBoth", 0, 0, plat::OPEN_EXISTING, kOv, 0, kDenied, kDenied},
                      OpenCase{"SharedIsStillExclusive", kRead | kWrite, 3, plat::OPEN_EXISTING, kOv, 0, kPending,
                               kPending},
                      OpenCase{"CreateNewFindsItThere", kRead | kWrite, 0, kCreateNew, kOv, kErrorFileExists, 0, 0},
                      OpenCase{"CreateAlwaysOpens", kRead | kWrite, 0, kCreateAlways, kOv, 0, kPending, kPending},
                      OpenCase{"OpenAlwaysOpens", kRead | kWrite, 0, kOpenAlways, kOv, 0, kPending, kPending},
                      OpenCase{"TruncateExistingOpens", kRead | kWrite, 0, kTruncateExisting, kOv, 0, kPending,
                               kPending},
                      OpenCase{"NoDisposition", kRead | kWrite, 0, 0, kOv, plat::ERROR_INVALID_PARAMETER, 0, 0},
                      OpenCase{"UnknownDisposition", kRead | kWrite, 0, 9, kOv, plat::ERROR_INVALID_PARAMETER, 0, 0}),
    CaseName<OpenCase>);

// Without FILE_FLAG_OVERLAPPED a transfer ends before its call returns, and
// the handle makes one call at a time: a write waits for the read before it.
TEST_F(KernelTest, SynchronousHandleEndsEachTransferInItsCallOneCallAtATime) {
    sim::Device* device = sim::CreateDevice("COM3");
    Handle port = plat::CreateFile("\\\\.\\COM3", kRead | kWrite, 0, plat::OPEN_EXISTING, 0);
    ASSERT_NE(port, nullptr);
    // The 4 ms interval counts only between received bytes. With no input it never starts, and the
    // 50 ms total ends the read.
    const plat::COMMTIMEOUTS t{4, 0, 50, 0, 100};
    ASSERT_TRUE(plat::SetCommTimeouts(port, &t));
    uint64_t readEnd = 0;
    Handle reader = Spawn([&] {
        plat::OVERLAPPED ov{};
        ov.hEvent = plat::CreateEvent();
        uint8_t buffer[16];
        // Starts at 99 so that the check for 0 proves the read stored its count; a timed-out
        // serial read succeeds with no bytes.
        uint32_t count = 99;
        const bool ok = plat::ReadFile(port, buffer, sizeof buffer, &count, &ov);
        readEnd = sim::NowMicros();
        plat::CloseHandle(ov.hEvent);
        return ok && count == 0 ? 0u : 1u;
    });
    // Lets the reader get into its ReadFile first; otherwise the write could go ahead of it and
    // the expected times would not hold.
    plat::Sleep(10);
    plat::OVERLAPPED ov{};
    ov.hEvent = plat::CreateEvent();
    uint32_t count = 0;
    EXPECT_TRUE(plat::WriteFile(port, "ab", 2, &count, &ov)) << "the write ended in its call";
    EXPECT_EQ(count, 2u);
    // The join also makes readEnd, which the other thread writes, ready to read below.
    EXPECT_EQ(Join(reader), 0u) << "the read ended empty, in its call, at its time-out";
    EXPECT_EQ(readEnd, 50000u);
    ASSERT_EQ(device->Output().size(), 2u);
    EXPECT_EQ(device->Output()[0].micros, Ceil(50000 + kChar9600)) << "the write began after the read";
    // The write is called at 10 ms, starts at 50 ms and sends two characters of about 1041.67 us,
    // so it returns at 52084 us.
    EXPECT_EQ(sim::NowMicros(), Ceil(50000 + 2 * kChar9600));
    plat::CloseHandle(ov.hEvent);
    plat::CloseHandle(port);
}

struct StateCase {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(plat::DCB& dcb);
    bool accepted;
};

class CommStateRules : public Serial, public ::testing::WithParamInterface<StateCase> {};

TEST_P(CommStateRules, TheInBoxDriverRefusesWhatItCannotDo) {
    const StateCase& c = GetParam();
    plat::DCB before{};
    ASSERT_TRUE(plat::GetCommState(port, &before));
    // Starting from the port's own state leaves the row's change as the only possible reason for a
    // refusal.
    plat::DCB dcb = before;
    c.change(dcb);
    EXPECT_EQ(plat::SetCommState(port, &dcb), c.accepted);
    plat::DCB after{};
    ASSERT_TRUE(plat::GetCommState(port, &after));
    if (c.accepted) {
        // An accepted state must read back byte for byte, with nothing rounded or adjusted.
        EXPECT_EQ(std::memcmp(&after, &dcb, sizeof dcb), 0);
    } else {
        // Still the error of SetCommState: the successful GetCommState in between must leave it
        // alone.
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
        EXPECT_EQ(std::memcmp(&after, &before, sizeof dcb), 0) << "a refused state changed the port";
    }
}

// StopBits 1 means one and a half, which goes only with five data bits, while two stop bits do not
// go with five. Zeroed flow characters fail because they are equal. Control value 3 is toggle for
// RTS but has no meaning for DTR.
INSTANTIATE_TEST_SUITE_P(
    Kernel, CommStateRules,
    ::testing::Values(
        StateCase{"XonEqualToXoff", [](plat::DCB& d) { d.XoffChar = d.XonChar; }, false},
        StateCase{"ZeroedFlowCharacters", [](plat::DCB& d) { d.XonChar = d.XoffChar = 0; }, false},
        StateCase{"FiveDataBitsTwoStopBits", [](plat::DCB& d) { d.ByteSize = 5, d.StopBits = plat::TWOSTOPBITS; },
                  false},
        StateCase{"SixDataBitsOneAndAHalf", [](plat::DCB& d) { d.ByteSize = 6, d.StopBits = 1; }, false},
        StateCase{"EightDataBitsOneAndAHalf", [](plat::DCB& d) { d.ByteSize = 8, d.StopBits = 1; }, false},
        StateCase{"DtrControlThree", [](plat::DCB& d) { d.flags |= plat::DCB_fDtrControlLow | plat::DCB_fDtrControlHigh; },
                  false},
        StateCase{"FourDataBits", [](plat::DCB& d) { d.ByteSize = 4; }, false},
        StateCase{"NineDataBits", [](plat::DCB& d) { d.ByteSize = 9; }, false},
        StateCase{"ZeroBaud", [](plat::DCB& d) { d.BaudRate = 0; }, false},
        StateCase{"FiveDataBitsOneAndAHalf", [](plat::DCB& d) { d.ByteSize = 5, d.StopBits = 1; }, true},
        StateCase{"SixDataBitsTwoStopBits", [](plat::DCB& d) { d.ByteSize = 6, d.StopBits = plat::TWOSTOPBITS; },
                  true},
        StateCase{"RtsToggle", [](plat::DCB& d) { d.flags |= plat::DCB_fRtsControlLow | plat::DCB_fRtsControlHigh; },
                  true}),
    CaseName<StateCase>);

// A fresh port reads what the in-box driver starts with; later opens read
// what the last user left, and the open applies its DTR and RTS controls.
TEST_F(KernelTest, SettingsOutliveACloseAndTheirLineControlsApplyAtTheOpen) {
    sim::Device* device = sim::CreateDevice("COM3");
    EXPECT_FALSE(device->Dtr() || device->Rts());
    Handle port = OpenPort("COM3");
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(device->Dtr() && device->Rts()) << "the open applies DTR_CONTROL_ENABLE and RTS_CONTROL_ENABLE";
    plat::DCB dcb{};
    ASSERT_TRUE(plat::GetCommState(port, &dcb));
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.XonChar, 0x11);
    EXPECT_EQ(dcb.XoffChar, 0x13);
    // 0x3030 masks the two-bit DTR field (bits 4 and 5) and RTS field (bits 12 and 13); both must
    // read 1, enable.
    EXPECT_EQ(dcb.flags & 0x3030u, plat::DCB_fDtrControlLow | plat::DCB_fRtsControlLow);
    dcb.BaudRate = 19200;
    dcb.flags &= ~plat::DCB_fDtrControlLow;  // DTR_CONTROL_DISABLE
    ASSERT_TRUE(plat::SetCommState(port, &dcb));
    // SetCommState moves the line at once, without a new open.
    EXPECT_FALSE(device->Dtr());
    plat::CloseHandle(port);
    EXPECT_FALSE(device->Dtr() || device->Rts()) << "closing drops the lines";

    port = OpenPort("COM3");
    ASSERT_NE(port, nullptr);
    plat::DCB again{};
    ASSERT_TRUE(plat::GetCommState(port, &again));
    // Nothing returns to its default at the open: the 19200 baud is still there, so a user must
    // set every field it depends on.
    EXPECT_EQ(std::memcmp(&again, &dcb, sizeof dcb), 0);
    EXPECT_FALSE(device->Dtr()) << "DTR_CONTROL_DISABLE is in force";
    // The close dropped RTS although its control stayed at enable, so this level comes from the
    // second open.
    EXPECT_TRUE(device->Rts());
    plat::CloseHandle(port);
}

struct EscapeCase {
    const char* what;
    uint32_t dtrControl, rtsControl;
    uint32_t function;
    bool allowed;
};

class EscapeRules : public Serial, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(EscapeRules, ALineItsHandshakeDrivesCannotBeSetByHand) {
    const EscapeCase& c = GetParam();
    plat::DCB dcb = device->CommState();
    // Both fields are cleared first because OR cannot remove the default 1: adding 2 to it would
    // give 3.
    dcb.flags &= ~0x3030u;
    // Multiplying by a field's low bit shifts the value into place: 2 becomes 0x20 for DTR, 3
    // becomes 0x3000 for RTS. Values above 3 would spill into neighbouring flags.
    dcb.flags |= c.dtrControl * plat::DCB_fDtrControlLow | c.rtsControl * plat::DCB_fRtsControlLow;
    ASSERT_TRUE(plat::SetCommState(port, &dcb));
    EXPECT_EQ(plat::EscapeCommFunction(port, c.function), c.allowed);
    if (!c.allowed) {
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
    }
}

// Control 2 is handshake, and RTS 3 is toggle. The two lines are judged separately, so a handshake
// on one leaves the other free. DTR 3 cannot be a row, since SetCommState refuses it.
INSTANTIATE_TEST_SUITE_P(Kernel, EscapeRules,
                         ::testing::Values(EscapeCase{"SetDtrUnderDtrHandshake", 2, 1, plat::SETDTR, false},
                                           EscapeCase{"ClrDtrUnderDtrHandshake", 2, 1, plat::CLRDTR, false},
                                           EscapeCase{"SetRtsUnderDtrHandshake", 2, 1, plat::SETRTS, true},
                                           EscapeCase{"SetRtsUnderRtsHandshake", 1, 2, plat::SETRTS, false},
                                           EscapeCase{"ClrRtsUnderRtsToggle", 1, 3, plat::CLRRTS, false},
                                           EscapeCase{"SetDtrUnderRtsToggle", 1, 3, plat::SETDTR, true},
                                           EscapeCase{"ClrDtrDisabled", 0, 0, plat::CLRDTR, true},
                                           EscapeCase{"SetRtsEnabled", 1, 1, plat::SETRTS, true}),
                         CaseName<EscapeCase>);

// The purge returns with its transfers still running; they end with
// ERROR_OPERATION_ABORTED as soon as the caller waits, at the same instant.
TEST_F(Serial, PurgeReturnsBeforeTheAbortedTransfersEnd) {
    // No time-outs, so without input the read can end only through the purge.
    SetTimeouts(0, 0, 0);
    StartRead(10);
    StartWrite("0123456789");
    plat::Sleep(3);
    ASSERT_TRUE(plat::PurgeComm(port, plat::PURGE_TXABORT | plat::PURGE_RXABORT));
    EXPECT_FALSE(Signalled(readOv));
    EXPECT_FALSE(Signalled(writeOv));
    // Asks without waiting, and must come before the waiting call below, which lets the transfer
    // end.
    EXPECT_EQ(Finish(&writeOv, false).error, kErrorIoIncomplete);
    const Outcome write = Finish(&writeOv);
    EXPECT_EQ(write.error, plat::ERROR_OPERATION_ABORTED);
    // Characters end at about 1042, 2083 and 3125 us, so at 3000 us two are out and the third is
    // cut off.
    EXPECT_EQ(write.count, 2u);
    EXPECT_EQ(write.at, 3000u);
    EXPECT_EQ(Finish(&readOv).error, plat::ERROR_OPERATION_ABORTED);
}

// An injected failure comes as a transfer's own would: after the wait, with
// the byte count stored.
TEST_F(Serial, InjectedResultFailureStillWaitsAndStoresTheCount) {
    // Armed before the write, so the first result call, made in Finish, is the one that fails.
    device->FailNth(sim::Fault::GetOverlappedResult, 1, 1234);
    StartWrite("0123456789");
    const Outcome done = Finish(&writeOv);
    EXPECT_FALSE(done.ok);
    EXPECT_EQ(done.error, 1234u);
    // The error does not mean that nothing was sent: all ten bytes went out, and a caller that
    // ignored the count would send them twice.
    EXPECT_EQ(done.count, 10u);
    // Ten characters of about 1041.67 us, rounded up to 10417; an earlier time would mean the
    // failure skipped the wait.
    EXPECT_EQ(done.at, Ceil(10 * kChar9600));
}

}  // namespace
}  // namespace kernel_test
