// Claiming and releasing the port: the cross-process mutex, the start-up
// chain, every way an open fails, and the states a claim passes through.
#include <atomic>
#include <cctype>
#include <optional>

#include "tests/sim/channel_fixture.h"

namespace tarnwick_test {
namespace {

class Claim : public SimTest {
protected:
    // A second driver of the process on the same port: to the first, its
    // claim looks like another process holding the port.
    void ConnectHolder(const char* port = "COM3") {
        ASSERT_EQ(ConnectDll(&holderSink, &holder), PORT_SUCCESS);
        uint32_t id = 0;
        const PortSettings settings = Settings(port);
        ASSERT_EQ(holder->OpenWithSettings(&settings, &id), PORT_SUCCESS);
    }

    void TearDown() override {
        if (holder) DeletePortDriver(holder);
        holder = nullptr;
        SimTest::TearDown();
    }

    // The port can be claimed again at once: it is closed and its named mutex free.
    void ExpectPortFree() {
        EXPECT_FALSE(device->IsOpen());
        PortDriver* other = nullptr;
        RecordingSink otherSink;
        ASSERT_EQ(ConnectDll(&otherSink, &other), PORT_SUCCESS);
        uint32_t id = 0;
        const PortSettings settings = Settings("COM3");
        ASSERT_EQ(other->OpenWithSettings(&settings, &id), PORT_SUCCESS);
        EXPECT_EQ(other->Claim(0), PORT_SUCCESS);
        EXPECT_EQ(other->Release(), PORT_SUCCESS);
        DeletePortDriver(other);
    }

    RecordingSink holderSink;
    PortDriver* holder = nullptr;
};

TEST_F(Claim, ReturnsOnceTheMonitorHasReadTheLines) {
    ConnectAndOpen();
    device->SetDsr(false);
    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
    // Open, 10 ms pause and one empty 50 ms drain read, the receiver's 10 ms
    // first-read window, then the monitor's first reading.
    EXPECT_EQ(sim::NowMs(), 70u);
    EXPECT_TRUE(device->IsOpen());
    EXPECT_TRUE(device->Dtr());
    EXPECT_TRUE(device->Rts());
    int32_t value = 0;
    ASSERT_EQ(driver->GetProperty(PROP_HANDSHAKE, &value, 0), PORT_SUCCESS);
    EXPECT_EQ(value, HANDSHAKE_NONE);
    ASSERT_EQ(driver->GetProperty(PROP_LINE_CONTROL, &value, 0), PORT_SUCCESS);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(ChannelOf(driver).GetLineStatus(), LINE_DSR_OFF);
    // The first reading is the starting point, reported to no handle.
    RunFor(300);
    EXPECT_EQ(sink.Count(EventKind::LineStatus), 0u);
}

TEST_F(Claim, TimesOutWhileAnotherDriverHoldsThePort) {
    ConnectAndOpen();
    ConnectHolder();
    ASSERT_EQ(holder->Claim(0), PORT_SUCCESS);
    const uint64_t start = sim::NowMicros();
    EXPECT_EQ(driver->Claim(500), PORT_E_CLAIMTIMEOUT);
    EXPECT_EQ(sim::NowMicros() - start, 500000u);
    // A failed claim leaves the channel idle, and the holder's port alone.
    EXPECT_EQ(driver->Release(), PORT_E_NOTCLAIMED);
    EXPECT_TRUE(device->IsOpen());
    EXPECT_EQ(device->OpenCount(), 1u);
}

TEST_F(Claim, ProceedsWhenTheHolderReleasesWithinTheTimeOut) {
    ConnectAndOpen();
    ConnectHolder();
    ASSERT_EQ(holder->Claim(0), PORT_SUCCESS);
    const uint64_t start = sim::NowMicros();
    HostThread other([&] {
        plat::Sleep(200);
        EXPECT_EQ(holder->Release(), PORT_SUCCESS);
    });
    EXPECT_EQ(driver->Claim(500), PORT_SUCCESS);
    EXPECT_GE(sim::NowMicros() - start, 200000u);
    EXPECT_EQ(device->OpenCount(), 2u);
    other.Join();
}

struct ReopenCase {
    const char* what;
    const char* first;  // the port claimed first
    const char* then;   // the port the handles are reopened on
};

class ClaimReopened : public Claim, public ::testing::WithParamInterface<ReopenCase> {};

// A driver whose handles are reopened on another port excludes the users of
// that port, not of the one it claimed first, whichever way the names sort.
TEST_P(ClaimReopened, HandlesReopenedOnAnotherPortUseThatPortsMutex) {
    const ReopenCase& c = GetParam();
    sim::CreateDevice(c.first);
    sim::Device* then = sim::CreateDevice(c.then);
    Connect();
    const uint32_t id = Open(Settings(c.first));
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    ASSERT_EQ(driver->Release(), PORT_SUCCESS);
    ASSERT_EQ(driver->Close(id), PORT_SUCCESS);
    Open(Settings(c.then));

    ConnectHolder(c.first);
    ASSERT_EQ(holder->Claim(0), PORT_SUCCESS);  // in "another process"
    EXPECT_EQ(driver->Claim(0), PORT_SUCCESS);
    EXPECT_TRUE(then->IsOpen());
    ASSERT_EQ(driver->Release(), PORT_SUCCESS);

    // And a holder of the new port keeps this driver out of it.
    PortDriver* thenHolder = nullptr;
    RecordingSink thenSink;
    ASSERT_EQ(ConnectDll(&thenSink, &thenHolder), PORT_SUCCESS);
    uint32_t other = 0;
    const PortSettings settings = Settings(c.then);
    ASSERT_EQ(thenHolder->OpenWithSettings(&settings, &other), PORT_SUCCESS);
    ASSERT_EQ(thenHolder->Claim(0), PORT_SUCCESS);
    EXPECT_EQ(driver->Claim(100), PORT_E_CLAIMTIMEOUT);
    DeletePortDriver(thenHolder);
}

INSTANTIATE_TEST_SUITE_P(Claim, ClaimReopened,
                         ::testing::Values(ReopenCase{"HigherName", "COM3", "COM4"},
                                           ReopenCase{"LowerName", "COM4", "COM3"}),
                         [](const ::testing::TestParamInfo<ReopenCase>& param) {
                             return std::string(param.param.what);
                         });

// The owner ends while it holds the mutex; a second handle, as another
// process would have, keeps the mutex alive, so the claim's wait meets it
// abandoned rather than a fresh one.
TEST_F(Claim, TakesAMutexAbandonedByAnOwnerThatEnded) {
    ConnectAndOpen();
    plat::Handle keeper = plat::CreateMutex(CLAIM_MUTEX_COM3);
    ASSERT_NE(keeper, nullptr);
    {
        HostThread owner([] {
            plat::Handle mutex = plat::CreateMutex(CLAIM_MUTEX_COM3);
            ASSERT_NE(mutex, nullptr);
            ASSERT_EQ(plat::WaitForSingleObject(mutex, 0), plat::WAIT_OBJECT_0);
            plat::CloseHandle(mutex);  // ends owning it
        });
        owner.Join();
    }
    EXPECT_EQ(driver->Claim(500), PORT_SUCCESS);
    EXPECT_TRUE(device->IsOpen());
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    // The claim took the mutex over and gave it back.
    EXPECT_EQ(plat::WaitForSingleObject(keeper, 0), plat::WAIT_OBJECT_0);
    plat::ReleaseMutex(keeper);
    plat::CloseHandle(keeper);
}

// A holder process that dies holding the port: Windows abandons the mutex as
// the holder's thread ends, at 100 ms, and closes the process's port only
// once its last thread is gone, closeAfterMs later. The claim tries the open
// again until the port is free or its time-out is spent; a Release ends that.
struct DeadHolderCase {
    const char* what;
    uint32_t closeAfterMs;
    uint32_t claimTimeoutMs;
    uint32_t releaseAtMs;  // 0: no Release
    int32_t result;
    uint64_t returnedFromMs, returnedBeforeMs;
    uint32_t tickBase = 1000;
};

class ClaimAfterADeadHolder : public Claim, public ::testing::WithParamInterface<DeadHolderCase> {};

// The holder runs as a kernel thread, whose end the clock sees at once.
uint32_t PLAT_STDCALL DeadHolderThread(void* closeAfterMs) {
    plat::Handle mutex = plat::CreateMutex(CLAIM_MUTEX_COM3);
    if (!mutex || plat::WaitForSingleObject(mutex, 0) != plat::WAIT_OBJECT_0) return 1;
    plat::Handle port = plat::CreateFile("\\\\.\\COM3", plat::GENERIC_READ | plat::GENERIC_WRITE, 0,
                                         plat::OPEN_EXISTING, plat::FILE_FLAG_OVERLAPPED);
    if (!port) return 2;
    plat::Sleep(100);
    sim::CloseHandleLater(port, *static_cast<const uint32_t*>(closeAfterMs));
    plat::CloseHandle(mutex);  // ends owning it
    return 0;
}

TEST_P(ClaimAfterADeadHolder, WaitsForTheDeadHoldersPortToClose) {
    const DeadHolderCase& c = GetParam();
    sim::Reset(c.tickBase);
    ConnectAndOpen();
    uint32_t closeAfterMs = c.closeAfterMs;
    plat::Handle deadHolder = plat::CreateThread(DeadHolderThread, &closeAfterMs);
    ASSERT_NE(deadHolder, nullptr);
    plat::Sleep(1);  // the holder has the mutex and the port
    int32_t result = 0;
    uint64_t returnedMs = 0;
    HostThread claimer([&] {
        result = driver->Claim(c.claimTimeoutMs);
        returnedMs = sim::NowMs();
    });
    if (c.releaseAtMs) {
        plat::Sleep(c.releaseAtMs - 1);
        EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    }
    claimer.Join();
    ASSERT_EQ(plat::WaitForSingleObject(deadHolder, plat::INFINITE), plat::WAIT_OBJECT_0);
    uint32_t holderExit = 0;
    ASSERT_TRUE(plat::GetExitCodeThread(deadHolder, &holderExit));
    EXPECT_EQ(holderExit, 0u);
    plat::CloseHandle(deadHolder);
    EXPECT_EQ(result, c.result);
    EXPECT_GE(returnedMs, c.returnedFromMs);
    EXPECT_LT(returnedMs, c.returnedBeforeMs);
    // The dead holder's open, and the claim's if it got the port.
    EXPECT_EQ(device->OpenCount(), c.result == PORT_SUCCESS ? 2u : 1u);
    if (c.result == PORT_SUCCESS) {
        EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    }
    RunFor(c.closeAfterMs + 100);
    ExpectPortFree();
}

INSTANTIATE_TEST_SUITE_P(
    Claim, ClaimAfterADeadHolder,
    ::testing::Values(
        // Opened at the first try after the close at 120 ms; 70 ms more to return.
        DeadHolderCase{"PortClosedSoonAfter", 20, 2000, 0, PORT_SUCCESS, 190, 200},
        // The last try at the end of the time-out (begun at 1 ms) is refused.
        DeadHolderCase{"PortStillOpenAtTheTimeOut", 1000, 300, 0, PORT_E_ACCESS, 301, 302},
        // The tick count wraps during the tries, 150 ms in: the time-out still
        // ends them on time, neither at once nor never.
        DeadHolderCase{"TickCountWrapsWhileTrying", 1000, 300, 0, PORT_E_ACCESS, 301, 302,
                       0xFFFFFFFFu - 150},
        DeadHolderCase{"ReleaseWhileTrying", 1000, plat::INFINITE, 200, PORT_E_CLAIMTIMEOUT, 200, 201}),
    [](const ::testing::TestParamInfo<DeadHolderCase>& param) { return std::string(param.param.what); });

TEST_F(Claim, AReleaseEndsTheWaitForTheMutexAtOnce) {
    ConnectAndOpen();
    ConnectHolder();
    ASSERT_EQ(holder->Claim(0), PORT_SUCCESS);
    int32_t result = 0;
    uint64_t claimEnded = 0;
    const uint64_t start = sim::NowMicros();
    HostThread claimer([&] {
        result = driver->Claim(plat::INFINITE);
        claimEnded = sim::NowMicros();
    });
    plat::Sleep(300);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    EXPECT_EQ(sim::NowMicros() - start, 300000u);
    claimer.Join();
    EXPECT_EQ(result, PORT_E_CLAIMTIMEOUT);
    EXPECT_EQ(claimEnded - start, 300000u);
    EXPECT_EQ(device->OpenCount(), 1u);  // never opened by the released driver
}

TEST_F(Claim, MissingPortAndPortOpenElsewhere) {
    device = sim::CreateDevice("COM3");
    Connect();
    uint32_t missing = 0;
    const PortSettings com4 = Settings("COM4");
    ASSERT_EQ(driver->OpenWithSettings(&com4, &missing), PORT_SUCCESS);
    EXPECT_EQ(driver->Claim(100), PORT_E_NOPORT);
    // A claim that failed leaves nothing claimed; the next one starts afresh.
    EXPECT_EQ(driver->Release(), PORT_E_NOTCLAIMED);
    EXPECT_EQ(driver->Claim(100), PORT_E_NOPORT);
    ASSERT_EQ(driver->Close(missing), PORT_SUCCESS);

    Open(Settings("COM3"));
    plat::Handle foreign = plat::CreateFile("\\\\.\\COM3", plat::GENERIC_READ | plat::GENERIC_WRITE,
                                            0, plat::OPEN_EXISTING, plat::FILE_FLAG_OVERLAPPED);
    ASSERT_NE(foreign, nullptr);
    EXPECT_EQ(driver->Claim(100), PORT_E_ACCESS);
    plat::CloseHandle(foreign);
    // The mutex was given back on the way out: the port is claimable now.
    EXPECT_EQ(driver->Claim(0), PORT_SUCCESS);
}

struct SetupFailure {
    const char* what;
    sim::Fault op;
    uint64_t nth;       // call of op on the device that fails
    bool global;        // armed on the kernel rather than the device
    int32_t expected;
};

std::string FailureName(const ::testing::TestParamInfo<SetupFailure>& param) {
    std::string name;
    for (const char* c = param.param.what; *c; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    }
    return name;
}

class ClaimSetupFailure : public Claim, public ::testing::WithParamInterface<SetupFailure> {};

// Each step of the set-up and of the start-up chain, failing once: the claim
// returns its code and leaves the port closed and free, every thread ended.
TEST_P(ClaimSetupFailure, ReturnsItsCodeWithEverythingClosed) {
    const SetupFailure& failure = GetParam();
    ConnectAndOpen();
    if (failure.global) {
        sim::FailNth(failure.op, failure.nth);
    } else {
        device->FailNth(failure.op, failure.nth);
    }
    EXPECT_EQ(driver->Claim(500), failure.expected) << failure.what;
    EXPECT_EQ(sim::LiveThreads(), 0) << failure.what;
    EXPECT_EQ(driver->Release(), PORT_E_NOTCLAIMED);
    sim::DisarmAll();
    ExpectPortFree();
    // The driver itself claims again from the start.
    EXPECT_EQ(driver->Claim(0), PORT_SUCCESS) << failure.what;
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, ClaimSetupFailure,
    ::testing::Values(
        SetupFailure{"port thread", sim::Fault::CreateThread, 1, true, PORT_E_FAILURE},
        SetupFailure{"named mutex", sim::Fault::CreateMutex, 1, true, PORT_E_FAILURE},
        SetupFailure{"open", sim::Fault::CreateFile, 1, true, PORT_E_PORTFAIL},
        SetupFailure{"GetCommState", sim::Fault::GetCommState, 1, false, PORT_E_PORTFAIL},
        SetupFailure{"SetCommState", sim::Fault::SetCommState, 1, false, PORT_E_PORTFAIL},
        SetupFailure{"SetupComm", sim::Fault::SetupComm, 1, false, PORT_E_PORTFAIL},
        SetupFailure{"SetCommTimeouts", sim::Fault::SetCommTimeouts, 1, false, PORT_E_PORTFAIL},
        SetupFailure{"SETDTR", sim::Fault::EscapeCommFunction, 1, false, PORT_E_PORTFAIL},
        SetupFailure{"SETRTS", sim::Fault::EscapeCommFunction, 2, false, PORT_E_PORTFAIL},
        SetupFailure{"receiver thread", sim::Fault::CreateThread, 2, true, PORT_E_PORTFAIL},
        SetupFailure{"monitor thread", sim::Fault::CreateThread, 3, true, PORT_E_PORTFAIL},
        // The drain's one read comes first, then the receiver's first read.
        SetupFailure{"receiver's first read", sim::Fault::ReadFile, 2, false, PORT_E_PORTFAIL},
        SetupFailure{"monitor's first ClearCommError", sim::Fault::ClearCommError, 1, false,
                     PORT_E_PORTFAIL}),
    FailureName);

TEST_F(Claim, ReleaseEndsEveryThreadAndFreesThePort) {
    const uint32_t id = ConnectAndOpen();
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    EXPECT_EQ(sim::LiveThreads(), 3);
    // 200 bytes take about 208 ms at 9600 baud; two more wait behind them.
    const std::string longText(200, 'L');
    ASSERT_EQ(driver->Write(longText.data(), 200, 1, 0, id), PORT_SUCCESS);
    RunFor(5);
    ASSERT_EQ(driver->Write("abc", 3, 2, 0, id), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("def", 3, 3, 0, id), PORT_SUCCESS);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    EXPECT_EQ(sim::LiveThreads(), 0);
    // The request under way was finished without a report; the queued ones
    // were dropped, each reported cancelled with nothing sent.
    EXPECT_EQ(device->OutputText(), longText);
    const auto reports = sink.Of(EventKind::Output);
    ASSERT_EQ(reports.size(), 2u);
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].code, static_cast<uint32_t>(OUTPUT_CANCELLED));
        EXPECT_EQ(reports[i].userValue, static_cast<int32_t>(i + 2));
        EXPECT_EQ(reports[i].bytesSent, 0u);
    }
    ExpectPortFree();
    int32_t value = 0;
    ASSERT_EQ(driver->GetProperty(PROP_LINE_STATUS, &value, id), PORT_SUCCESS);
    EXPECT_EQ(value, -1);

    // A new claim gets a freshly opened port and fresh threads.
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    EXPECT_EQ(device->OpenCount(), 3u);
    EXPECT_EQ(sim::LiveThreads(), 3);
    ASSERT_EQ(driver->Write("xyz", 3, 4, 0, id), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 3; }));
    EXPECT_EQ(sink.Of(EventKind::Output).back().code, static_cast<uint32_t>(OUTPUT_COMPLETE));
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

// A release that comes while the monitor confirms a line change: the lines
// of a released port are unknown, even though the monitor reads them once
// more on its way out, so a handshake write waits for a claim as always.
TEST_F(Claim, TheLinesAreUnknownAfterAReleaseDuringALineChange) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_DSR);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    device->SetCts(false);
    // The monitor's next reading, 100 ms after its first, sees CTS go and
    // spends 50 ms confirming it; the release comes in the middle of that.
    RunFor(110);
    ASSERT_EQ(driver->Release(), PORT_SUCCESS);
    EXPECT_EQ(ChannelOf(driver).GetLineStatus(), -1);
    const uint64_t start = sim::NowMs();
    EXPECT_EQ(driver->Write("d", 1, 1, 0, id), PORT_E_TIMEOUT);
    EXPECT_EQ(sim::NowMs() - start, 500u);
}

// A handshake request may wait in the queue for the next claim: here one
// written from inside the cancellation report of a release, while the port
// was still open with CTS on. The port thread looks at the queue as soon as
// the port is served, which may be before the claim is marked; the request
// must still go out once the claim has returned.
TEST_F(Claim, AHandshakeRequestQueuedBeforeTheClaimGoesOut) {
    const uint32_t plain = ConnectAndOpen();
    const uint32_t cts = Open(Settings("COM3", HANDSHAKE_CTS));
    std::atomic<int32_t> rewritten{-1};
    sink.hook = [&](const Event& e) {
        if (e.kind == EventKind::Output && e.code == OUTPUT_CANCELLED && e.userValue == 2) {
            rewritten = driver->Write("y", 1, 3, 0, cts);
        }
    };
    for (int round = 0; round < 20; ++round) {
        sink.Clear();
        rewritten = -1;
        ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
        const std::string text(100, 'p');
        ASSERT_EQ(driver->Write(text.data(), 100, 1, 0, plain), PORT_SUCCESS);
        ASSERT_EQ(driver->Write("x", 1, 2, 0, cts), PORT_SUCCESS);
        RunFor(5);
        ASSERT_EQ(driver->Release(), PORT_SUCCESS);
        ASSERT_EQ(rewritten, PORT_SUCCESS);

        ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
        EXPECT_TRUE(RunUntil([&] { return device->OutputText().find('y') != std::string::npos; },
                             1000))
            << "round " << round;
        ASSERT_EQ(driver->Release(), PORT_SUCCESS);
        device->ClearHistory();
    }
}

TEST_F(Claim, StatesOfTheChannel) {
    const uint32_t id = ConnectAndOpen();  // watches no line
    const uint32_t cts = Open(Settings("COM3", HANDSHAKE_CTS));
    ConnectHolder();
    // Ready on a claimed port only. A handle that watches no line is ready
    // whenever the driver counts as claimed; for one that watches a line, no
    // port open has no readiness.
    auto lineStatus = [&](uint32_t handle) {
        int32_t value = -2;
        EXPECT_EQ(driver->GetProperty(PROP_LINE_STATUS, &value, handle), PORT_SUCCESS);
        return value;
    };
    EXPECT_EQ(driver->Release(), PORT_E_NOTCLAIMED);  // idle

    // Claimed: a second claim is refused and leaves the port thread alone.
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    EXPECT_EQ(driver->Claim(0), PORT_E_CLAIMED);
    EXPECT_EQ(sim::LiveThreads(), 3);
    EXPECT_EQ(lineStatus(id), STATUS_READY);
    EXPECT_EQ(lineStatus(cts), STATUS_READY);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    EXPECT_EQ(driver->Release(), PORT_E_NOTCLAIMED);
    EXPECT_EQ(lineStatus(id), -1) << "released";

    // Claiming: a second claim is refused and marks the channel; when the
    // first then fails, every claim is refused until a release.
    ASSERT_EQ(holder->Claim(0), PORT_SUCCESS);
    int32_t first = 0;
    HostThread claimer([&] { first = driver->Claim(300); });
    plat::Sleep(100);
    EXPECT_EQ(driver->Claim(0), PORT_E_CLAIMED);
    EXPECT_EQ(lineStatus(id), STATUS_READY) << "claiming";
    EXPECT_EQ(lineStatus(cts), -1) << "claiming";
    claimer.Join();
    EXPECT_EQ(first, PORT_E_CLAIMTIMEOUT);
    EXPECT_EQ(driver->Claim(0), PORT_E_CLAIMED);  // marked
    EXPECT_EQ(sim::LiveThreads(), 3);             // only the holder's threads
    EXPECT_EQ(lineStatus(id), STATUS_READY) << "marked";
    EXPECT_EQ(lineStatus(cts), -1) << "marked";
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    ASSERT_EQ(holder->Release(), PORT_SUCCESS);
    EXPECT_EQ(driver->Claim(0), PORT_SUCCESS);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

// Claim and Release at the same moment on two host threads: the port
// thread is collected once, and the channel ends consistent.
TEST_F(Claim, ClaimAndReleaseAtOnce) {
    ConnectAndOpen();
    for (uint32_t delay : {0u, 10u, 60u, 70u, 71u}) {
        int32_t claimed = -1;
        HostThread claimer([&] { claimed = driver->Claim(0); });
        plat::Sleep(delay);
        const int32_t released = driver->Release();
        claimer.Join();
        // Whatever the order, one more release leaves the channel idle.
        const int32_t again = driver->Release();
        EXPECT_TRUE(again == PORT_SUCCESS || again == PORT_E_NOTCLAIMED) << delay;
        EXPECT_EQ(driver->Release(), PORT_E_NOTCLAIMED) << delay;
        EXPECT_EQ(sim::LiveThreads(), 0) << delay;
        EXPECT_FALSE(device->IsOpen()) << delay;
        // Before the monitor's first reading at 70 ms, exactly one of the
        // two wins: a Release that found the claim under way undoes it, and
        // one that came before the Claim started finds nothing to release.
        if (delay < 70) {
            EXPECT_NE(claimed == PORT_SUCCESS, released == PORT_SUCCESS) << delay;
        }
    }
    EXPECT_EQ(driver->Claim(0), PORT_SUCCESS);
}

// Where the port thread is when a Release from another host thread comes:
// held at a mutex that the test owns (so that the stop is surely set before
// the thread gets past it), waiting for the claim mutex that another driver
// holds, or simply running on the clock until the Release's moment.
enum class Hold { Nothing, HandleMutex, PortMutex, ClaimMutexElsewhere };

struct ReleaseMoment {
    const char* what;
    Hold hold;
    uint32_t releaseAtMs;  // after the port thread has started
    int32_t claimResult;
    bool portOpened;       // before the stop, never after it
};

std::string MomentName(const ::testing::TestParamInfo<ReleaseMoment>& param) {
    std::string name;
    for (const char* c = param.param.what; *c; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    }
    return name;
}

class ClaimUndoneByRelease : public Claim, public ::testing::WithParamInterface<ReleaseMoment> {};

// A Release that comes while a Claim is still under way undoes it: the
// Claim says so, a port not yet opened is never opened, the lines are never
// raised after the stop, and the port ends free, for another driver and for
// this one's next Claim alike.
TEST_P(ClaimUndoneByRelease, TheClaimFailsAndNothingIsOpenedAfterTheStop) {
    const ReleaseMoment& moment = GetParam();
    const uint32_t id = ConnectAndOpen();
    tarnwick::SerialChannel& channel = ChannelOf(driver);
    if (moment.hold == Hold::ClaimMutexElsewhere) {
        ConnectHolder();
        ASSERT_EQ(holder->Claim(0), PORT_SUCCESS);
        device->ClearHistory();
    }
    const uint32_t opensBefore = device->OpenCount();
    tarnwick::LocalMutex* held = nullptr;
    if (moment.hold == Hold::HandleMutex) {
        held = &static_cast<tarnwick::SerialPortDriver*>(driver)->handleMutex;
    } else if (moment.hold == Hold::PortMutex) {
        held = &channel.portMutex;
    }
    std::optional<tarnwick::MutexLock> hold;
    if (held) hold.emplace(*held);

    const uint64_t start = sim::NowMicros();
    int32_t claimResult = -1;
    // The channel's own Claim: the driver's would wait for handleMutex here.
    HostThread claimer([&] { claimResult = channel.Claim(plat::INFINITE); }, "claimer");
    // Kernel time moves only once the port thread has started and stopped
    // where it waits; with a mutex held, that is at the mutex.
    plat::Sleep(moment.releaseAtMs);
    const uint64_t stopAt = sim::NowMicros();
    int32_t released = -1;
    HostThread releaser([&] { released = driver->Release(); }, "releaser");
    if (held) {
        while (!tarnwick::IsSignalled(channel.stopEvent)) std::this_thread::yield();
        hold->Unlock();
    }
    claimer.Join();
    releaser.Join();

    EXPECT_EQ(stopAt - start, uint64_t{moment.releaseAtMs} * 1000);
    EXPECT_EQ(claimResult, moment.claimResult);
    EXPECT_EQ(released, PORT_SUCCESS);
    EXPECT_EQ(sim::LiveThreads(), moment.hold == Hold::ClaimMutexElsewhere ? 3 : 0);
    EXPECT_FALSE(channel.IsClaimed());
    int32_t status = 0;
    ASSERT_EQ(driver->GetProperty(PROP_LINE_STATUS, &status, id), PORT_SUCCESS);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(device->OpenCount() - opensBefore, moment.portOpened ? 1u : 0u);
    for (const sim::LineChange& change : device->LineHistory()) {
        if (change.on) {
            EXPECT_LT(change.micros, stopAt) << change.what << " raised after the stop";
        }
    }

    if (holder) {
        ASSERT_EQ(holder->Release(), PORT_SUCCESS);
    }
    ExpectPortFree();
    EXPECT_EQ(driver->Claim(0), PORT_SUCCESS);  // neither claimed nor marked
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

// Left alone, the open takes the claim mutex and opens the port at 0 ms,
// drains from 10 to 60 ms, and the line monitor reads the lines at 70 ms.
INSTANTIATE_TEST_SUITE_P(
    EachMoment, ClaimUndoneByRelease,
    ::testing::Values(
        ReleaseMoment{"before the claim mutex", Hold::HandleMutex, 1, PORT_E_CLAIMTIMEOUT, false},
        ReleaseMoment{"while another driver holds the claim mutex", Hold::ClaimMutexElsewhere, 100,
                      PORT_E_CLAIMTIMEOUT, false},
        ReleaseMoment{"with the claim mutex, before the open", Hold::PortMutex, 1,
                      PORT_E_CLAIMTIMEOUT, false},
        ReleaseMoment{"as the drain reads", Hold::Nothing, 10, PORT_E_PORTFAIL, true},
        ReleaseMoment{"during the drain", Hold::Nothing, 30, PORT_E_PORTFAIL, true},
        ReleaseMoment{"as the drain ends", Hold::Nothing, 60, PORT_E_PORTFAIL, true},
        ReleaseMoment{"before the monitor reads the lines", Hold::Nothing, 69, PORT_E_PORTFAIL,
                      true}),
    MomentName);

// A host that releases when its device goes away, or claims another port
// as data comes in, calls from inside a report of the library's threads. A
// Release there would wait for the very thread that calls it, and a Claim of
// another driver for the port the caller's driver holds: both are refused at
// once, and the claim goes on as before.
struct ReportKind {
    const char* what;
    EventKind kind;
};

class ClaimFromReport : public Claim, public ::testing::WithParamInterface<ReportKind> {};

TEST_P(ClaimFromReport, IsRefusedAtOnceAndChangesNothing) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_CTS);
    ConnectHolder();
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    struct Calls {
        int32_t release = -1, claim = -1, otherClaim = -1, otherRelease = -1;
        uint64_t micros = 0;
        bool made = false;  // the report's own thread alone reads and writes it
    } calls;
    // Set once the calls have returned: the test's thread reads the results
    // only after it, so never while the report still makes them.
    std::atomic<bool> done{false};
    sink.hook = [&](const Event& e) {
        if (e.kind != GetParam().kind || calls.made) return;
        calls.made = true;
        const uint64_t start = sim::NowMicros();
        calls.release = driver->Release();
        calls.claim = driver->Claim(0);
        calls.otherClaim = holder->Claim(plat::INFINITE);
        calls.otherRelease = holder->Release();
        calls.micros = sim::NowMicros() - start;
        done = true;
    };
    switch (GetParam().kind) {
        case EventKind::Data: device->Send("x"); break;
        case EventKind::LineStatus: device->SetCts(false); break;
        default: ASSERT_EQ(driver->Write("out", 3, 1, 0, id), PORT_SUCCESS); break;
    }
    ASSERT_TRUE(RunUntil([&] { return done.load(); }, 1000));
    sink.hook = nullptr;
    EXPECT_EQ(calls.release, PORT_E_ILLEGAL);
    EXPECT_EQ(calls.claim, PORT_E_ILLEGAL);
    EXPECT_EQ(calls.otherClaim, PORT_E_ILLEGAL);
    EXPECT_EQ(calls.otherRelease, PORT_E_ILLEGAL);
    EXPECT_EQ(calls.micros, 0u);
    // Still claimed and served: a write goes out, and a Release from the
    // host's thread releases as ever.
    device->SetCts(true);
    device->ClearHistory();
    ASSERT_EQ(driver->Write("next", 4, 2, 0, id), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return device->OutputText() == "next"; }, 1000));
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    EXPECT_EQ(holder->Release(), PORT_E_NOTCLAIMED);
    ExpectPortFree();
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ClaimFromReport,
    ::testing::Values(ReportKind{"DataOnTheReceiver", EventKind::Data},
                      ReportKind{"LineStatusOnTheMonitor", EventKind::LineStatus},
                      ReportKind{"OutputCompleteOnThePortThread", EventKind::Output}),
    [](const ::testing::TestParamInfo<ReportKind>& param) { return param.param.what; });

TEST_F(Claim, DeletingAClaimedDriverEndsItsThreadsAndItsEvents) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_CTS);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    // Output held by CTS, input arriving, lines changing: every thread busy.
    device->SetCts(false);
    device->Send(std::string(400, 'x'));
    RunFor(20);
    ASSERT_EQ(driver->Write("held", 4, 1, 0, id), PORT_SUCCESS);
    RunFor(20);
    DeleteDriver();
    EXPECT_EQ(sim::LiveThreads(), 0);
    EXPECT_FALSE(device->IsOpen());
    const size_t events = sink.Events().size();
    device->SetCts(true);
    device->Send("late");
    RunFor(500);
    EXPECT_EQ(sink.Events().size(), events);
}


// A host that drives two devices may tear one down when the other reports
// (the drawer's driver deleted as the printer says it is gone). Deleting
// another driver from inside a report is no wait on the reporting thread:
// it releases that driver as a deletion anywhere else does, its queued
// writes reported cancelled and its threads ended before it returns.
TEST_F(Claim, DeletingAnotherDriverFromAReportReleasesIt) {
    ConnectAndOpen();
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    sim::Device* otherDevice = sim::CreateDevice("COM4");
    RecordingSink otherSink;
    PortDriver* other = nullptr;
    ASSERT_EQ(ConnectDll(&otherSink, &other), PORT_SUCCESS);
    uint32_t otherId = 0;
    const PortSettings settings = Settings("COM4", HANDSHAKE_NONE, 300);
    ASSERT_EQ(other->OpenWithSettings(&settings, &otherId), PORT_SUCCESS);
    ASSERT_EQ(other->Claim(0), PORT_SUCCESS);
    // At 300 baud the first write takes seconds; the second stays queued.
    ASSERT_EQ(other->Write("long enough to take a while", 27, 1, 0, otherId), PORT_SUCCESS);
    ASSERT_EQ(other->Write("queued", 6, 2, 0, otherId), PORT_SUCCESS);
    RunFor(20);
    std::atomic<bool> deleted{false};  // set by the report, last, and waited for here
    int64_t threadsAfter = -1;
    bool portOpenAfter = true;
    sink.hook = [&](const Event& e) {
        if (e.kind != EventKind::Data || deleted) return;
        DeletePortDriver(other);
        threadsAfter = sim::LiveThreads();
        portOpenAfter = otherDevice->IsOpen();
        deleted = true;
    };
    device->Send("x");
    ASSERT_TRUE(RunUntil([&] { return deleted.load(); }, 5000));
    sink.hook = nullptr;
    // Only the reporting driver's three threads are left.
    EXPECT_EQ(threadsAfter, 3);
    EXPECT_FALSE(portOpenAfter);
    const std::vector<Event> reports = otherSink.Of(EventKind::Output);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, OUTPUT_CANCELLED);
    EXPECT_EQ(reports[0].userValue, 2);
    EXPECT_EQ(sim::CallsOnNoPort(), 0u);
}


// Two Releases of a marked driver (claimed after a failed Claim, no port
// thread) around a Claim: the second Release to begin ends first and clears
// the claim, a Claim then opens the port, and the first is still in its
// cancellation reports. What it does after them must not reach the new
// claim: a switch to no flow control there would let a CTS write go out
// while the device holds CTS off.
TEST_F(Claim, AReleaseStillRunningLeavesTheNextClaimsModeAlone) {
    const uint32_t plain = ConnectAndOpen(HANDSHAKE_NONE, 300);
    const uint32_t cts = Open(Settings("COM3", HANDSHAKE_CTS, 300));
    // The marked state: a Claim refused while another fails.
    ConnectHolder();
    ASSERT_EQ(holder->Claim(0), PORT_SUCCESS);
    int32_t failed = -1;
    {
        HostThread first([&] { failed = driver->Claim(100); });
        RunFor(10);
        ASSERT_EQ(driver->Claim(0), PORT_E_CLAIMED);
    }
    ASSERT_EQ(failed, PORT_E_CLAIMTIMEOUT);
    ASSERT_EQ(holder->Release(), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("q", 1, 1, 0, plain), PORT_SUCCESS);

    std::atomic<bool> inReport{false}, go{false};
    sink.hook = [&](const Event& e) {
        if (e.kind != EventKind::Output || e.userValue != 1) return;
        inReport = true;
        while (!go) plat::Sleep(1);
    };
    int32_t slowRelease = -1;
    HostThread slow([&] { slowRelease = driver->Release(); }, "slow release");
    ASSERT_TRUE(RunUntil([&] { return inReport.load(); }, 1000));
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    const std::string text(40, 'c');
    ASSERT_EQ(driver->Write(text.data(), 40, 2, 0, cts), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return CtsFlow() && !device->OutputText().empty(); }, 2000));
    device->SetCts(false);
    RunFor(50);
    const size_t heldAt = device->OutputText().size();
    go = true;
    slow.Join();
    RunFor(500);
    EXPECT_EQ(slowRelease, PORT_SUCCESS);
    EXPECT_TRUE(CtsFlow()) << "the late Release switched the new claim's port";
    EXPECT_EQ(device->OutputText().size(), heldAt) << "bytes went out while CTS was off";
    sink.hook = nullptr;
    device->SetCts(true);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}


// The same two Releases, the first held just after it has taken up the
// claim it found (as an OS may preempt it there), before it cancels the
// queue: what it cancels then must be its own claim's queue, not writes
// made on the claim that a Claim opened meanwhile.
TEST_F(Claim, AReleaseHeldAfterItBeganLeavesTheNextClaimsQueueAlone) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_NONE, 300);
    ConnectHolder();
    ASSERT_EQ(holder->Claim(0), PORT_SUCCESS);
    int32_t failed = -1;
    {
        HostThread first([&] { failed = driver->Claim(100); });
        RunFor(10);
        ASSERT_EQ(driver->Claim(0), PORT_E_CLAIMED);
    }
    ASSERT_EQ(failed, PORT_E_CLAIMTIMEOUT);
    ASSERT_EQ(holder->Release(), PORT_SUCCESS);

    static thread_local bool slowThread = false;
    std::atomic<bool> held{false}, go{false};
    sim::SetLeaveHook([&](const char* lock, bool released) {
        if (!slowThread || held || !released || std::string(lock) != "stateMutex") return;
        held = true;
        while (!go) plat::Sleep(1);
    });
    int32_t slowRelease = -1;
    HostThread slow([&] {
        slowThread = true;
        slowRelease = driver->Release();
    }, "slow release");
    ASSERT_TRUE(RunUntil([&] { return held.load(); }, 1000));
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("first", 5, 1, 0, id), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("second", 6, 2, 0, id), PORT_SUCCESS);
    RunFor(5);
    go = true;
    slow.Join();
    sim::SetLeaveHook(nullptr);
    EXPECT_EQ(slowRelease, PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) >= 2; }, 2000));
    EXPECT_EQ(RecordingSink::CodesOf(sink.Of(EventKind::Output)),
              (std::vector<uint32_t>{OUTPUT_COMPLETE, OUTPUT_COMPLETE}));
    EXPECT_EQ(device->OutputText(), "firstsecond");
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

}  // namespace
}  // namespace tarnwick_test
