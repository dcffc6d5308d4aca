// The tally the benchmarks read their call counts from: each call under its
// kind and its thread, waits told apart by what they wait for, the
// benchmark's own calls left out, and every taking of each mutex.
#include "platform/sim/call_counter.h"

#include "tests/sim/kernel/kernel_fixture.h"

namespace kernel_test {
namespace {

// Drives fixed scripts of plat calls and compares the tallies with counts worked out by hand. Each
// test makes its kernel objects before it switches counting on, so that setup stays out of the
// numbers, then runs calls on the test thread and one spawned thread. CallCounts gives the result
// by thread and kind, LockCounts by lock, and the helpers below pick an entry and a number out of
// the former. TearDown switches counting off before the base class cleans up, so it must keep that
// order.
class CallCounter : public KernelTest {
protected:
    void TearDown() override {
        sim::CountCalls(false);
        KernelTest::TearDown();
    }
};

// Matches on part of the name, because kernel threads carry a number after "kernel thread"; the
// first match wins. The pointer refers into the caller's vector, so keep that vector alive and
// unchanged while using it.
const sim::ThreadCalls* Find(const std::vector<sim::ThreadCalls>& all, const std::string& part) {
    for (const sim::ThreadCalls& t : all) {
        if (Contains(t.thread, part)) return &t;
    }
    return nullptr;
}

uint64_t Count(const sim::ThreadCalls& t, sim::Call kind) {
    return t.counts[static_cast<size_t>(kind)];
}

TEST_F(CallCounter, CountsEachCallByKindAndThread) {
    Handle event = plat::CreateEvent();
    Handle other = plat::CreateEvent();
    Handle mutex = plat::CreateMutex(nullptr);
    plat::SetEvent(event);
    EXPECT_TRUE(sim::CallCounts().empty()) << "counted while switched off";

    sim::CountCalls(true);
    plat::WaitForSingleObject(mutex, plat::INFINITE);
    // Re-enters the mutex this thread already holds. It still counts as a mutex wait, and needs
    // its own release.
    plat::WaitForSingleObject(mutex, plat::INFINITE);
    plat::ReleaseMutex(mutex);
    plat::ReleaseMutex(mutex);
    // A time-out of 0 is tallied as WaitPoll; the 5 ms wait on the same event below goes under
    // WaitOne.
    plat::WaitForSingleObject(event, 0);
    plat::ResetEvent(event);
    plat::WaitForSingleObject(event, 5);
    const Handle both[2] = {event, other};
    plat::WaitForMultipleObjects(2, both, 5);
    plat::GetTickCount();
    Handle thread = Spawn([&] {
        plat::SetEvent(event);
        return 0u;
    });
    {
        // Covers only the calling thread: the spawned thread may run while this scope is open, and
        // its SetEvent must still be counted. The scope closes before CloseHandle, which is
        // expected in the tally.
        sim::UncountedScope uncounted;
        plat::WaitForSingleObject(thread, plat::INFINITE);
        plat::Sleep(1);
    }
    plat::CloseHandle(thread);

    const std::vector<sim::ThreadCalls> all = sim::CallCounts();
    ASSERT_EQ(all.size(), 2u);
    const sim::ThreadCalls& test = all[0];
    EXPECT_EQ(test.thread, "test");
    EXPECT_EQ(Count(test, sim::Call::WaitMutex), 2u);
    EXPECT_EQ(Count(test, sim::Call::ReleaseMutex), 2u);
    EXPECT_EQ(Count(test, sim::Call::WaitPoll), 1u);
    EXPECT_EQ(Count(test, sim::Call::ResetEvent), 1u);
    EXPECT_EQ(Count(test, sim::Call::WaitOne), 1u);
    EXPECT_EQ(Count(test, sim::Call::WaitMany), 1u);
    EXPECT_EQ(Count(test, sim::Call::CreateThread), 1u);
    EXPECT_EQ(Count(test, sim::Call::CloseHandle), 1u);
    EXPECT_EQ(Count(test, sim::Call::Sleep), 0u) << "an uncounted call was counted";
    // Two mutex waits, two releases and six single calls make 10; GetTickCount brings the full sum
    // to 11.
    EXPECT_EQ(test.Total(false), 11u);
    EXPECT_EQ(test.Total(), 10u) << "GetTickCount is no round trip";
    const sim::ThreadCalls* spawned = Find(all, "kernel thread");
    ASSERT_NE(spawned, nullptr);
    EXPECT_EQ(spawned->Total(), 1u);
    EXPECT_EQ(Count(*spawned, sim::Call::SetEvent), 1u);

    sim::ResetCallCounts();
    EXPECT_TRUE(sim::CallCounts().empty());
    // Clearing leaves counting switched on, so this call starts a new entry with a total of 1.
    plat::SetEvent(event);
    ASSERT_EQ(sim::CallCounts().size(), 1u) << "a thread's entry from before the clearing was kept";
    EXPECT_EQ(sim::CallCounts()[0].Total(), 1u);
    plat::CloseHandle(event);
    plat::CloseHandle(other);
    plat::CloseHandle(mutex);
}

TEST_F(CallCounter, TalliesEveryTakingOfEachMutexWithItsTakers) {
    Handle ranked = plat::CreateMutex(nullptr);
    // The mutex is created without a name; the one given here is what the tally reports.
    plat::SetLockRank(ranked, 2, "stateMutex");
    Handle named = plat::CreateMutex("COM7");
    sim::CountCalls(true);
    plat::WaitForSingleObject(ranked, plat::INFINITE);
    plat::WaitForSingleObject(ranked, plat::INFINITE);
    plat::ReleaseMutex(ranked);
    // Taken by the thread the release hands it to, not by the releaser.
    Handle waiter = Spawn([&] {
        plat::WaitForSingleObject(ranked, plat::INFINITE);
        plat::ReleaseMutex(ranked);
        const Handle objects[2] = {ranked, named};
        // Both mutexes are free here, and the wait takes the lowest free index, so it gets ranked
        // and leaves named untouched.
        plat::WaitForMultipleObjects(2, objects, plat::INFINITE);
        plat::ReleaseMutex(ranked);
        return 0u;
    });
    // Kernel time moves only once every known thread is blocked, so after this sleep the waiter is
    // already waiting for ranked and the release below must hand it over.
    plat::Sleep(5);
    plat::ReleaseMutex(ranked);
    Join(waiter);

    const std::vector<sim::LockTally> locks = sim::LockCounts();
    ASSERT_EQ(locks.size(), 1u) << "the named mutex was never taken";
    EXPECT_EQ(locks[0].name, "stateMutex");
    EXPECT_EQ(locks[0].rank, 2);
    // Two takings by the test thread, the second a re-entry, then two by the waiter: 2 + 2 = 4,
    // re-entries included.
    EXPECT_EQ(locks[0].acquisitions, 4u);
    EXPECT_EQ(locks[0].reentries, 1u);
    ASSERT_EQ(locks[0].threads.size(), 2u);
    EXPECT_EQ(locks[0].threads[0], "test");
    EXPECT_TRUE(Contains(locks[0].threads[1], "kernel thread"));
    plat::CloseHandle(ranked);
    plat::CloseHandle(named);
}

// A critical section costs no round trip while nobody else holds it or
// waits for it; its takings are tallied as a mutex's are.
TEST_F(CallCounter, ACriticalSectionIsUserModeUnlessItWaitsOrWakes) {
    plat::CRITICAL_SECTION section;
    ASSERT_TRUE(plat::InitializeCriticalSection(&section));
    plat::SetLockRank(&section, 3, "queueMutex");
    sim::CountCalls(true);
    plat::EnterCriticalSection(&section);
    plat::EnterCriticalSection(&section);
    // Undoes only the inner entry. The section stays held, so nobody is woken and the waiter has
    // to block.
    plat::LeaveCriticalSection(&section);
    Handle waiter = Spawn([&] {
        plat::EnterCriticalSection(&section);
        plat::LeaveCriticalSection(&section);
        return 0u;
    });
    {
        sim::UncountedScope uncounted;
        plat::Sleep(5);  // the waiter is blocked by now
    }
    plat::LeaveCriticalSection(&section);
    Join(waiter);

    const std::vector<sim::ThreadCalls> all = sim::CallCounts();
    const sim::ThreadCalls* test = Find(all, "test");
    const sim::ThreadCalls* spawned = Find(all, "kernel thread");
    ASSERT_NE(test, nullptr);
    ASSERT_NE(spawned, nullptr);
    EXPECT_EQ(Count(*test, sim::Call::EnterCriticalSection), 2u);
    EXPECT_EQ(Count(*test, sim::Call::LeaveCriticalSection), 1u);
    EXPECT_EQ(Count(*test, sim::Call::LeaveCriticalSectionWoke), 1u);
    EXPECT_EQ(Count(*spawned, sim::Call::EnterCriticalSectionWaited), 1u);
    EXPECT_EQ(Count(*spawned, sim::Call::LeaveCriticalSection), 1u);
    EXPECT_FALSE(sim::IsRoundTrip(sim::Call::EnterCriticalSection));
    EXPECT_FALSE(sim::IsRoundTrip(sim::Call::LeaveCriticalSection));
    EXPECT_TRUE(sim::IsRoundTrip(sim::Call::EnterCriticalSectionWaited));
    EXPECT_TRUE(sim::IsRoundTrip(sim::Call::LeaveCriticalSectionWoke));
    const std::vector<sim::LockTally> locks = sim::LockCounts();
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].name, "queueMutex");
    // Two entries by the test thread, one of them a re-entry, plus the waiter's one.
    EXPECT_EQ(locks[0].acquisitions, 3u);
    EXPECT_EQ(locks[0].reentries, 1u);
    plat::DeleteCriticalSection(&section);
}

}  // namespace
}  // namespace kernel_test
