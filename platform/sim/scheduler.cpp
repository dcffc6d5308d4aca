// Serialized mode: one known thread runs at a time, and a seeded strategy picks who goes on at each kernel call.
//
// The turn is a token. The thread that holds it runs; every other known
// thread is either blocked in a kernel wait or parked at a scheduling point
// (or about to reach one) until the token comes to it. A thread that blocks
// hands the token on at once, so that the clock, which moves only when no
// known thread can run, sees exactly the threads the schedule could choose.
//
// A thread that could run can also be held back: at its scheduling point the
// strategy may take it out of the choice, and out of the clock's count, until
// the clock has made a step, and then yield to every other thread until it
// has run once. Without that, a thread woken at one instant would always run
// before any timer or device event due at that instant or later, where an OS
// may leave it waiting across both.
//
// A choice depends only on the seed, the strategy and the threads that can
// run, named by the order in which they joined; so the same run replays
// step for step. The hash of the chosen indices and of the holds tells two
// runs apart.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sim/kernel_state.h"

namespace sim {
namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kFnvOffset = 1469598103934665603ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
// Steps at one instant of kernel time beyond which threads only poll each
// other without ever waiting: a livelock, which would otherwise never end.
constexpr uint64_t kLivelockSteps = 2000000;
// Holds: uniform choice holds one scheduling point in this many; PCT one in
// this many of its lowest thread's.
constexpr uint64_t kHoldOdds = 32;
constexpr uint64_t kPctHoldOdds = 4;

// splitmix64: small, fast, and the same sequence on every platform.
struct Rng {
    uint64_t state = 0;
    uint64_t Next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t Below(uint64_t n) { return Next() % n; }
};

struct Scheduler {
    bool active = false;
    Schedule schedule;
    Rng rng;
    std::vector<ThreadRec*> threads;  // listed threads, in joining order
    ThreadRec* holder = nullptr;
    bool deferred = false;  // the turn is being passed on by a thread that stopped
    uint64_t joined = 0;
    uint64_t steps = 0;
    uint64_t choices = 0;
    uint64_t hash = kFnvOffset;
    uint64_t instant = 0;
    uint64_t stepsAtInstant = 0;
    // PCT: the choice at which the running thread's priority drops, and the
    // priority it drops to; in rising order of the choice.
    std::vector<std::pair<uint64_t, uint64_t>> changePoints;
    size_t nextChange = 0;
    uint64_t holds = 0;
    // Watchdog
    unsigned watchdogSeconds = 30;
    bool watchdogRunning = false;
    uint64_t seenSteps = 0;
    Clock::time_point seenAt;
};

// Lives as long as the process: threads may still touch it at exit.
Scheduler& S() {
    static Scheduler* scheduler = new Scheduler;
    return *scheduler;
}

// Read without the lock only to skip the hooks while serialized mode is off;
// it changes only while no kernel thread runs.
std::atomic<bool> gActive{false};

bool CanRunLocked(const ThreadRec* t) { return t->known && !t->waiting && !t->sched.held; }

void MixLocked(uint64_t value) {
    Scheduler& s = S();
    for (int i = 0; i < 8; ++i) {
        s.hash ^= (value >> (8 * i)) & 0xFF;
        s.hash *= kFnvPrime;
    }
}

void GrantLocked(ThreadRec* next) {
    Scheduler& s = S();
    s.holder = next;
    if (next) next->sched.turn.notify_one();
}

std::string ContextTextLocked() {
    const Scheduler& s = S();
    char text[160];
    std::snprintf(text, sizeof text, "sim scheduler: schedule %s, step %" PRIu64 " (%" PRIu64 " choices)\n",
                  ScheduleText(s.schedule).c_str(), s.steps, s.choices);
    return text;
}

// The thread that goes on, among those that can run; null when none can.
// current is the thread at the scheduling point, if it is one.
ThreadRec* PickLocked(ThreadRec* current) {
    Scheduler& s = S();
    ThreadRec* candidates[64];
    size_t count = 0;
    for (ThreadRec* t : s.threads) {
        if (CanRunLocked(t) && count < 64) candidates[count++] = t;
    }
    if (count == 0) return nullptr;
    // A thread let go after a hold yields to every other that can run.
    size_t eager = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!candidates[i]->sched.yielding) std::swap(candidates[eager++], candidates[i]);
    }
    if (eager > 0) count = eager;
    ++s.steps;
    if (NowLocked() != s.instant) {
        s.instant = NowLocked();
        s.stepsAtInstant = 0;
    } else if (++s.stepsAtInstant > kLivelockSteps) {
        std::string report = "sim scheduler: livelock: " + std::to_string(kLivelockSteps) +
                             " steps at one instant of kernel time, no thread waiting for anything\n" +
                             ContextTextLocked() + ThreadDumpTextLocked();
        std::fputs(report.c_str(), stderr);
        std::fflush(stderr);
        std::abort();
    }
    ThreadRec* chosen = candidates[0];
    if (count > 1) {
        ++s.choices;
        if (s.schedule.strategy == Schedule::Strategy::Random) {
            chosen = candidates[s.rng.Below(count)];
        } else {
            // The thread that has run up to a change point drops below every
            // first priority, to the one drawn with the point, so that the
            // threads lowered come in any order. A choice with no thread
            // that ran up to it (one ended, or all were blocked) leaves the
            // point to the next choice that has one.
            if (current && s.nextChange < s.changePoints.size() &&
                s.choices >= s.changePoints[s.nextChange].first) {
                current->sched.priority = s.changePoints[s.nextChange++].second;
            }
            for (size_t i = 1; i < count; ++i) {
                if (candidates[i]->sched.priority > chosen->sched.priority) chosen = candidates[i];
            }
        }
    }
    MixLocked(chosen->sched.index);
    chosen->sched.yielding = false;
    return chosen;
}

// Whether the thread at its scheduling point is held back. Uniform choice
// holds any thread now and then; PCT only its lowest thread, which otherwise
// would run as soon as the others all wait, before any timer or device event.
bool ChoosesHoldLocked(const ThreadRec* self) {
    Scheduler& s = S();
    if (s.schedule.strategy == Schedule::Strategy::Random) return s.rng.Below(kHoldOdds) == 0;
    for (const ThreadRec* t : s.threads) {
        if (t != self && t->sched.priority < self->sched.priority) return false;
    }
    return s.rng.Below(kPctHoldOdds) == 0;
}

// A held thread goes on: counted again, and given the turn if nobody has it.
// Until it has had the turn it yields to every other thread that can run, so
// that what the clock's step set going runs on until it waits again.
void LetGoLocked(ThreadRec* t) {
    Scheduler& s = S();
    t->sched.held = false;
    t->sched.heldMicros += NowLocked() - t->sched.heldSince;
    t->sched.yielding = true;
    UnholdLocked();
    if (!s.holder && !s.deferred) GrantLocked(PickLocked(nullptr));
}

void WatchdogLoop() {
    Scheduler& s = S();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        Lock lock(KernelLock());
        if (!s.active) {
            s.seenAt = Clock::now();
            continue;
        }
        bool anyKnown = false;
        for (const ThreadRec* t : s.threads) anyKnown = anyKnown || t->known;
        if (s.steps != s.seenSteps || !anyKnown) {
            s.seenSteps = s.steps;
            s.seenAt = Clock::now();
            continue;
        }
        if (Clock::now() - s.seenAt < std::chrono::seconds(s.watchdogSeconds)) continue;
        std::string report = "sim scheduler: no kernel call for " + std::to_string(s.watchdogSeconds) +
                             " s of real time: ";
        if (s.holder && !s.holder->sched.parked) {
            report += "thread \"" + s.holder->name +
                      "\" has the turn and is blocked outside the kernel (a lock of its own, a "
                      "join, a spin on memory) or in an endless loop\n";
        } else if (s.holder) {
            report += "thread \"" + s.holder->name + "\" was given the turn and never took it\n";
        } else {
            report += "no known thread can run, and the kernel waits for a thread it does not know\n";
        }
        report += ContextTextLocked() + ThreadDumpTextLocked();
        std::fputs(report.c_str(), stderr);
        std::fflush(stderr);
        std::abort();
    }
}

}  // namespace

void SchedulingPointLocked(Lock& lock, ThreadRec* self) {
    Scheduler& s = S();
    if (!s.active || !self->sched.listed) return;
    SchedAwaitTurnLocked(lock, self);
    if (!s.active) return;
    if (ChoosesHoldLocked(self)) {
        ++s.holds;
        MixLocked(~self->sched.index);
        self->sched.held = true;
        self->sched.heldSince = NowLocked();
        HoldLocked(lock);  // when no other thread can run, the clock steps now
    }
    ThreadRec* next = PickLocked(self);
    if (next == self) return;
    GrantLocked(next);
    SchedAwaitTurnLocked(lock, self);
}

void SchedJoinedLocked(ThreadRec* rec) {
    Scheduler& s = S();
    if (!s.active || rec->sched.listed) return;
    rec->sched.listed = true;
    rec->sched.index = ++s.joined;
    // Above every change point's priority, distinct with near certainty.
    rec->sched.priority = s.schedule.depth + (s.rng.Next() >> 2);
    s.threads.push_back(rec);
    if (!s.holder && !s.deferred) GrantLocked(PickLocked(nullptr));
}

void SchedForgetLocked(ThreadRec* rec) {
    Scheduler& s = S();
    if (!rec->sched.listed) return;
    rec->sched.listed = false;
    s.threads.erase(std::find(s.threads.begin(), s.threads.end(), rec));
    if (s.holder == rec) {
        s.holder = nullptr;
        s.deferred = true;
    }
}

void SchedDispatchLocked() {
    Scheduler& s = S();
    s.deferred = false;
    if (s.active && !s.holder) GrantLocked(PickLocked(nullptr));
}

void SchedBlockedLocked(ThreadRec* self) {
    Scheduler& s = S();
    if (!s.active || s.holder != self) return;
    GrantLocked(PickLocked(self));
}

void SchedWokenLocked(ThreadRec* rec) {
    Scheduler& s = S();
    if (!s.active || !rec->sched.listed || s.holder || s.deferred) return;
    GrantLocked(PickLocked(nullptr));
}

void SchedClockSteppedLocked() {
    if (S().active) SchedLetHeldGoLocked();
}

bool SchedLetHeldGoLocked() {
    Scheduler& s = S();
    bool any = false;
    for (size_t i = 0; i < s.threads.size(); ++i) {
        ThreadRec* t = s.threads[i];
        if (!t->sched.held) continue;
        LetGoLocked(t);
        any = true;
    }
    return any;
}

void SchedAwaitTurnLocked(Lock& lock, ThreadRec* self) {
    Scheduler& s = S();
    while (s.active && self->sched.listed && s.holder != self) {
        self->sched.parked = true;
        self->sched.turn.wait(lock);
    }
    self->sched.parked = false;
}

void SchedResetLocked() {
    Scheduler& s = S();
    s.active = false;
    gActive = false;
    for (ThreadRec* t : s.threads) {
        if (t->sched.held) UnholdLocked();
        t->sched.held = false;
        t->sched.yielding = false;
        t->sched.listed = false;
        t->sched.turn.notify_one();
    }
    s.threads.clear();
    s.holder = nullptr;
    s.deferred = false;
}

std::string SchedContextLocked() { return S().active ? ContextTextLocked() : std::string(); }

}  // namespace detail

using namespace detail;

std::string ScheduleText(const Schedule& schedule) {
    char text[96];
    if (schedule.strategy == Schedule::Strategy::Random) {
        std::snprintf(text, sizeof text, "random:%" PRIu64, schedule.seed);
    } else {
        std::snprintf(text, sizeof text, "pct:%u:%" PRIu64 ":%" PRIu64, schedule.depth, schedule.horizon,
                      schedule.seed);
    }
    return text;
}

bool ParseSchedule(const std::string& text, Schedule* schedule) {
    Schedule parsed;
    unsigned long long seed = 0;
    unsigned long long horizon = 0;
    unsigned depth = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "random:%llu%n", &seed, &used) == 1 &&
        static_cast<size_t>(used) == text.size()) {
        parsed.strategy = Schedule::Strategy::Random;
    } else if (std::sscanf(text.c_str(), "pct:%u:%llu:%llu%n", &depth, &horizon, &seed, &used) == 3 &&
               static_cast<size_t>(used) == text.size() && depth >= 1 && horizon >= 1) {
        parsed.strategy = Schedule::Strategy::Pct;
        parsed.depth = depth;
        parsed.horizon = horizon;
    } else {
        return false;
    }
    parsed.seed = seed;
    *schedule = parsed;
    return true;
}

void Serialize(const Schedule& schedule) {
    Lock lock(KernelLock());
    SchedResetLocked();
    Scheduler& s = S();
    s.schedule = schedule;
    s.rng.state = schedule.seed;
    s.joined = 0;
    s.steps = 0;
    s.choices = 0;
    s.hash = kFnvOffset;
    s.instant = NowLocked();
    s.stepsAtInstant = 0;
    s.changePoints.clear();
    s.nextChange = 0;
    s.holds = 0;
    if (schedule.strategy == Schedule::Strategy::Pct) {
        // Point i drops to priority i (every thread starts at depth or above),
        // wherever in the horizon it falls.
        for (uint32_t i = 1; i < schedule.depth; ++i) {
            s.changePoints.emplace_back(1 + s.rng.Below(schedule.horizon), i);
        }
        std::sort(s.changePoints.begin(), s.changePoints.end());
    }
    s.active = true;
    gActive = true;
    ThreadRec* self = CurrentThreadLocked();
    // The caller first, so that it keeps the turn it is running with.
    if (self->known) SchedJoinedLocked(self);
    for (ThreadRec* t : ThreadsLocked()) {
        if (t->known) SchedJoinedLocked(t);
    }
    s.seenSteps = s.steps;
    s.seenAt = Clock::now();
    if (!s.watchdogRunning) {
        s.watchdogRunning = true;
        std::thread(WatchdogLoop).detach();
    }
}

ScheduleFigures ScheduleSoFar() {
    Lock lock(KernelLock());
    const Scheduler& s = S();
    return ScheduleFigures{s.steps, s.choices, s.hash, s.holds};
}

void SchedulingPoint() {
    if (!gActive.load(std::memory_order_relaxed)) return;
    Lock lock(KernelLock());
    SchedulingPointLocked(lock, CurrentThreadLocked());
}

uint64_t HeldMicros() {
    Lock lock(KernelLock());
    return CurrentThreadLocked()->sched.heldMicros;
}

void SetWatchdogSeconds(unsigned seconds) {
    Lock lock(KernelLock());
    S().watchdogSeconds = seconds ? seconds : 1;
}

}  // namespace sim
