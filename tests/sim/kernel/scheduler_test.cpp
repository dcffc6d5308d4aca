// Serialized mode: one known thread at a time, the seed choosing who goes on,
// the same seed giving the same run, and a thread stuck outside the kernel
// reported instead of hanging the run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/kernel/kernel_fixture.h"

namespace kernel_test {
namespace {

class Serialized : public KernelTest {
protected:
    // Three kernel threads each add one to a shared counter 40 times, with a
    // kernel call between the read and the write: the lost updates, the
    // order of the threads and the clock's view are what the schedule makes.
    struct Result {
        uint32_t counter = 0;
        uint32_t overlaps = 0;
        uint64_t hash = 0;
        uint64_t micros = 0;
    };
    Result Race(const char* text) {
        sim::Schedule schedule;
        EXPECT_TRUE(sim::ParseSchedule(text, &schedule)) << text;
        sim::Reset();
        sim::Serialize(schedule);
        Result result;
        std::atomic<int> inside{0};
        std::vector<Handle> threads;
        for (int t = 0; t < 3; ++t) {
            threads.push_back(Spawn([&] {
                for (int i = 0; i < 40; ++i) {
                    if (inside.fetch_add(1) != 0) ++result.overlaps;
                    const uint32_t seen = result.counter;
                    inside.fetch_sub(1);
                    plat::GetTickCount();
                    if (inside.fetch_add(1) != 0) ++result.overlaps;
                    result.counter = seen + 1;
                    inside.fetch_sub(1);
                }
                return 0u;
            }));
        }
        for (Handle thread : threads) Join(thread);
        result.hash = sim::ScheduleSoFar().hash;
        result.micros = sim::NowMicros();
        return result;
    }
};

TEST_F(Serialized, OneThreadRunsAtATimeAndTheSeedDecidesTheOrder) {
    for (const char* text : {"random:1", "pct:3:200:1"}) {
        const Result first = Race(text);
        const Result again = Race(text);
        EXPECT_EQ(first.overlaps, 0u) << text;
        EXPECT_EQ(first.micros, 0u) << text << ": the clock moved while threads could run";
        EXPECT_EQ(first.counter, again.counter) << text;
        EXPECT_EQ(first.hash, again.hash) << text;
    }
    // Other seeds interleave otherwise: some lose updates, in other numbers.
    std::set<uint32_t> counters;
    for (const char* text : {"random:2", "random:3", "random:4", "random:5", "pct:2:200:2", "pct:2:200:3"}) {
        counters.insert(Race(text).counter);
    }
    EXPECT_GT(counters.size(), 2u);
}

TEST_F(Serialized, TheClockMovesOnlyWhenNoThreadCanRun) {
    sim::Serialize(sim::Schedule{});
    std::atomic<uint64_t> sleptUntil{0};
    Handle sleeper = Spawn([&] {
        plat::Sleep(5);
        sleptUntil = sim::NowMicros();
        return 0u;
    });
    for (int i = 0; i < 100; ++i) {
        sim::SchedulingPoint();
        // Only a hold of this thread, the one that can run, lets it move.
        if (sim::ScheduleSoFar().holds == 0) {
            EXPECT_EQ(sim::NowMicros(), 0u);
        }
    }
    Join(sleeper);
    EXPECT_EQ(sleptUntil.load(), 5000u);
}

// A thread woken at one instant may still be overtaken by a time-out due
// later: the schedule holds it back across the clock's step, and the seed
// says when. Held time is the thread's own to subtract.
TEST_F(Serialized, AHeldThreadLetsTheClockOvertakeIt) {
    auto run = [&](uint64_t seed) {
        sim::Reset();
        sim::Serialize(sim::Schedule{sim::Schedule::Strategy::Random, seed});
        Handle go = plat::CreateEvent();
        std::atomic<uint64_t> late{0};
        std::atomic<uint64_t> held{0};
        Handle woken = Spawn([&] {
            plat::WaitForSingleObject(go, plat::INFINITE);
            const uint64_t wokeAt = sim::NowMicros();
            const uint64_t before = sim::HeldMicros();
            for (int i = 0; i < 8; ++i) plat::GetTickCount();
            late = sim::NowMicros() - wokeAt;
            held = sim::HeldMicros() - before;
            return 0u;
        });
        Handle sleeper = Spawn([&] {
            plat::Sleep(5);
            return 0u;
        });
        plat::SetEvent(go);
        Join(woken);
        Join(sleeper);
        plat::CloseHandle(go);
        EXPECT_EQ(late.load(), held.load()) << "seed " << seed << ": the clock moved while it could run";
        return late.load();
    };
    std::set<uint64_t> seen;
    for (uint64_t seed = 1; seed <= 60; ++seed) seen.insert(run(seed));
    EXPECT_EQ(seen, (std::set<uint64_t>{0, 5000}));
}

// A thread that leaves a critical section and enters it again at once,
// while another waits for it: handing off, the waiter owns it at the first
// leave; unfair, whoever the schedule lets run first takes it, so a waiter
// can lose many times in a row, yet never shares it and gets it in the end.
TEST_F(Serialized, AnUnfairSectionGoesToWhoeverComesFirst) {
    // Leaves the waiter lost before it got in, out of 20 leaves.
    auto losses = [&](sim::LockModel model, uint64_t seed) {
        sim::Reset();
        sim::SetLockModel(model);
        sim::Serialize(sim::Schedule{sim::Schedule::Strategy::Random, seed});
        plat::CRITICAL_SECTION section;
        EXPECT_TRUE(plat::InitializeCriticalSection(&section));
        plat::EnterCriticalSection(&section);
        std::atomic<int> inside{1};
        std::atomic<bool> waiterIn{false};
        std::atomic<bool> asking{false};
        Handle waiter = Spawn([&] {
            asking = true;
            plat::EnterCriticalSection(&section);
            if (inside.fetch_add(1) != 0) ADD_FAILURE() << "two owners at once";
            waiterIn = true;
            inside.fetch_sub(1);
            plat::LeaveCriticalSection(&section);
            return 0u;
        });
        // Time enough for the waiter to block in its entry, held back or not.
        while (!asking) plat::Sleep(1);
        for (int i = 0; i < 5; ++i) plat::Sleep(1);
        uint32_t lost = 0;
        for (int i = 0; i < 20 && !waiterIn; ++i) {
            inside.fetch_sub(1);
            plat::LeaveCriticalSection(&section);
            plat::EnterCriticalSection(&section);
            if (inside.fetch_add(1) != 0) ADD_FAILURE() << "two owners at once";
            if (!waiterIn) ++lost;
        }
        inside.fetch_sub(1);
        plat::LeaveCriticalSection(&section);
        Join(waiter);
        EXPECT_TRUE(waiterIn.load());
        plat::DeleteCriticalSection(&section);
        return lost;
    };
    uint32_t mostLost = 0;
    for (uint64_t seed = 1; seed <= 30; ++seed) {
        EXPECT_EQ(losses(sim::LockModel::HandOff, seed), 0u) << "seed " << seed;
        mostLost = std::max(mostLost, losses(sim::LockModel::Unfair, seed));
    }
    EXPECT_GE(mostLost, 4u);
    sim::Reset();
}

// PCT with two threads that never wait: the one with the higher priority runs
// until a change point drops it. Depth 2 has one point, so the two swap at
// most once; depth 3 has two, whose priorities fall in either order, so in
// some schedules the first thread gets the turn back.
TEST_F(Serialized, PctChangePointsDropInEitherOrder) {
    auto swaps = [&](const std::string& text) {
        sim::Schedule schedule;
        EXPECT_TRUE(sim::ParseSchedule(text, &schedule)) << text;
        sim::Reset();
        sim::Serialize(schedule);
        std::vector<int> trace;
        bool ended = false;
        auto body = [&](int id) {
            return [&, id] {
                for (int i = 0; i < 60; ++i) {
                    plat::GetTickCount();
                    if (ended) break;  // the swaps that count are those while both run
                    trace.push_back(id);
                }
                ended = true;
                return 0u;
            };
        };
        Handle a = Spawn(body(0));
        Handle b = Spawn(body(1));
        Join(a);
        Join(b);
        int count = 0;
        for (size_t i = 1; i < trace.size(); ++i) count += trace[i] != trace[i - 1];
        return count;
    };
    int mostAtDepth2 = 0;
    int mostAtDepth3 = 0;
    for (int seed = 1; seed <= 60; ++seed) {
        mostAtDepth2 = std::max(mostAtDepth2, swaps("pct:2:60:" + std::to_string(seed)));
        mostAtDepth3 = std::max(mostAtDepth3, swaps("pct:3:60:" + std::to_string(seed)));
    }
    EXPECT_EQ(mostAtDepth2, 1);
    EXPECT_EQ(mostAtDepth3, 2);
}

struct ScheduleText {
    const char* what;
    const char* text;
    bool valid;
};

TEST(ScheduleTexts, ReadBackAsWritten) {
    const ScheduleText cases[] = {
        {"uniform", "random:17", true},
        {"pct", "pct:3:1200:17", true},
        {"pct of depth 1", "pct:1:5:0", true},
        {"unknown strategy", "fair:3", false},
        {"pct without a horizon", "pct:3:17", false},
        {"pct with a zero horizon", "pct:3:0:17", false},
        {"trailing text", "random:17x", false},
        {"empty", "", false},
    };
    for (const ScheduleText& c : cases) {
        sim::Schedule schedule;
        ASSERT_EQ(sim::ParseSchedule(c.text, &schedule), c.valid) << c.what;
        if (c.valid) {
            EXPECT_EQ(sim::ScheduleText(schedule), c.text) << c.what;
        }
    }
}

// A known thread that waits outside the kernel holds every other back; the
// watchdog names it instead of letting the run hang.
TEST(SerializedDeathTest, AThreadBlockedOutsideTheKernelIsNamed) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            sim::Reset();
            sim::SetWatchdogSeconds(1);
            sim::ThreadScope scope("stuck host");
            sim::Serialize(sim::Schedule{});
            plat::GetTickCount();
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        "thread \"stuck host\" has the turn and is blocked outside the kernel");
}

}  // namespace
}  // namespace kernel_test
