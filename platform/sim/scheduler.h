// Serialized mode of the simulation kernel: its per-thread state and the
// hooks the kernel calls at each place where a thread starts, stops or may
// give way to another. Not for tests or the library; their controls are in
// sim_kernel.h.
//
// At most one registered thread holds the turn; it runs until its next
// kernel call, where the schedule names the thread that goes on. Everything
// here is guarded by the kernel lock; with serialized mode off each hook
// returns at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace sim::detail {

struct ThreadRec;
using Lock = std::unique_lock<std::mutex>;

// Kept in the thread's record, which outlives every wait of the thread.
struct SchedSlot {
    bool listed = false;    // known to the schedule
    bool parked = false;    // waiting for its turn
    uint64_t index = 0;     // order of joining, 1-based: names the thread in the schedule
    uint64_t priority = 0;  // PCT's priority; higher goes first
    // Held back by the schedule until the clock's next step: the thread could
    // run, but neither the schedule nor the clock counts it, as an OS may
    // leave a ready thread waiting while timers fire and devices finish.
    bool held = false;
    bool yielding = false;  // let go after a hold: runs only when no other thread can
    uint64_t heldSince = 0;  // kernel time the current hold began
    uint64_t heldMicros = 0; // kernel time spent held back, over the thread's life
    std::condition_variable turn;
};

// A kernel call: the caller may have to give way, and waits for its turn.
void SchedulingPointLocked(Lock& lock, ThreadRec* self);
// A known thread came into being (started, or a scope made it known).
void SchedJoinedLocked(ThreadRec* rec);
// A known thread leaves (ended, or left its scope); the turn, if it had it,
// passes at the next SchedDispatchLocked, once the clock has had its say.
void SchedForgetLocked(ThreadRec* rec);
void SchedDispatchLocked();
// The caller has just blocked in a wait (the clock has moved if it could):
// the turn passes to the next thread that can run.
void SchedBlockedLocked(ThreadRec* self);
// A blocked thread can run again.
void SchedWokenLocked(ThreadRec* rec);
// Before a thread goes on from a wait that ended, or before a started thread
// runs its routine: it waits for its turn.
void SchedAwaitTurnLocked(Lock& lock, ThreadRec* self);
// The clock has made one step: threads held back for it may go on.
void SchedClockSteppedLocked();
// The clock cannot step (nothing is due, or only beyond the time limit):
// every held thread goes on at once; false when none was held.
bool SchedLetHeldGoLocked();
// Reset: serialized mode off, every waiting thread let go.
void SchedResetLocked();
// The schedule and step, for a kernel report; empty with serialized mode off.
std::string SchedContextLocked();

}  // namespace sim::detail
