// The virtual clock, deadlock reports and lock ranks: time moves only while
// every known thread is blocked and then jumps to the next deadline; a wait
// that can never end, or a lock taken out of order, is reported instead of
// hanging.
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/sim/kernel/kernel_fixture.h"

namespace kernel_test {
namespace {

class Clock : public KernelTest {};

TEST_F(Clock, FiveSecondSleepTakesNoWallTimeAndEndsExactlyOnTime) {
    const auto wallStart = std::chrono::steady_clock::now();
    const uint32_t tickStart = plat::GetTickCount();
    EXPECT_EQ(tickStart, 1000u) << "the tick count starts at Reset's base";
    plat::Sleep(5000);
    EXPECT_EQ(sim::NowMicros(), 5000000u);
    EXPECT_EQ(plat::GetTickCount() - tickStart, 5000u);
    EXPECT_LT(std::chrono::steady_clock::now() - wallStart, std::chrono::seconds(1));
}

TEST_F(Clock, TimedWaitEndsAtItsDeadlineOrWhenSignalled) {
    Handle event = plat::CreateEvent();
    EXPECT_EQ(plat::WaitForSingleObject(event, 250), plat::WAIT_TIMEOUT);
    EXPECT_EQ(sim::NowMicros(), 250000u);

    Handle setter = Spawn([&] {
        plat::Sleep(10);
        plat::SetEvent(event);
        return 0u;
    });
    EXPECT_EQ(plat::WaitForSingleObject(event, 1000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(sim::NowMicros(), 260000u) << "woken when set, not at the time-out";
    Join(setter);
    plat::CloseHandle(event);
}

TEST_F(Clock, TwoDeadlinesWakeInTheirOrder) {
    std::mutex lock;
    std::vector<std::pair<char, uint64_t>> woke;
    auto sleeper = [&](char name, uint32_t ms) {
        return Spawn([&, name, ms] {
            plat::Sleep(ms);
            std::lock_guard<std::mutex> guard(lock);
            woke.emplace_back(name, sim::NowMicros());
            return 0u;
        });
    };
    Handle late = sleeper('L', 30);
    Handle early = sleeper('E', 20);
    Join(late);
    Join(early);
    ASSERT_EQ(woke.size(), 2u);
    EXPECT_EQ(woke[0], std::make_pair('E', uint64_t{20000}));
    EXPECT_EQ(woke[1], std::make_pair('L', uint64_t{30000}));
}

TEST_F(Clock, TimeStandsStillWhileAKnownThreadRuns) {
    Handle sleeper = Spawn([] {
        plat::Sleep(5);
        return 0u;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // running, in wall time
    EXPECT_EQ(sim::NowMicros(), 0u);
    uint32_t code = 0;
    plat::GetExitCodeThread(sleeper, &code);
    EXPECT_EQ(code, 259u) << "the sleeper woke while the test thread ran";
    Join(sleeper);
    EXPECT_EQ(sim::NowMicros(), 5000u);
}

TEST_F(Clock, AWokenThreadHoldsTimeBackBeforeItIsScheduled) {
    Handle event = plat::CreateEvent();
    uint64_t seenAt = ~uint64_t{0};
    Handle waiter = Spawn([&] {
        plat::WaitForSingleObject(event, plat::INFINITE);
        // Work in wall time before looking at the clock: the test thread's
        // sleep must not have run ahead meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seenAt = sim::NowMicros();
        return 0u;
    });
    plat::Sleep(1);
    plat::SetEvent(event);
    plat::Sleep(50);
    Join(waiter);
    EXPECT_EQ(seenAt, 1000u);
    EXPECT_EQ(sim::NowMicros(), 51000u);
    plat::CloseHandle(event);
}

TEST_F(Clock, TickCountWrapsAndElapsedTimeStaysRight) {
    sim::Reset(0xFFFFFFF0u);
    const uint32_t start = plat::GetTickCount();
    plat::Sleep(32);
    EXPECT_EQ(plat::GetTickCount(), 0x10u);
    EXPECT_EQ(plat::GetTickCount() - start, 32u);
}

TEST_F(Clock, TimeLimitIsReportedInsteadOfRunningOn) {
    CatchFatal();
    sim::SetTimeLimitMs(100);
    plat::Sleep(50);
    plat::Sleep(100);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_TRUE(Contains(Reports()[0], "time limit")) << Reports()[0];
    EXPECT_TRUE(Contains(Reports()[0], "thread \"test\": sleeps until 150.000 ms")) << Reports()[0];
    EXPECT_EQ(sim::NowMicros(), 50000u);
}

class Deadlock : public KernelTest {};

TEST_F(Deadlock, TwoThreadsTakingTwoMutexesCrosswiseAreReportedWithOwners) {
    CatchFatal();
    LeaveClock();  // the test thread only joins; the kernel threads are the deadlock
    Handle left = plat::CreateMutex("left");
    Handle right = plat::CreateMutex("right");
    Handle leftTaken = plat::CreateEvent();
    Handle rightTaken = plat::CreateEvent();
    auto crosswise = [](Handle mine, Handle taken, Handle otherTaken, Handle theirs) {
        return Spawn([=] {
            plat::WaitForSingleObject(mine, plat::INFINITE);
            plat::SetEvent(taken);
            plat::WaitForSingleObject(otherTaken, plat::INFINITE);
            return plat::WaitForSingleObject(theirs, plat::INFINITE);
        });
    };
    // A kernel thread starts both, so the clock counts each from its creation
    // and the first to block is not taken for a deadlock of its own.
    Handle first = nullptr, second = nullptr;
    Join(Spawn([&] {
        first = crosswise(left, leftTaken, rightTaken, right);    // kernel thread 2
        second = crosswise(right, rightTaken, leftTaken, left);  // kernel thread 3
        return 0u;
    }));
    EXPECT_EQ(Join(first), plat::WAIT_FAILED) << "the stuck wait did not fail";
    EXPECT_EQ(Join(second), plat::WAIT_FAILED) << "the stuck wait did not fail";
    const std::vector<std::string> reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    const std::string& report = reports[0];
    EXPECT_TRUE(Contains(report, "deadlock")) << report;
    EXPECT_TRUE(Contains(report, "thread \"kernel thread 2\": waits forever for [0] mutex \"right\" owned by \"kernel thread 3\""))
        << report;
    EXPECT_TRUE(Contains(report, "thread \"kernel thread 3\": waits forever for [0] mutex \"left\" owned by \"kernel thread 2\""))
        << report;
    // Each ended owning its own mutex.
    EXPECT_EQ(plat::WaitForSingleObject(left, 0), plat::WAIT_ABANDONED_0);
    EXPECT_EQ(plat::WaitForSingleObject(right, 0), plat::WAIT_ABANDONED_0);
    plat::ReleaseMutex(left);
    plat::ReleaseMutex(right);
    for (Handle h : {left, right, leftTaken, rightTaken}) plat::CloseHandle(h);
}

TEST_F(Deadlock, ThreadWhoseEndLeavesTheOthersStuckMakesTheReportAndTheyUnwind) {
    CatchFatal();
    LeaveClock();
    Handle never = plat::CreateEvent();
    Handle stuck = nullptr, ends = nullptr;
    Join(Spawn([&] {
        stuck = Spawn([&] { return plat::WaitForSingleObject(never, plat::INFINITE); });  // kernel thread 2
        ends = Spawn([] {
            plat::Sleep(5);
            return 0u;
        });
        return 0u;
    }));
    EXPECT_EQ(Join(ends), 0u);
    EXPECT_EQ(Join(stuck), plat::WAIT_FAILED);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_TRUE(Contains(Reports()[0], "deadlock at 5.000 ms")) << Reports()[0];
    EXPECT_TRUE(Contains(Reports()[0], "thread \"kernel thread 2\": waits forever for [0] event #1 (not set)"))
        << Reports()[0];
    plat::CloseHandle(never);
}

// A critical section, unlike a mutex, is not given up when its owner ends:
// on Windows it stays held for good, so the next taker waits for ever.
TEST_F(Deadlock, ACriticalSectionWhoseOwnerEndedStaysHeld) {
    CatchFatal();
    LeaveClock();
    plat::CRITICAL_SECTION section;
    ASSERT_TRUE(plat::InitializeCriticalSection(&section));
    Handle taker = nullptr;
    Join(Spawn([&] {
        Join(Spawn([&] {  // kernel thread 2
            plat::EnterCriticalSection(&section);
            return 0u;
        }));
        taker = Spawn([&] {  // kernel thread 3
            plat::EnterCriticalSection(&section);
            return 0u;
        });
        return 0u;
    }));
    Join(taker);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_TRUE(Contains(Reports()[0], "deadlock")) << Reports()[0];
    EXPECT_TRUE(Contains(Reports()[0], "held by \"kernel thread 2\", which ended inside it"))
        << Reports()[0];
    plat::DeleteCriticalSection(&section);
}

TEST_F(Deadlock, WaitOnAnEventNobodyCanSetIsReportedWithTheEvent) {
    CatchFatal();
    Handle never = plat::CreateEvent();
    Handle quiet = plat::CreateEvent();
    Handle both[2] = {quiet, never};
    EXPECT_EQ(plat::WaitForMultipleObjects(2, both, plat::INFINITE), plat::WAIT_FAILED);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_TRUE(Contains(Reports()[0], "thread \"test\": waits forever for [0] event #2 (not set) [1] event #1 (not set)"))
        << Reports()[0];
    plat::CloseHandle(never);
    plat::CloseHandle(quiet);
}

TEST_F(Deadlock, SleepOfAnotherThreadIsNoDeadlock) {
    CatchFatal();
    Handle event = plat::CreateEvent();
    Handle setter = Spawn([&] {
        plat::Sleep(3000);
        plat::SetEvent(event);
        return 0u;
    });
    EXPECT_EQ(plat::WaitForSingleObject(event, plat::INFINITE), plat::WAIT_OBJECT_0);
    Join(setter);
    EXPECT_TRUE(Reports().empty());
    plat::CloseHandle(event);
}

// Lock ranks as the library declares them.
enum Rank { kHandle = 1, kState = 2, kQueue = 3, kPort = 4 };

class LockRank : public KernelTest {
protected:
    Handle Ranked(int rank, const char* name) {
        Handle m = plat::CreateMutex(nullptr);
        plat::SetLockRank(m, rank, name);
        return m;
    }
};

TEST_F(LockRank, TakingALowerRankWhileHoldingAHigherOneIsReportedWithBothNames) {
    CatchFatal();
    Handle state = Ranked(kState, "stateMutex");
    Handle queue = Ranked(kQueue, "queueMutex");
    ASSERT_EQ(plat::WaitForSingleObject(queue, plat::INFINITE), plat::WAIT_OBJECT_0);
    EXPECT_EQ(plat::WaitForSingleObject(state, 0), plat::WAIT_FAILED) << "even a poll is checked";
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_TRUE(Contains(Reports()[0], "lock order violation in thread \"test\""));
    EXPECT_TRUE(Contains(Reports()[0],
                         "taking \"stateMutex\" (rank 2) while holding \"queueMutex\" (rank 3)"))
        << Reports()[0];
    EXPECT_FALSE(plat::ReleaseMutex(state)) << "the refused mutex was taken";
    plat::ReleaseMutex(queue);
    plat::CloseHandle(state);
    plat::CloseHandle(queue);
}

TEST_F(LockRank, TheOrderOfTheLibraryAndReentryAreNotReported) {
    CatchFatal();
    Handle handle = Ranked(kHandle, "handleMutex");
    Handle state = Ranked(kState, "stateMutex");
    Handle queue = Ranked(kQueue, "queueMutex");
    Handle port = Ranked(kPort, "portMutex");
    Handle unranked = plat::CreateMutex("claim");
    const Handle order[] = {unranked, handle, state, queue, port, state, handle};
    for (Handle m : order) EXPECT_NE(plat::WaitForSingleObject(m, 0), plat::WAIT_FAILED);
    // With the higher ones given back, a lower one may be taken again.
    for (Handle m : {handle, state, port, queue, state}) plat::ReleaseMutex(m);
    EXPECT_EQ(plat::WaitForSingleObject(state, 0), plat::WAIT_OBJECT_0);
    EXPECT_TRUE(Reports().empty()) << Reports()[0];
    for (Handle m : {state, handle, unranked}) plat::ReleaseMutex(m);
    for (Handle m : {handle, state, queue, port, unranked}) plat::CloseHandle(m);
}

// The library's locks are critical sections: the same check holds for them,
// and giving one back that the thread does not hold is a fault.
TEST_F(LockRank, ACriticalSectionIsCheckedAsAMutexIs) {
    CatchFatal();
    Handle state = Ranked(kState, "stateMutex");
    plat::CRITICAL_SECTION port;
    ASSERT_TRUE(plat::InitializeCriticalSection(&port));
    plat::SetLockRank(&port, kPort, "portMutex");
    plat::EnterCriticalSection(&port);
    EXPECT_EQ(plat::WaitForSingleObject(state, 0), plat::WAIT_FAILED);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_TRUE(Contains(Reports()[0],
                         "taking \"stateMutex\" (rank 2) while holding \"portMutex\" (rank 4)"))
        << Reports()[0];
    plat::LeaveCriticalSection(&port);
    plat::LeaveCriticalSection(&port);
    ASSERT_EQ(Reports().size(), 2u);
    EXPECT_TRUE(Contains(Reports()[1], "LeaveCriticalSection in thread \"test\", which does not own"))
        << Reports()[1];
    plat::DeleteCriticalSection(&port);
    plat::CloseHandle(state);
}

// The coarse timer: every timer fires at the first 15.625 ms tick at or
// after its due time, and the tick count moves in whole ticks.
TEST_F(Clock, CoarseTimerEndsSleepsAndTimeOutsOnTheNextTick) {
    sim::SetCoarseTimer(true);
    Handle event = plat::CreateEvent();
    const struct {
        const char* what;
        uint32_t ms;
        bool sleep;
        uint64_t endsAt;  // kernel time, from the start of the row
    } rows[] = {
        {"Sleep(1)", 1, true, 15625},
        {"Sleep(10)", 10, true, 15625},
        {"Sleep(20)", 20, true, 31250},
        {"a wait of 50 ms", 50, false, 62500},
        {"a wait of 0 ms polls", 0, false, 0},
    };
    for (const auto& r : rows) {
        const uint64_t start = sim::NowMicros();  // on a tick: each row ends on one
        if (r.sleep) {
            plat::Sleep(r.ms);
        } else {
            EXPECT_EQ(plat::WaitForSingleObject(event, r.ms), plat::WAIT_TIMEOUT) << r.what;
        }
        EXPECT_EQ(sim::NowMicros() - start, r.endsAt) << r.what;
    }
    // 62.5 ms + 15.625 ms after Reset: the count shows whole ticks only.
    EXPECT_EQ(sim::NowMicros(), 125000u);
    EXPECT_EQ(plat::GetTickCount(), 1125u);
    sim::SetCoarseTimer(false);
    plat::Sleep(3);
    EXPECT_EQ(sim::NowMicros(), 128000u) << "the exact timer is back";
    EXPECT_EQ(plat::GetTickCount(), 1128u);
    plat::CloseHandle(event);
}

}  // namespace
}  // namespace kernel_test
