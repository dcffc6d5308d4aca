// Surprise removal of a simulated device: what the calls on the stale handle
// and on the port's name give while the adapter is out and once it is back.
#include <cstring>

#include "platform/sim/removal.h"
#include "tests/sim/kernel/kernel_fixture.h"

namespace kernel_test {
namespace {

// Each test runs once per error code: the fixture creates a device on COM3, puts that code in its
// profile if it is not zero, and opens the port with overlapped I/O. One test unplugs the device
// under a pending read and write, then runs the whole call table on the stale handle. The other
// unplugs it, plugs it back in and opens the name again next to the stale handle. Both compare the
// stale handle's error with the one value that the fixture derives from the parameter.
constexpr uint32_t kMax = 0xFFFFFFFFu;
constexpr double kChar9600 = 1e7 / 9600;  // 8N1: ten bits

// Share mode 0 asks for exclusive use, so a second open succeeds only if the earlier handle no
// longer holds the port. Failure comes back as nullptr, with the reason in GetLastError.
Handle OpenCom3() {
    return plat::CreateFile("\\\\.\\COM3", plat::GENERIC_READ | plat::GENERIC_WRITE, 0,
                            plat::OPEN_EXISTING, plat::FILE_FLAG_OVERLAPPED);
}

// One serial call on the handle; true when it succeeded.
using Call = bool (*)(Handle port, plat::OVERLAPPED* ov);

struct CallCase {
    const char* what;
    Call call;
};

// Static storage, so the buffer outlives the lambda that passes it to ReadFile, even if the read
// were to stay pending.
uint8_t scratch[16];

const CallCase kCalls[] = {
    {"GetCommState", [](Handle p, plat::OVERLAPPED*) { plat::DCB d{}; return plat::GetCommState(p, &d); }},
    {"SetCommState",
     [](Handle p, plat::OVERLAPPED*) {
         plat::DCB d{};
         d.DCBlength = sizeof d;
         d.BaudRate = 9600;
         d.ByteSize = 8;
         return plat::SetCommState(p, &d);
     }},
    {"SetupComm", [](Handle p, plat::OVERLAPPED*) { return plat::SetupComm(p, 1024, 1024); }},
    {"SetCommTimeouts",
     [](Handle p, plat::OVERLAPPED*) {
         // An interval of kMax with both read totals at zero makes a read return at once with
         // whatever is buffered.
         const plat::COMMTIMEOUTS t{kMax, 0, 0, 0, 0};
         return plat::SetCommTimeouts(p, &t);
     }},
    {"EscapeCommFunction", [](Handle p, plat::OVERLAPPED*) { return plat::EscapeCommFunction(p, plat::SETDTR); }},
    {"GetCommModemStatus", [](Handle p, plat::OVERLAPPED*) { uint32_t s = 0; return plat::GetCommModemStatus(p, &s); }},
    {"ClearCommError",
     [](Handle p, plat::OVERLAPPED*) {
         uint32_t e = 0;
         plat::COMSTAT s{};
         return plat::ClearCommError(p, &e, &s);
     }},
    {"PurgeComm", [](Handle p, plat::OVERLAPPED*) { return plat::PurgeComm(p, plat::PURGE_RXCLEAR); }},
    {"ReadFile", [](Handle p, plat::OVERLAPPED* ov) { uint32_t n = 0; return plat::ReadFile(p, scratch, 1, &n, ov); }},
    {"WriteFile", [](Handle p, plat::OVERLAPPED* ov) { uint32_t n = 0; return plat::WriteFile(p, "x", 1, &n, ov); }},
};

struct ProfileCase {
    const char* what;
    uint32_t error;  // 0: the profile left at its default
};

class Removal : public KernelTest, public ::testing::WithParamInterface<ProfileCase> {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        device = sim::CreateDevice("COM3");
        if (GetParam().error) {
            // The profile is changed as a copy and set back whole, so its other settings keep
            // their values.
            sim::DeviceProfile profile = device->Profile();
            profile.removedHandleError = GetParam().error;
            device->SetProfile(profile);
        }
        port = OpenCom3();
        ASSERT_NE(port, nullptr);
        for (plat::OVERLAPPED* ov : {&readOv, &writeOv}) ov->hEvent = plat::CreateEvent();
        // All zeros means no time-outs: a read without input stays pending until something else
        // ends it, here the removal.
        const plat::COMMTIMEOUTS t{0, 0, 0, 0, 0};
        ASSERT_TRUE(plat::SetCommTimeouts(port, &t));
    }
    void TearDown() override {
        if (port) plat::CloseHandle(port);
        for (plat::OVERLAPPED* ov : {&readOv, &writeOv}) plat::CloseHandle(ov->hEvent);
        KernelTest::TearDown();
    }
    // Parameter 0 stands for the untouched profile, whose error is expected to be
    // ERROR_ACCESS_DENIED.
    uint32_t Expected() const { return GetParam().error ? GetParam().error : plat::ERROR_ACCESS_DENIED; }

    sim::Device* device = nullptr;
    Handle port = nullptr;
    plat::OVERLAPPED readOv{}, writeOv{};
    uint8_t readBuffer[16] = {};
};

TEST_P(Removal, PendingTransfersEndAbortedAndEveryCallOnTheHandleFailsWithTheProfilesError) {
    uint32_t n = 0;
    ASSERT_FALSE(plat::ReadFile(port, readBuffer, sizeof readBuffer, &n, &readOv));
    ASSERT_FALSE(plat::WriteFile(port, "0123456789", 10, &n, &writeOv));
    // One character takes about 1042 us, so 3.5 of them are 3.65 ms, cut to 3 and raised to 4 ms.
    // By then 3.84 characters have passed: three are complete and the fourth is still under way,
    // clear of either boundary.
    plat::Sleep(static_cast<uint32_t>(3.5 * kChar9600 / 1000) + 1);  // three bytes out
    sim::Unplug(device);
    EXPECT_FALSE(sim::IsPlugged(device));
    EXPECT_FALSE(device->IsOpen());

    struct Pending {
        const char* what;
        plat::OVERLAPPED* ov;
        uint32_t count;
    };
    for (const Pending& p : {Pending{"read", &readOv, 0}, Pending{"write", &writeOv, 3}}) {
        // A zero time-out only polls, so the removal itself must already have signalled the event.
        EXPECT_EQ(plat::WaitForSingleObject(p.ov->hEvent, 0), plat::WAIT_OBJECT_0) << p.what;
        // Starts at a value no transfer can give, so a count that is never written fails the
        // comparison below.
        uint32_t count = kMax;
        EXPECT_FALSE(plat::GetOverlappedResult(port, p.ov, &count, true)) << p.what;
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_OPERATION_ABORTED) << p.what;
        EXPECT_EQ(count, p.count) << p.what;
    }
    const uint64_t onNoPortBefore = sim::CallsOnNoPort();
    // The stale handle stays open through the loop, and writeOv can be reused because its aborted
    // write has already been collected.
    for (const CallCase& c : kCalls) {
        EXPECT_FALSE(c.call(port, &writeOv)) << c.what;
        EXPECT_EQ(plat::GetLastError(), Expected()) << c.what;
    }
    EXPECT_EQ(sim::CallsOnNoPort(), onNoPortBefore) << "a stale handle is no invalid one";
}

TEST_P(Removal, TheNameIsNotFoundUntilPluggedBackThenOpensAFreshPortWhileTheStaleHandleStaysDead) {
    device->SetEcho(true);
    sim::Unplug(device);
    // The second attempt shows that a failed open leaves nothing behind that changes the next
    // answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(OpenCom3(), nullptr);
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
    }
    device->Send("lost");  // nobody is there to take it
    plat::Sleep(10);

    sim::PlugIn(device);
    EXPECT_TRUE(sim::IsPlugged(device));
    Handle fresh = OpenCom3();
    ASSERT_NE(fresh, nullptr) << "the stale handle still holds the port";
    // The open in SetUp and this one make two; the failed attempts in between do not count.
    EXPECT_EQ(device->OpenCount(), 2u);
    EXPECT_EQ(device->BufferedInput(), 0u);
    const plat::COMMTIMEOUTS t{kMax, 0, 0, 0, 0};
    EXPECT_TRUE(plat::SetCommTimeouts(fresh, &t));
    uint32_t n = 0;
    EXPECT_FALSE(plat::WriteFile(fresh, "ok", 2, &n, &writeOv));
    EXPECT_TRUE(plat::GetOverlappedResult(fresh, &writeOv, &n, true));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(device->OutputText(), "ok");

    EXPECT_FALSE(plat::GetCommModemStatus(port, &n)) << "the old handle came back to life";
    EXPECT_EQ(plat::GetLastError(), Expected());
    // The stale handle must still close successfully although its other calls fail. Clearing port
    // then keeps TearDown from closing it twice.
    EXPECT_TRUE(plat::CloseHandle(port));
    port = nullptr;
    EXPECT_TRUE(device->IsOpen()) << "closing the stale handle closed the fresh port";
    plat::CloseHandle(fresh);
}

INSTANTIATE_TEST_SUITE_P(Kernel, Removal,
                         ::testing::Values(ProfileCase{"AccessDeniedByDefault", 0},
                                           ProfileCase{"BadCommand", sim::ERROR_BAD_COMMAND},
                                           ProfileCase{"GenFailure", plat::ERROR_GEN_FAILURE}),
                         CaseName<ProfileCase>);

}  // namespace
}  // namespace kernel_test
