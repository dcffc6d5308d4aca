// Events, mutexes, waits and threads as the library relies on them: manual
// reset, re-entrant and abandonable mutexes, the lowest signalled index, and
// exit codes.
#include <atomic>
#include <thread>

#include "tests/sim/kernel/kernel_fixture.h"

namespace kernel_test {
namespace {

// Checks what waits report and what they change. The tests make objects through plat, signal or
// own them from the test thread or from spawned ones, and compare the wait results with the
// simulated clock. That clock starts at zero for a test and counts sleeps and time-outs exactly,
// so a short Sleep is enough to let another thread reach its wait first. Threads must have ended
// and handles must be closed before a test returns, since the fixture's TearDown counts both.
constexpr uint32_t kStillActive = 259;
constexpr uint32_t kErrorNotOwner = 288;
constexpr uint32_t kErrorAlreadyExists = 183;

class Objects : public KernelTest {};

TEST_F(Objects, EventStaysSetThroughWaitsUntilReset) {
    Handle event = plat::CreateEvent();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(plat::WaitForSingleObject(event, 0), plat::WAIT_TIMEOUT) << "created not signalled";
    ASSERT_TRUE(plat::SetEvent(event));
    EXPECT_EQ(plat::WaitForSingleObject(event, 0), plat::WAIT_OBJECT_0);
    // The second wait tells a manual-reset event from an auto-reset one, which the first would
    // have unset.
    EXPECT_EQ(plat::WaitForSingleObject(event, 0), plat::WAIT_OBJECT_0) << "a wait reset the event";
    ASSERT_TRUE(plat::ResetEvent(event));
    EXPECT_EQ(plat::WaitForSingleObject(event, 0), plat::WAIT_TIMEOUT);
    EXPECT_TRUE(plat::CloseHandle(event));
    EXPECT_FALSE(plat::SetEvent(event)) << "a closed handle still worked";
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);
}

TEST_F(Objects, SetEventWakesEveryWaiter) {
    Handle event = plat::CreateEvent();
    Handle a = Spawn([&] { return plat::WaitForSingleObject(event, plat::INFINITE); });
    Handle b = Spawn([&] { return plat::WaitForSingleObject(event, plat::INFINITE); });
    // Lets both threads block in their waits, so that one SetEvent has to wake two waiters and not
    // merely be found set by late ones.
    plat::Sleep(10);
    plat::SetEvent(event);
    EXPECT_EQ(Join(a), plat::WAIT_OBJECT_0);
    EXPECT_EQ(Join(b), plat::WAIT_OBJECT_0);
    // Only the 10 ms sleep took time: 10 * 1000 microseconds. Waking and ending the threads costs
    // none.
    EXPECT_EQ(sim::NowMicros(), 10000u);
    plat::CloseHandle(event);
}

// The wait that an auto-reset event ends unsets it, a look included, and of
// two waiters one set lets one go.
TEST_F(Objects, AutoResetEventLetsOneWaitGoPerSet) {
    Handle event = plat::CreateAutoResetEvent();
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(plat::SetEvent(event));
    // Setting an event that is already set changes nothing: it holds a state, not a count, so only
    // one of the two waits below succeeds.
    ASSERT_TRUE(plat::SetEvent(event));
    EXPECT_EQ(plat::WaitForSingleObject(event, 0), plat::WAIT_OBJECT_0);
    EXPECT_EQ(plat::WaitForSingleObject(event, 0), plat::WAIT_TIMEOUT) << "two sets counted twice";

    // A manual-reset event, so it stays set and keeps winning at index 0.
    Handle other = plat::CreateEvent();
    ASSERT_TRUE(plat::SetEvent(other));
    const Handle both[2] = {other, event};
    ASSERT_TRUE(plat::SetEvent(event));
    EXPECT_EQ(plat::WaitForMultipleObjects(2, both, 0), plat::WAIT_OBJECT_0);
    // Both objects were signalled and index 0 ended the wait, so the auto-reset event at index 1
    // must still be set. This wait then unsets it, which the two-waiter part below relies on.
    EXPECT_EQ(plat::WaitForSingleObject(event, 0), plat::WAIT_OBJECT_0)
        << "a wait that another object ended unset it";

    std::atomic<int> woken{0};
    auto waiter = [&] {
        // The limit lets the waiter that is not chosen end by time-out; with an endless wait its
        // Join would never return.
        const uint32_t got = plat::WaitForSingleObject(event, 100);
        if (got == plat::WAIT_OBJECT_0) ++woken;
        return got;
    };
    Handle a = Spawn(waiter);
    Handle b = Spawn(waiter);
    plat::Sleep(10);
    // Set at 10 ms, well before the waits run out at 100 ms, so one thread gets the event and the
    // other goes on to its time-out.
    plat::SetEvent(event);
    const uint32_t gotA = Join(a), gotB = Join(b);
    EXPECT_EQ(woken.load(), 1);
    // One result is WAIT_OBJECT_0 and the other WAIT_TIMEOUT.
    EXPECT_NE(gotA, gotB);
    // The woken waiter used up the set, so nothing is left for a later wait.
    EXPECT_EQ(plat::WaitForSingleObject(event, 0), plat::WAIT_TIMEOUT);
    plat::CloseHandle(other);
    plat::CloseHandle(event);
}

// A handle's two low bits are the caller's: the event an OVERLAPPED carries
// without a completion notice is the event itself to every call.
TEST_F(Objects, AHandlesLowBitsAreIgnored) {
    Handle event = plat::CreateEvent();
    Handle tagged = plat::WithoutCompletionNotice(event);
    ASSERT_NE(tagged, event);
    // Null stays null; otherwise an OVERLAPPED without an event would seem to carry one.
    EXPECT_EQ(plat::WithoutCompletionNotice(nullptr), nullptr);
    // Sets through the tagged handle and waits through the plain one, then does it the other way
    // round, so both must name one object in both directions.
    ASSERT_TRUE(plat::SetEvent(tagged));
    EXPECT_EQ(plat::WaitForSingleObject(event, 0), plat::WAIT_OBJECT_0);
    ASSERT_TRUE(plat::ResetEvent(event));
    EXPECT_EQ(plat::WaitForSingleObject(tagged, 0), plat::WAIT_TIMEOUT);
    EXPECT_TRUE(plat::CloseHandle(event));
    EXPECT_FALSE(plat::SetEvent(tagged)) << "the closed event still worked";
}

TEST_F(Objects, MutexIsReentrantAndFreeOnlyAfterAsManyReleases) {
    Handle mutex = plat::CreateMutex(nullptr);
    ASSERT_NE(mutex, nullptr);
    // The probe needs its own thread: the owner's wait would succeed again because the mutex is
    // re-entrant. It gives the mutex back at once, so a successful probe leaves it free.
    auto otherThreadGetsIt = [&] {
        Handle t = Spawn([&] {
            const uint32_t got = plat::WaitForSingleObject(mutex, 0);
            if (got == plat::WAIT_OBJECT_0) plat::ReleaseMutex(mutex);
            return got;
        });
        return Join(t) == plat::WAIT_OBJECT_0;
    };
    EXPECT_FALSE(plat::ReleaseMutex(mutex)) << "released a mutex nobody owns";
    EXPECT_EQ(plat::GetLastError(), kErrorNotOwner);
    // Three waits by one thread make the ownership three deep, and the zero time-out shows that
    // the repeated ones do not block.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(plat::WaitForSingleObject(mutex, 0), plat::WAIT_OBJECT_0);
    // After one release the depth is 2, after two it is 1, so another thread must still be refused
    // both times.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(plat::ReleaseMutex(mutex));
        EXPECT_FALSE(otherThreadGetsIt()) << "free after " << i + 1 << " of 3 releases";
    }
    ASSERT_TRUE(plat::ReleaseMutex(mutex));
    EXPECT_TRUE(otherThreadGetsIt());
    // A fourth release has nothing to undo and fails like the very first one.
    EXPECT_FALSE(plat::ReleaseMutex(mutex));
    EXPECT_EQ(plat::GetLastError(), kErrorNotOwner);
    plat::CloseHandle(mutex);
}

TEST_F(Objects, OnlyTheOwnerMayReleaseAMutex) {
    Handle mutex = plat::CreateMutex(nullptr);
    ASSERT_EQ(plat::WaitForSingleObject(mutex, 0), plat::WAIT_OBJECT_0);
    Handle t = Spawn([&] {
        const bool released = plat::ReleaseMutex(mutex);
        // A wrongly granted release gives 0, which cannot be mistaken for the expected error code.
        return released ? 0u : plat::GetLastError();
    });
    EXPECT_EQ(Join(t), kErrorNotOwner);
    // The refused release must not have touched the ownership, so the owner's own release still
    // works.
    EXPECT_TRUE(plat::ReleaseMutex(mutex));
    plat::CloseHandle(mutex);
}

TEST_F(Objects, NamedMutexIsSharedByNameAndUnnamedOnesAreNot) {
    Handle first = plat::CreateMutex("TRELK port COM3");
    // The handle does not tell whether the mutex is new. Only the last error does, so it is read
    // straight after each named creation, before another call can replace it.
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_SUCCESS);
    Handle second = plat::CreateMutex("TRELK port COM3");
    EXPECT_EQ(plat::GetLastError(), kErrorAlreadyExists);
    Handle other = plat::CreateMutex("TRELK port COM4");
    Handle unnamedA = plat::CreateMutex(nullptr);
    Handle unnamedB = plat::CreateMutex(nullptr);
    ASSERT_TRUE(first && second && other && unnamedA && unnamedB);
    EXPECT_NE(first, second) << "each creation gives its own handle";

    // Only the first handle of the shared mutex and one unnamed mutex are taken here; the spawned
    // thread then tries the other three handles.
    ASSERT_EQ(plat::WaitForSingleObject(first, 0), plat::WAIT_OBJECT_0);
    ASSERT_EQ(plat::WaitForSingleObject(unnamedA, 0), plat::WAIT_OBJECT_0);
    // Packs three answers into the exit code: 1 if the shared mutex is held, 2 if the other name
    // is free, 4 if the second unnamed one is free. Together they give 7.
    Handle t = Spawn([&] {
        uint32_t bits = 0;
        if (plat::WaitForSingleObject(second, 0) == plat::WAIT_TIMEOUT) bits |= 1;  // same mutex
        if (plat::WaitForSingleObject(other, 0) == plat::WAIT_OBJECT_0) bits |= 2;
        if (plat::WaitForSingleObject(unnamedB, 0) == plat::WAIT_OBJECT_0) bits |= 4;
        // The thread must release what it took before it ends, or these mutexes would count as
        // abandoned. The shared one was never taken here.
        plat::ReleaseMutex(other);
        plat::ReleaseMutex(unnamedB);
        return bits;
    });
    EXPECT_EQ(Join(t), 7u);
    EXPECT_TRUE(plat::ReleaseMutex(second)) << "the owner releases through the other handle";
    for (Handle h : {first, second, other, unnamedA, unnamedB}) plat::CloseHandle(h);

    // With every handle closed the name is free again: a new mutex, not owned.
    Handle again = plat::CreateMutex("TRELK port COM3");
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_SUCCESS);
    plat::CloseHandle(again);
}

// How the owner of a mutex goes away without releasing it.
enum class Owner { KernelThreadEndsBeforeTheWait, TestThreadEndsBeforeTheWait, KernelThreadEndsDuringTheWait };
struct AbandonCase {
    // Becomes the end of the test's name through CaseName, so it may hold only letters, digits and
    // underscores and must be unique in the table.
    const char* what;
    Owner owner;
};

class Abandoned : public KernelTest, public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(Abandoned, NextWaiterOwnsTheMutexAndSeesItsIndexPlus128Once) {
    Handle quiet = plat::CreateEvent();
    Handle mutex = plat::CreateMutex(nullptr);
    // The mutex sits at index 1 behind an event that is never set, so the result must carry the
    // index as well: WAIT_ABANDONED_0 + 1 is 129.
    Handle objects[2] = {quiet, mutex};
    Handle owner = nullptr;
    switch (GetParam().owner) {
    case Owner::KernelThreadEndsBeforeTheWait:
        // Join returns only after the thread has ended, so the mutex is already abandoned when the
        // wait begins.
        Join(Spawn([&] { return plat::WaitForSingleObject(mutex, 0); }));
        break;
    case Owner::TestThreadEndsBeforeTheWait: {
        // A plain std::thread, not started through the kernel's CreateThread; its end must abandon
        // the mutex all the same.
        std::thread thread([&] { plat::WaitForSingleObject(mutex, 0); });
        thread.join();
        break;
    }
    case Owner::KernelThreadEndsDuringTheWait:
        owner = Spawn([&] {
            plat::WaitForSingleObject(mutex, 0);
            plat::Sleep(5);
            return 0u;
        });
        // Lets the owner take the mutex at time 0, before the test thread waits. The wait then
        // lasts from 1 ms until the owner ends at 5 ms.
        plat::Sleep(1);
        break;
    }
    EXPECT_EQ(plat::WaitForMultipleObjects(2, objects, plat::INFINITE), plat::WAIT_ABANDONED_0 + 1);
    if (owner) {
        EXPECT_EQ(sim::NowMicros(), 5000u) << "woken at the owner's end";
        Join(owner);
    }
    EXPECT_TRUE(plat::ReleaseMutex(mutex)) << "the waiter did not become the owner";
    // The mutex is free after the release, so the same wait now reports an ordinary acquisition at
    // index 1.
    EXPECT_EQ(plat::WaitForMultipleObjects(2, objects, 0), plat::WAIT_OBJECT_0 + 1)
        << "abandonment reported twice";
    plat::ReleaseMutex(mutex);
    plat::CloseHandle(quiet);
    plat::CloseHandle(mutex);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, Abandoned,
    ::testing::Values(AbandonCase{"KernelThreadEndsBeforeTheWait", Owner::KernelThreadEndsBeforeTheWait},
                      AbandonCase{"TestThreadEndsBeforeTheWait", Owner::TestThreadEndsBeforeTheWait},
                      AbandonCase{"KernelThreadEndsDuringTheWait", Owner::KernelThreadEndsDuringTheWait}),
    CaseName<AbandonCase>);

// Which objects are signalled when the wait begins, and what it reports.
struct WaitCase {
    const char* what;
    // Number of objects made and waited for, at most the three that the test's array holds.
    uint32_t count;
    uint32_t signalled;  // bit i: object i is signalled (events) or free (mutexes)
    bool mutexAt1;       // object 1 is a mutex instead of an event
    uint32_t expected;
};

class WaitResult : public KernelTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitResult, ReportsTheLowestSignalledIndexOrTheTimeOut) {
    const WaitCase& c = GetParam();
    // Entries from count on stay null and are not passed to the wait.
    Handle objects[3] = {};
    for (uint32_t i = 0; i < c.count; ++i) {
        const bool mutex = c.mutexAt1 && i == 1;
        objects[i] = mutex ? plat::CreateMutex(nullptr) : plat::CreateEvent();
        // A mutex is skipped here: a new one is free, which already counts as signalled. A clear
        // bit for it is handled below by a thread that owns it.
        if (!mutex && (c.signalled >> i & 1)) plat::SetEvent(objects[i]);
    }
    Handle holder = nullptr;
    Handle release = plat::CreateEvent();
    // Only another thread can make the mutex unavailable, since the test thread could take one it
    // owns again. The holder keeps it until the release event is set.
    if (c.mutexAt1 && !(c.signalled & 2)) {
        holder = Spawn([&] {
            plat::WaitForSingleObject(objects[1], 0);
            plat::WaitForSingleObject(release, plat::INFINITE);
            plat::ReleaseMutex(objects[1]);
            return 0u;
        });
        // Gives the holder time to take the mutex before the wait under test starts.
        plat::Sleep(1);
    }
    // Taken after the holder's head start, so the difference is the length of the wait alone: 0
    // when something is signalled, otherwise the full 20 ms.
    const uint64_t start = sim::NowMicros();
    EXPECT_EQ(plat::WaitForMultipleObjects(c.count, objects, 20), c.expected);
    const bool timedOut = c.expected == plat::WAIT_TIMEOUT;
    EXPECT_EQ(sim::NowMicros() - start, timedOut ? 20000u : 0u);
    // Ownership is tested by releasing: it succeeds only if the wait took the mutex, and must fail
    // if a lower index ended the wait, another thread holds it or the time ran out.
    if (c.mutexAt1 && c.expected == plat::WAIT_OBJECT_0 + 1) {
        EXPECT_TRUE(plat::ReleaseMutex(objects[1]));
    } else if (c.mutexAt1) {
        EXPECT_FALSE(plat::ReleaseMutex(objects[1])) << "an object that was not reported was taken";
    }
    // Must come before the Join, because the holder waits for this event without a limit.
    plat::SetEvent(release);
    if (holder) Join(holder);
    plat::CloseHandle(release);
    for (uint32_t i = 0; i < c.count; ++i) plat::CloseHandle(objects[i]);
}

// Bits are read from the right. In OwnedMutexIsPassedOver, 0b100 with a mutex at 1 means that
// event 0 is unset, the mutex is held by the other thread and event 2 is set, so the wait gives
// index 2. With 0b011 event 0 wins and the free mutex must stay free.
INSTANTIATE_TEST_SUITE_P(
    Kernel, WaitResult,
    ::testing::Values(WaitCase{"OneSignalled", 1, 0b1, false, plat::WAIT_OBJECT_0},
                      WaitCase{"OneTimesOut", 1, 0b0, false, plat::WAIT_TIMEOUT},
                      WaitCase{"TwoBothSignalledGivesTheFirst", 2, 0b11, false, plat::WAIT_OBJECT_0},
                      WaitCase{"TwoSecondSignalled", 2, 0b10, false, plat::WAIT_OBJECT_0 + 1},
                      WaitCase{"ThreeLastTwoSignalled", 3, 0b110, false, plat::WAIT_OBJECT_0 + 1},
                      WaitCase{"ThreeOnlyLastSignalled", 3, 0b100, false, plat::WAIT_OBJECT_0 + 2},
                      WaitCase{"ThreeNoneSignalled", 3, 0b000, false, plat::WAIT_TIMEOUT},
                      WaitCase{"FreeMutexIsTakenWhenLowest", 3, 0b110, true, plat::WAIT_OBJECT_0 + 1},
                      WaitCase{"FreeMutexIsNotTakenWhenALowerIndexWins", 3, 0b011, true,
                               plat::WAIT_OBJECT_0},
                      WaitCase{"OwnedMutexIsPassedOver", 3, 0b100, true, plat::WAIT_OBJECT_0 + 2},
                      WaitCase{"OwnedMutexAloneTimesOut", 2, 0b00, true, plat::WAIT_TIMEOUT}),
    CaseName<WaitCase>);

TEST_F(Objects, WaitOnABadHandleOrCountFailsAtOnceEvenWithoutTimeOut) {
    Handle event = plat::CreateEvent();
    Handle closed = plat::CreateEvent();
    plat::CloseHandle(closed);
    struct Case {
        const char* what;
        uint32_t count;
        // Holds three entries even for the case that claims four, so the count has to be refused
        // before the array is read that far.
        Handle objects[3];
        uint32_t error;
    };
    const Case cases[] = {
        {"null handle", 1, {nullptr}, plat::ERROR_INVALID_HANDLE},
        {"null handle after a set event", 2, {event, nullptr}, plat::ERROR_INVALID_HANDLE},
        {"closed handle", 2, {closed, event}, plat::ERROR_INVALID_HANDLE},
        {"no objects", 0, {}, plat::ERROR_INVALID_PARAMETER},
        {"four objects", 4, {event, event, event}, plat::ERROR_INVALID_PARAMETER},
    };
    // With the event set, a wait that looked at the objects in turn would succeed at index 0
    // before it met the null handle. The handles must be checked first.
    plat::SetEvent(event);
    for (const Case& c : cases) {
        // The endless time-out makes a bad argument that is not refused show up as a test that
        // hangs.
        EXPECT_EQ(plat::WaitForMultipleObjects(c.count, c.objects, plat::INFINITE), plat::WAIT_FAILED)
            << c.what;
        EXPECT_EQ(plat::GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(plat::WaitForSingleObject(nullptr, plat::INFINITE), plat::WAIT_FAILED);
    EXPECT_EQ(sim::NowMicros(), 0u) << "a failed wait let time pass";
    plat::CloseHandle(event);
}

TEST_F(Objects, ThreadHandleIsSignalledWithItsExitCodeWhenTheRoutineReturns) {
    Handle go = plat::CreateEvent();
    Handle thread = Spawn([&] {
        plat::WaitForSingleObject(go, plat::INFINITE);
        return 0xC0DEu;
    });
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(sim::LiveThreads(), 1);
    uint32_t code = 0;
    ASSERT_TRUE(plat::GetExitCodeThread(thread, &code));
    // While the thread runs the call succeeds and gives this placeholder, so success alone does
    // not mean that the thread has ended.
    EXPECT_EQ(code, kStillActive);
    EXPECT_EQ(plat::WaitForSingleObject(thread, 10), plat::WAIT_TIMEOUT);
    plat::SetEvent(go);
    EXPECT_EQ(plat::WaitForSingleObject(thread, plat::INFINITE), plat::WAIT_OBJECT_0);
    // Waiting on a thread does not use up its signal, unlike an auto-reset event.
    EXPECT_EQ(plat::WaitForSingleObject(thread, 0), plat::WAIT_OBJECT_0) << "stays signalled";
    ASSERT_TRUE(plat::GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 0xC0DEu);
    // The thread is no longer counted once its handle is signalled, so no further waiting is
    // needed here.
    EXPECT_EQ(sim::LiveThreads(), 0);
    EXPECT_TRUE(plat::CloseHandle(thread));
    EXPECT_FALSE(plat::GetExitCodeThread(thread, &code));
    plat::CloseHandle(go);
}

TEST_F(Objects, ClosingARunningThreadsHandleLetsItRunToItsEnd) {
    Handle done = plat::CreateEvent();
    Handle thread = Spawn([&] {
        plat::Sleep(5);
        plat::SetEvent(done);
        return 0u;
    });
    // Closing gives up the handle only; from here on the event is the one way to learn of the
    // thread's progress.
    EXPECT_TRUE(plat::CloseHandle(thread));
    EXPECT_EQ(plat::WaitForSingleObject(done, plat::INFINITE), plat::WAIT_OBJECT_0);
    // The event is set after the thread's 5 ms sleep but before it returns, so the thread may
    // still be alive here. The loop below waits for its end, as there is no handle left to join
    // and TearDown counts live threads.
    EXPECT_EQ(sim::NowMicros(), 5000u);
    while (sim::LiveThreads() != 0) plat::Sleep(1);
    plat::CloseHandle(done);
}

TEST_F(Objects, CreateThreadWithoutRoutineFails) {
    EXPECT_EQ(plat::CreateThread(nullptr, nullptr), nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace kernel_test
