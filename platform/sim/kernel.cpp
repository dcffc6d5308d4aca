// The simulation kernel's objects, waits, threads and virtual clock.
//
// One lock guards all state. A wait that cannot be satisfied at once parks
// the thread on its own condition variable; whoever changes an object (a
// SetEvent, a release, a thread's end, a device completing a transfer, the
// clock expiring a time-out) decides there and then which waiters it
// satisfies, acquires the objects for them and counts them as running again.
// That is what keeps the clock honest: a thread that has been woken but not
// yet scheduled by the OS still holds time back.
//
// Time moves only inside Advance, run by the thread that makes the last
// known thread block (or end); it jumps from one pending deadline to the next
// until somebody is woken.
#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <unordered_set>

#include "platform/sim/call_counter.h"
#include "platform/sim/kernel_state.h"

namespace sim {
namespace detail {

namespace {

constexpr uint64_t kDefaultTimeLimitMs = 60ull * 60 * 1000;
constexpr uint64_t kHandleMagic = 0x48414E444C45u;  // "HANDLE"
constexpr size_t kQuarantine = 1024;  // closed handle records kept, so a stale handle stays recognisably stale

struct HandleRec {
    uint64_t magic;
    Object* object;
};

struct Kernel {
    std::mutex lock;
    uint64_t now = 0;  // microseconds since Reset
    uint32_t tickBase = 1000;
    bool coarseTimer = false;
    sim::LockModel lockModel = sim::LockModel::HandOff;
    uint64_t timeLimitUs = kDefaultTimeLimitMs * 1000;
    std::function<void(const std::string&)> fatal;

    std::unordered_set<HandleRec*> handles;
    std::deque<HandleRec*> closedHandles;
    std::unordered_set<Object*> objects;
    std::map<std::string, MutexObj*> namedMutexes;
    std::vector<Waiter*> waiters;   // in the order the waits began
    std::vector<ThreadRec*> threads;  // every thread that has a record
    uint64_t serial = 0;
    uint64_t threadNumber = 0;
    int known = 0;    // threads the clock counts
    int running = 0;  // of those, the ones not blocked in a kernel wait
    int64_t liveKernelThreads = 0;
    uint64_t wakeups = 0;  // bumped by every satisfied wait
    // Handles that sim::CloseHandleLater closes when the clock reaches their time.
    std::vector<std::pair<uint64_t, plat::Handle>> laterCloses;
};

// The run's defaults outlive Reset.
bool& RunCoarseTimerLocked() {
    static bool coarse = false;
    return coarse;
}
sim::LockModel& RunLockModelLocked() {
    static sim::LockModel model = sim::LockModel::HandOff;
    return model;
}

Kernel& K() {
    static Kernel* kernel = new Kernel;  // never destroyed: threads may still leave at exit
    return *kernel;
}

bool ForgetThreadLocked(ThreadRec* rec);
void StoppedRunningLocked(Lock& lock, Waiter* self, bool mayReportDeadlock);

// Owns the record of a thread the kernel did not start, so that a test thread
// that ends while owning a mutex abandons it as a kernel thread would.
struct ThreadHolder {
    ThreadRec* rec = nullptr;
    ~ThreadHolder() {
        if (!rec) return;
        Lock lock(K().lock);
        bool wasCounted = ForgetThreadLocked(rec);
        delete rec;
        rec = nullptr;
        if (wasCounted) StoppedRunningLocked(lock, nullptr, true);
        SchedDispatchLocked();
    }
};
thread_local ThreadHolder tlThread;
thread_local uint32_t tlLastError = 0;

ThreadRec* SelfLocked() {
    if (!tlThread.rec) {
        auto* rec = new ThreadRec;
        rec->name = "thread " + std::to_string(static_cast<long>(gettid()));
        K().threads.push_back(rec);
        tlThread.rec = rec;
    }
    return tlThread.rec;
}

// ---- waking -----------------------------------------------------------------

void CompleteLocked(Waiter* w, uint32_t result) {
    Kernel& k = K();
    w->done = true;
    w->result = result;
    k.waiters.erase(std::find(k.waiters.begin(), k.waiters.end(), w));
    if (w->thread) {
        w->thread->waiting = nullptr;
        if (w->thread->known) ++k.running;
    }
    for (uint32_t i = 0; i < w->count; ++i) ReleaseRefLocked(w->objects[i]);
    ++k.wakeups;
    w->cv.notify_one();
    if (w->thread && w->thread->known) SchedWokenLocked(w->thread);
}

void TakeMutexLocked(MutexObj* m, ThreadRec* t) {
    sim::detail::CountLockTakenLocked(m, t, m->owner == t);
    if (m->owner == t) {
        ++m->count;
        return;
    }
    m->owner = t;
    m->count = 1;
    t->held.push_back(m);
    AddRefLocked(m);  // an owned mutex outlives its handles until given back
}

// The lowest index whose object is signalled for thread t, acquired; or -1.
int TryAcquireLocked(Object* const* objects, uint32_t count, ThreadRec* t, bool* abandoned) {
    *abandoned = false;
    for (uint32_t i = 0; i < count; ++i) {
        Object* o = objects[i];
        switch (o->kind) {
        case Kind::Event: {
            auto* e = static_cast<EventObj*>(o);
            if (e->signalled) {
                if (e->autoReset) e->signalled = false;
                return static_cast<int>(i);
            }
            break;
        }
        case Kind::Thread:
            if (static_cast<ThreadObj*>(o)->done) return static_cast<int>(i);
            break;
        case Kind::Mutex: {
            auto* m = static_cast<MutexObj*>(o);
            if (m->owner == nullptr || m->owner == t) {
                *abandoned = m->abandoned;
                m->abandoned = false;
                TakeMutexLocked(m, t);
                return static_cast<int>(i);
            }
            break;
        }
        case Kind::Port:
        case Kind::File:
            break;
        }
    }
    return -1;
}

// Satisfies every waiter that can go now, oldest first; an unfair critical
// section's waiters only ever take it themselves, once woken.
void ResolveLocked() {
    Kernel& k = K();
    for (size_t i = 0; i < k.waiters.size();) {
        Waiter* w = k.waiters[i];
        if (w->retakes) {
            ++i;
            continue;
        }
        bool abandoned = false;
        int index = w->count ? TryAcquireLocked(w->objects, w->count, w->thread, &abandoned) : -1;
        if (index >= 0) {
            CompleteLocked(w, (abandoned ? plat::WAIT_ABANDONED_0 : plat::WAIT_OBJECT_0) +
                                  static_cast<uint32_t>(index));
        } else {
            ++i;
        }
    }
}

// The owner of a critical section whose thread ended inside it: it never
// runs, so every later taker waits for ever, and the deadlock report says why.
ThreadRec* EndedOwner() {
    static ThreadRec* ended = new ThreadRec{};
    return ended;
}

void AbandonHeldLocked(ThreadRec* rec) {
    std::vector<MutexObj*> held;
    held.swap(rec->held);
    for (MutexObj* m : held) {
        if (m->section) {
            m->owner = EndedOwner();
            m->endedOwner = rec->name;
            continue;
        }
        m->owner = nullptr;
        m->count = 0;
        m->abandoned = true;
    }
    ResolveLocked();
    for (MutexObj* m : held) ReleaseRefLocked(m);
}

// ---- reports ------------------------------------------------------------------

std::string DescribeThreadLocked(const ThreadRec* t) {
    std::string line = "  thread \"" + t->name + "\"";
    if (!t->known) line += " (not counted by the clock)";
    const Waiter* w = t->waiting;
    if (!w && t->sched.held) return line + ": held back by the schedule until the clock moves\n";
    if (!w) return line + ": running\n";
    if (w->count == 0) {
        line += w->timed ? ": sleeps until " + FormatTime(w->deadline) : ": sleeps forever";
        return line + "\n";
    }
    line += w->timed ? ": waits until " + FormatTime(w->deadline) + " for" : ": waits forever for";
    for (uint32_t i = 0; i < w->count; ++i) {
        char index[16];
        std::snprintf(index, sizeof index, " [%u] ", i);
        line += index + DescribeObjectLocked(w->objects[i]);
    }
    return line + "\n";
}

std::string ThreadDumpLocked() {
    std::string dump;
    for (const ThreadRec* t : K().threads) {
        if (t->known || t->waiting) dump += DescribeThreadLocked(t);
    }
    return dump;
}

// ---- the clock ------------------------------------------------------------------

// After a deadlock or time-limit report that the fatal handler returned from:
// no known thread's wait can end any more, so each one fails (and the
// caller's own, known or not), which lets a test that catches reports unwind
// instead of hanging, whichever thread happened to stop last.
void FailStuckWaitsLocked(Waiter* self) {
    Kernel& k = K();
    for (size_t i = 0; i < k.waiters.size();) {
        Waiter* w = k.waiters[i];
        if (w == self || (w->thread && w->thread->known)) {
            CompleteLocked(w, plat::WAIT_FAILED);
        } else {
            ++i;
        }
    }
}

bool CloseHandleLocked(plat::Handle object);

void CloseDueHandlesLocked(uint64_t now) {
    auto& closes = K().laterCloses;
    for (size_t i = 0; i < closes.size();) {
        if (closes[i].first <= now) {
            const plat::Handle object = closes[i].second;
            closes.erase(closes.begin() + static_cast<std::ptrdiff_t>(i));
            CloseHandleLocked(object);
        } else {
            ++i;
        }
    }
}

bool EarliestDeadlineLocked(uint64_t* when) {
    bool any = DevicesNextEventLocked(when);
    for (const auto& close : K().laterCloses) {
        if (!any || close.first < *when) {
            *when = close.first;
            any = true;
        }
    }
    for (const Waiter* w : K().waiters) {
        if (w->timed && (!any || w->deadline < *when)) {
            *when = w->deadline;
            any = true;
        }
    }
    return any;
}

// Moves time on while every known thread is blocked. self is the calling
// thread's own wait, if it is blocking; mayReportDeadlock is false when the
// caller goes on running outside the clock's view and may still wake someone.
void AdvanceLocked(Lock& lock, Waiter* self, bool mayReportDeadlock) {
    Kernel& k = K();
    uint64_t stepsAtThisInstant = 0;
    while (k.running == 0) {
        if (k.known == 0 && k.waiters.empty()) return;  // nobody to move time for
        uint64_t next = 0;
        const bool due = EarliestDeadlineLocked(&next);
        // A thread the schedule holds back is no deadlock: it goes on instead.
        if ((!due || next > k.timeLimitUs) && SchedLetHeldGoLocked()) continue;
        if (!due) {
            if (k.known == 0 || !mayReportDeadlock) return;
            std::string report = "sim kernel: deadlock at " + FormatTime(k.now) +
                                 ": every known thread is blocked and no time-out or device event is pending\n" +
                                 ThreadDumpLocked();
            FatalLocked(lock, report);
            FailStuckWaitsLocked(self);
            return;
        }
        if (next > k.timeLimitUs) {
            std::string report = "sim kernel: time limit of " + FormatTime(k.timeLimitUs) +
                                 " of kernel time reached (next deadline " + FormatTime(next) +
                                 ")\n" + ThreadDumpLocked();
            FatalLocked(lock, report);
            FailStuckWaitsLocked(self);
            return;
        }
        if (next > k.now) {
            k.now = next;
            stepsAtThisInstant = 0;
        } else if (++stepsAtThisInstant > 1000000) {
            FatalLocked(lock, "sim kernel: internal error: a deadline at " + FormatTime(next) +
                                  " is never consumed\n" + ThreadDumpLocked());
            return;
        }
        uint64_t wakeups = k.wakeups;
        // Devices first: a byte or a completion due at the same instant as a
        // time-out is seen by the waiter before the time-out is.
        DevicesProcessLocked(k.now);
        CloseDueHandlesLocked(k.now);
        for (size_t i = 0; i < k.waiters.size();) {
            Waiter* w = k.waiters[i];
            if (w->timed && w->deadline <= k.now) {
                CompleteLocked(w, w->count ? plat::WAIT_TIMEOUT : plat::WAIT_OBJECT_0);
            } else {
                ++i;
            }
        }
        SchedClockSteppedLocked();
        if (k.known == 0 && k.wakeups != wakeups) return;
    }
}

// A known thread has stopped running (blocked, ended or left its scope).
void StoppedRunningLocked(Lock& lock, Waiter* self, bool mayReportDeadlock) {
    if (K().running == 0) AdvanceLocked(lock, self, mayReportDeadlock);
}

// Takes a thread out of the kernel's view; true when the clock counted it.
bool ForgetThreadLocked(ThreadRec* rec) {
    Kernel& k = K();
    SchedForgetLocked(rec);
    AbandonHeldLocked(rec);
    bool wasRunning = rec->known;
    if (rec->known) {
        rec->known = false;
        --k.known;
        --k.running;
    }
    k.threads.erase(std::find(k.threads.begin(), k.threads.end(), rec));
    return wasRunning;
}

// ---- waiting ----------------------------------------------------------------------

uint32_t WaitLocked(Lock& lock, uint32_t count, Object* const* objects, uint32_t timeoutMs,
                    bool retakes = false) {
    Kernel& k = K();
    ThreadRec* self = SelfLocked();

    if (!CheckLockOrderLocked(lock, self, count, objects)) {
        SetLastErrorCode(plat::ERROR_INVALID_PARAMETER);
        return plat::WAIT_FAILED;
    }

    bool abandoned = false;
    int index = TryAcquireLocked(objects, count, self, &abandoned);
    if (index >= 0) {
        return (abandoned ? plat::WAIT_ABANDONED_0 : plat::WAIT_OBJECT_0) + static_cast<uint32_t>(index);
    }
    if (timeoutMs == 0) return count ? plat::WAIT_TIMEOUT : plat::WAIT_OBJECT_0;

    Waiter w;
    w.thread = self;
    w.retakes = retakes;
    w.count = count;
    for (uint32_t i = 0; i < count; ++i) {
        w.objects[i] = objects[i];
        AddRefLocked(objects[i]);  // a handle closed during the wait leaves the object waited on
    }
    w.timed = timeoutMs != plat::INFINITE;
    w.deadline = TimerDueLocked(k.now + uint64_t{timeoutMs} * 1000);
    k.waiters.push_back(&w);
    self->waiting = &w;
    if (self->known) {
        --k.running;
        StoppedRunningLocked(lock, &w, true);
    } else if (k.running == 0) {
        AdvanceLocked(lock, &w, false);
    }
    SchedBlockedLocked(self);
    while (!w.done) w.cv.wait(lock);
    SchedAwaitTurnLocked(lock, self);
    if (w.result == plat::WAIT_FAILED) SetLastErrorCode(plat::ERROR_INVALID_PARAMETER);
    return w.result;
}

bool Waitable(const Object* o) {
    return o && (o->kind == Kind::Event || o->kind == Kind::Mutex || o->kind == Kind::Thread);
}

// ---- kernel threads ---------------------------------------------------------------

struct ThreadStart {
    ThreadRec* rec;
    plat::ThreadRoutine routine;
    void* argument;
};

void* ThreadMain(void* raw) {
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    tlThread.rec = start.rec;
    {
        Lock lock(K().lock);
        SchedAwaitTurnLocked(lock, start.rec);
    }
    uint32_t code = start.routine(start.argument);

    Kernel& k = K();
    Lock lock(k.lock);
    ThreadRec* rec = start.rec;
    ThreadObj* obj = rec->object;
    obj->done = true;
    obj->exitCode = code;
    --k.liveKernelThreads;
    ForgetThreadLocked(rec);  // abandons what it still owns and wakes the joiners
    tlThread.rec = nullptr;
    delete rec;
    ReleaseRefLocked(obj);
    StoppedRunningLocked(lock, nullptr, true);
    SchedDispatchLocked();
    return nullptr;
}

void ResetLocked(Lock& lock, uint32_t tickBase) {
    Kernel& k = K();
    if (k.liveKernelThreads > 0 || !k.waiters.empty()) {
        FatalLocked(lock, "sim kernel: Reset while kernel threads run or threads wait:\n" + ThreadDumpLocked());
        return;
    }
    SchedResetLocked();
    ResetDevicesLocked();
    ResetCallsOnNoPortLocked();
    ResetFilesLocked();
    for (ThreadRec* t : k.threads) t->held.clear();
    for (HandleRec* h : k.handles) delete h;
    for (HandleRec* h : k.closedHandles) delete h;
    for (Object* o : k.objects) delete o;
    k.handles.clear();
    k.closedHandles.clear();
    k.objects.clear();
    k.namedMutexes.clear();
    k.laterCloses.clear();
    k.now = 0;
    k.tickBase = tickBase;
    k.coarseTimer = RunCoarseTimerLocked();
    k.lockModel = RunLockModelLocked();
    k.timeLimitUs = kDefaultTimeLimitMs * 1000;
    k.fatal = nullptr;
    k.serial = 0;
    k.threadNumber = 0;
}

}  // namespace

// ---- services for the other kernel files ---------------------------------------------

std::string FormatTime(uint64_t micros) {
    char text[40];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64 " ms", micros / 1000, micros % 1000);
    return text;
}

std::mutex& KernelLock() { return K().lock; }

uint64_t NowLocked() { return K().now; }

void HoldLocked(Lock& lock) {
    --K().running;
    StoppedRunningLocked(lock, nullptr, true);
}

void UnholdLocked() {
    ++K().running;
}

uint64_t TimerDueLocked(uint64_t micros) {
    if (!K().coarseTimer) return micros;
    return (micros + kCoarseTickMicros - 1) / kCoarseTickMicros * kCoarseTickMicros;
}

void CountCallHereLocked(sim::Call kind) {
    if (CountingLocked()) CountCallLocked(kind, SelfLocked());
}

// The low two bits of a handle are the caller's, as Windows leaves them:
// an OVERLAPPED's event with its low bit set (no completion notice) is the
// event itself to every call. A record is aligned far beyond them.
HandleRec* RecordOf(plat::Handle handle) {
    return reinterpret_cast<HandleRec*>(reinterpret_cast<uintptr_t>(handle) & ~uintptr_t{3});
}

Object* LookupLocked(plat::Handle handle) {
    auto* rec = RecordOf(handle);
    if (!rec || !K().handles.count(rec)) return nullptr;
    return rec->object;
}

plat::Handle NewHandleLocked(Object* object) {
    auto* rec = new HandleRec{kHandleMagic, object};
    K().handles.insert(rec);
    AddRefLocked(object);
    return rec;
}

void AddRefLocked(Object* object) { ++object->refs; }

void ReleaseRefLocked(Object* object) {
    if (--object->refs > 0) return;
    K().objects.erase(object);
    delete object;
}

namespace {

// One giving back of a mutex or critical section its owner holds; the last
// lets the next waiter take it, or under the unfair model wakes the oldest
// waiter of a critical section to try again.
void GiveBackLocked(MutexObj* m, ThreadRec* owner) {
    if (--m->count > 0) return;
    m->owner = nullptr;
    owner->held.erase(std::find(owner->held.begin(), owner->held.end(), m));
    if (m->section && K().lockModel == sim::LockModel::Unfair) {
        for (Waiter* w : K().waiters) {
            if (w->retakes && w->objects[0] == m) {
                CompleteLocked(w, kSectionLeft);
                break;
            }
        }
    }
    ResolveLocked();
    ReleaseRefLocked(m);
}

}  // namespace

void SetEventLocked(EventObj* event) {
    event->signalled = true;
    ResolveLocked();
}

void ResetEventLocked(EventObj* event) { event->signalled = false; }

std::string DescribeObjectLocked(const Object* o) {
    char text[160];
    switch (o->kind) {
    case Kind::Event: {
        auto* e = static_cast<const EventObj*>(o);
        std::snprintf(text, sizeof text, "event #%" PRIu64 " (%s)", o->serial, e->signalled ? "set" : "not set");
        std::string what = DescribeTransferEventLocked(e);
        return what.empty() ? text : text + (", " + what);
    }
    case Kind::Mutex: {
        auto* m = static_cast<const MutexObj*>(o);
        std::string s;
        if (m->ranked) {
            s = "mutex \"" + m->rankName + "\" (rank " + std::to_string(m->rank) + ")";
        } else if (!m->name.empty()) {
            s = "mutex \"" + m->name + "\"";
        } else {
            s = "mutex #" + std::to_string(o->serial);
        }
        if (m->owner == EndedOwner()) {
            return s + " held by \"" + m->endedOwner + "\", which ended inside it";
        }
        if (m->owner) return s + " owned by \"" + m->owner->name + "\"";
        return s + (m->abandoned ? " (abandoned)" : " (free)");
    }
    case Kind::Thread: {
        auto* t = static_cast<const ThreadObj*>(o);
        return "thread \"" + t->name + "\"" + (t->done ? " (ended)" : "");
    }
    case Kind::Port:
        std::snprintf(text, sizeof text, "port #%" PRIu64, o->serial);
        return text;
    case Kind::File:
        std::snprintf(text, sizeof text, "file #%" PRIu64, o->serial);
        return text;
    }
    return "?";
}

void SetLastErrorCode(uint32_t error) { tlLastError = error; }

ThreadRec* CurrentThreadLocked() { return SelfLocked(); }

const std::vector<ThreadRec*>& ThreadsLocked() { return K().threads; }

std::string ThreadDumpTextLocked() { return ThreadDumpLocked(); }

uint32_t WaitObjectsLocked(Lock& lock, uint32_t count, Object* const* objects, uint32_t timeoutMs) {
    return WaitLocked(lock, count, objects, timeoutMs);
}

void KickClockLocked(Lock& lock) {
    Kernel& k = K();
    if (k.running == 0 && k.known > 0) AdvanceLocked(lock, nullptr, false);
}

void FatalLocked(Lock& lock, const std::string& kernelReport) {
    const std::string report = kernelReport + SchedContextLocked();
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
    std::function<void(const std::string&)> handler = K().fatal;
    lock.unlock();
    if (handler) {
        handler(report);
    } else {
        std::abort();
    }
    lock.lock();
}

void Fatal(const std::string& report) {
    Lock lock(K().lock);
    FatalLocked(lock, report);
}

// Under the kernel lock.
std::function<void(const char*, bool)>& LeaveHook() {
    static std::function<void(const char*, bool)> hook;
    return hook;
}

}  // namespace detail

// ---- test controls ----------------------------------------------------------------------

using namespace detail;

void Reset(uint32_t tickBase) {
    {
        Lock lock(K().lock);
        ResetLocked(lock, tickBase);
    }
    ResetFaults();
    ResetMemoryAccounting();
    ResetReadProbeHook();
    SetLeaveHook(nullptr);
    ResetRegistry();
}

void SetLeaveHook(std::function<void(const char* lockName, bool released)> hook) {
    Lock lock(K().lock);
    LeaveHook() = std::move(hook);
}

void CloseHandleLater(plat::Handle object, uint32_t afterMs) {
    Lock lock(K().lock);
    K().laterCloses.emplace_back(K().now + uint64_t{afterMs} * 1000, object);
}

uint64_t NowMicros() {
    Lock lock(K().lock);
    return K().now;
}

void SetCoarseTimer(bool on) {
    Lock lock(K().lock);
    K().coarseTimer = on;
}

void SetLockModel(LockModel model) {
    Lock lock(K().lock);
    K().lockModel = model;
}

void SetRunDefaults(const DeviceProfile& profile, bool coarseTimer, LockModel lockModel) {
    Lock lock(K().lock);
    RunProfileLocked() = profile;
    RunCoarseTimerLocked() = coarseTimer;
    RunLockModelLocked() = lockModel;
    K().coarseTimer = coarseTimer;
    K().lockModel = lockModel;
}

void SetTimeLimitMs(uint64_t limitMs) {
    Lock lock(K().lock);
    K().timeLimitUs = limitMs > UINT64_MAX / 1000 ? UINT64_MAX : limitMs * 1000;
}

void SetFatalHandler(std::function<void(const std::string& report)> handler) {
    Lock lock(K().lock);
    K().fatal = std::move(handler);
}

ThreadScope::ThreadScope(const char* name) {
    Kernel& k = K();
    Lock lock(k.lock);
    ThreadRec* self = SelfLocked();
    if (name && *name) self->name = name;
    if (self->scopes++ == 0 && !self->kernelThread) {
        self->known = true;
        ++k.known;
        ++k.running;
        SchedJoinedLocked(self);
    }
}

ThreadScope::~ThreadScope() {
    Kernel& k = K();
    Lock lock(k.lock);
    ThreadRec* self = SelfLocked();
    if (--self->scopes == 0 && !self->kernelThread && self->known) {
        SchedForgetLocked(self);
        self->known = false;
        --k.known;
        --k.running;
        // This thread goes on outside the clock and may still wake the others,
        // so their being blocked is no deadlock yet.
        StoppedRunningLocked(lock, nullptr, false);
        SchedDispatchLocked();
    }
}

int64_t LiveHandles() {
    int64_t own;
    {
        Lock lock(K().lock);
        own = static_cast<int64_t>(K().handles.size());
    }
    return own + LiveRegistryHandles();
}

int64_t LiveThreads() {
    Lock lock(K().lock);
    return K().liveKernelThreads;
}

uint64_t Wakeups() {
    Lock lock(K().lock);
    return K().wakeups;
}

}  // namespace sim

// ---- plat:: kernel objects -------------------------------------------------------------

namespace plat {

using namespace sim::detail;

namespace {

template <typename T>
T* NewObjectLocked() {
    auto* o = new T;
    o->serial = ++sim::detail::K().serial;
    sim::detail::K().objects.insert(o);
    return o;
}

template <typename T>
T* LookupKindLocked(Handle h, Kind kind) {
    Object* o = LookupLocked(h);
    return o && o->kind == kind ? static_cast<T*>(o) : nullptr;
}

}  // namespace

namespace {

Handle NewEvent(bool autoReset) {
    sim::SchedulingPoint();
    uint32_t error = ERROR_NOT_ENOUGH_MEMORY;
    if (ShouldFail(sim::Fault::CreateEvent, &error)) {
        SetLastErrorCode(error);
        return nullptr;
    }
    Lock lock(KernelLock());
    CountCallHereLocked(sim::Call::CreateEvent);
    auto* event = NewObjectLocked<EventObj>();
    event->autoReset = autoReset;
    return NewHandleLocked(event);
}

}  // namespace

Handle CreateEvent() { return NewEvent(false); }
Handle CreateAutoResetEvent() { return NewEvent(true); }

bool SetEvent(Handle event) {
    sim::SchedulingPoint();
    Lock lock(KernelLock());
    CountCallHereLocked(sim::Call::SetEvent);
    auto* e = LookupKindLocked<EventObj>(event, Kind::Event);
    if (!e) {
        SetLastErrorCode(ERROR_INVALID_HANDLE);
        return false;
    }
    SetEventLocked(e);
    return true;
}

bool ResetEvent(Handle event) {
    sim::SchedulingPoint();
    Lock lock(KernelLock());
    CountCallHereLocked(sim::Call::ResetEvent);
    auto* e = LookupKindLocked<EventObj>(event, Kind::Event);
    if (!e) {
        SetLastErrorCode(ERROR_INVALID_HANDLE);
        return false;
    }
    ResetEventLocked(e);
    return true;
}

Handle CreateMutex(const char* name) {
    sim::SchedulingPoint();
    uint32_t error = ERROR_NOT_ENOUGH_MEMORY;
    if (ShouldFail(sim::Fault::CreateMutex, &error)) {
        SetLastErrorCode(error);
        return nullptr;
    }
    Lock lock(KernelLock());
    CountCallHereLocked(sim::Call::CreateMutex);
    auto& named = sim::detail::K().namedMutexes;
    if (name && *name) {
        auto it = named.find(name);
        if (it != named.end()) {
            ++it->second->handles;
            SetLastErrorCode(kErrorAlreadyExists);
            return NewHandleLocked(it->second);
        }
    }
    auto* m = NewObjectLocked<MutexObj>();
    m->handles = 1;
    if (name && *name) {
        m->name = name;
        named[m->name] = m;
    }
    SetLastErrorCode(ERROR_SUCCESS);
    return NewHandleLocked(m);
}

bool ReleaseMutex(Handle mutex) {
    sim::SchedulingPoint();
    Lock lock(KernelLock());
    CountCallHereLocked(sim::Call::ReleaseMutex);
    auto* m = LookupKindLocked<MutexObj>(mutex, Kind::Mutex);
    if (!m) {
        SetLastErrorCode(ERROR_INVALID_HANDLE);
        return false;
    }
    ThreadRec* self = SelfLocked();
    if (m->owner != self) {
        SetLastErrorCode(kErrorNotOwner);
        return false;
    }
    GiveBackLocked(m, self);
    return true;
}

void SetLockRank(Handle mutex, int rank, const char* name) {
    Lock lock(KernelLock());
    auto* m = LookupKindLocked<MutexObj>(mutex, Kind::Mutex);
    if (!m) return;
    m->ranked = true;
    m->rank = rank;
    m->rankName = name && *name ? name : "rank " + std::to_string(rank);
}

// ---- critical sections ----------------------------------------------------------
//
// A critical section is a mutex object of the kernel's own, kept in the
// record's LockSemaphore: its takings go through the same waits as a kernel
// mutex's, with their lock-order check, deadlock report and scheduling
// points. Only the count tells them apart: taken free or given back with
// nobody waiting, it stays in user mode on Windows.

namespace {

// After the section is given back, outside the kernel lock: there a test
// stands in for the OS that lets another thread run before the caller's next
// step, which no kernel call of its own marks.
void RunLeaveHook(Lock& lock, const MutexObj* m) {
    if (!LeaveHook()) return;
    const std::function<void(const char*, bool)> hook = LeaveHook();
    const std::string name = m->rankName;
    const bool released = m->owner == nullptr;
    lock.unlock();
    hook(name.c_str(), released);
}

MutexObj* SectionLocked(Lock& lock, CRITICAL_SECTION* section, const char* call) {
    auto* m = section ? LookupKindLocked<MutexObj>(section->LockSemaphore, Kind::Mutex) : nullptr;
    if (!m) {
        FatalLocked(lock, std::string("sim kernel: ") + call + " on a critical section that is not set up\n");
    }
    return m;
}

bool WaitedForLocked(const Object* o) {
    for (const Waiter* w : K().waiters) {
        for (uint32_t i = 0; i < w->count; ++i) {
            if (w->objects[i] == o) return true;
        }
    }
    return false;
}

}  // namespace

bool InitializeCriticalSection(CRITICAL_SECTION* section) {
    *section = {};
    // Set up as a mutex is made, so that a test can make it fail as it can
    // make the n-th mutex fail.
    Handle mutex = CreateMutex(nullptr);
    if (!mutex) return false;
    section->LockSemaphore = mutex;
    Lock lock(KernelLock());
    static_cast<MutexObj*>(LookupLocked(mutex))->section = true;
    return true;
}

void DeleteCriticalSection(CRITICAL_SECTION* section) {
    if (section->LockSemaphore) CloseHandle(section->LockSemaphore);
    *section = {};
}

void EnterCriticalSection(CRITICAL_SECTION* section) {
    sim::SchedulingPoint();
    Lock lock(KernelLock());
    MutexObj* m = SectionLocked(lock, section, "EnterCriticalSection");
    if (!m) return;
    ThreadRec* self = SelfLocked();
    CountCallLocked(m->owner == nullptr || m->owner == self ? sim::Call::EnterCriticalSection
                                                            : sim::Call::EnterCriticalSectionWaited,
                    self);
    Object* objects[1] = {m};
    const bool unfair = sim::detail::K().lockModel == sim::LockModel::Unfair;
    // Woken because the section was left: whoever came first may hold it again.
    while (WaitLocked(lock, 1, objects, INFINITE, unfair) == kSectionLeft) {
    }
}

void LeaveCriticalSection(CRITICAL_SECTION* section) {
    sim::SchedulingPoint();
    Lock lock(KernelLock());
    MutexObj* m = SectionLocked(lock, section, "LeaveCriticalSection");
    if (!m) return;
    ThreadRec* self = SelfLocked();
    if (m->owner != self) {
        FatalLocked(lock, "sim kernel: LeaveCriticalSection in thread \"" + self->name +
                              "\", which does not own " + DescribeObjectLocked(m) + "\n");
        return;
    }
    if (CountingLocked()) {
        CountCallLocked(m->count == 1 && WaitedForLocked(m) ? sim::Call::LeaveCriticalSectionWoke
                                                            : sim::Call::LeaveCriticalSection,
                        self);
    }
    GiveBackLocked(m, self);
    RunLeaveHook(lock, m);
}

void SetLockRank(CRITICAL_SECTION* section, int rank, const char* name) {
    SetLockRank(section->LockSemaphore, rank, name);
}

bool CloseHandle(Handle object) {
    sim::SchedulingPoint();
    Lock lock(KernelLock());
    CountCallHereLocked(sim::Call::CloseHandle);
    return CloseHandleLocked(object);
}

}  // namespace plat

namespace sim::detail {
namespace {

bool CloseHandleLocked(plat::Handle object) {
    using namespace plat;
    Object* o = LookupLocked(object);
    if (!o) {
        SetLastErrorCode(ERROR_INVALID_HANDLE);
        return false;
    }
    auto& k = sim::detail::K();
    auto* rec = RecordOf(object);
    k.handles.erase(rec);
    rec->object = nullptr;
    k.closedHandles.push_back(rec);
    if (k.closedHandles.size() > kQuarantine) {
        delete k.closedHandles.front();
        k.closedHandles.pop_front();
    }
    if (o->kind == Kind::Mutex) {
        auto* m = static_cast<MutexObj*>(o);
        if (--m->handles == 0 && !m->name.empty()) k.namedMutexes.erase(m->name);
    } else if (o->kind == Kind::Port) {
        ClosePortLocked(static_cast<PortObj*>(o));
    } else if (o->kind == Kind::File) {
        CloseFileLocked(o);
    }
    ReleaseRefLocked(o);
    return true;
}

}  // namespace
}  // namespace sim::detail

namespace plat {

uint32_t WaitForSingleObject(Handle object, uint32_t timeoutMs) { return WaitForMultipleObjects(1, &object, timeoutMs); }

uint32_t WaitForMultipleObjects(uint32_t count, const Handle* objects, uint32_t timeoutMs) {
    sim::SchedulingPoint();
    Lock lock(KernelLock());
    if (count == 0 || count > 3 || !objects) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    Object* resolved[3];
    for (uint32_t i = 0; i < count; ++i) {
        resolved[i] = LookupLocked(objects[i]);
        if (!Waitable(resolved[i])) {
            SetLastErrorCode(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    if (CountingLocked()) CountWaitLocked(count, resolved, timeoutMs, SelfLocked());
    return WaitLocked(lock, count, resolved, timeoutMs);
}

Handle CreateThread(ThreadRoutine routine, void* argument) {
    sim::SchedulingPoint();
    uint32_t error = ERROR_NOT_ENOUGH_MEMORY;
    if (ShouldFail(sim::Fault::CreateThread, &error) || !routine) {
        SetLastErrorCode(routine ? error : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto& k = sim::detail::K();
    Lock lock(k.lock);
    CountCallHereLocked(sim::Call::CreateThread);
    auto* obj = NewObjectLocked<ThreadObj>();
    obj->name = "kernel thread " + std::to_string(++k.threadNumber);
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(routine), &info) && info.dli_sname) {
        int status = -1;
        char* plain = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        obj->name += std::string(" (") + (status == 0 && plain ? plain : info.dli_sname) + ")";
        std::free(plain);
    }
    AddRefLocked(obj);  // held by the running thread until it ends
    auto* rec = new ThreadRec;
    rec->name = obj->name;
    rec->kernelThread = true;
    rec->known = true;
    rec->object = obj;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    auto* start = new ThreadStart{rec, routine, argument};
    // Counted as running before it exists, or time could move before it starts.
    k.threads.push_back(rec);
    ++k.known;
    ++k.running;
    ++k.liveKernelThreads;
    SchedJoinedLocked(rec);
    int rc = pthread_create(&tid, &attr, ThreadMain, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        k.threads.pop_back();
        --k.known;
        --k.running;
        --k.liveKernelThreads;
        SchedForgetLocked(rec);
        SchedDispatchLocked();
        delete rec;
        ReleaseRefLocked(obj);
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return NewHandleLocked(obj);
}

bool GetExitCodeThread(Handle thread, uint32_t* exitCode) {
    sim::SchedulingPoint();
    Lock lock(KernelLock());
    CountCallHereLocked(sim::Call::GetExitCodeThread);
    auto* t = LookupKindLocked<ThreadObj>(thread, Kind::Thread);
    if (!t || !exitCode) {
        SetLastErrorCode(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return false;
    }
    *exitCode = t->exitCode;
    return true;
}

uint32_t GetTickCount() {
    sim::SchedulingPoint();
    Lock lock(KernelLock());
    CountCallHereLocked(sim::Call::GetTickCount);
    auto& k = sim::detail::K();
    const uint64_t now = k.coarseTimer ? k.now / sim::kCoarseTickMicros * sim::kCoarseTickMicros : k.now;
    return static_cast<uint32_t>(k.tickBase + now / 1000);
}

void Sleep(uint32_t ms) {
    sim::SchedulingPoint();
    if (ms == 0) {
        sched_yield();
        return;
    }
    Lock lock(KernelLock());
    CountCallHereLocked(sim::Call::Sleep);
    WaitLocked(lock, 0, nullptr, ms);
}

uint32_t GetLastError() { return tlLastError; }

// Ids are handed out as threads first ask, so a seeded run numbers them the
// same way each time; the process is one, whatever the drivers.
uint32_t GetCurrentThreadId() {
    static std::atomic<uint32_t> lastId{100};
    thread_local uint32_t id = 0;
    if (!id) id = lastId.fetch_add(4) + 4;
    return id;
}
uint32_t GetCurrentProcessId() { return 4242; }
uint64_t QueryPerformanceCounter() { return sim::NowMicros(); }
uint64_t QueryPerformanceFrequency() { return 1000000; }

}  // namespace plat
