// The tally of platform calls and mutex acquisitions. Guarded by the kernel
// lock: every count is made by a kernel call that holds it already.
#include "platform/sim/call_counter.h"

#include <algorithm>
#include <map>
#include <memory>

#include "platform/sim/kernel_state.h"

namespace sim {
namespace {

// Counts platform calls by kind for each thread and, for each mutex, how often it was taken and by
// which threads. A call is recorded through EntryLocked in the calling thread's own ThreadCalls,
// an acquisition directly in the mutex's map entry. The recording functions expect the kernel lock
// to be held; CountCalls, ResetCallCounts, CallCounts and LockCounts take it themselves. Counting
// starts with CountCalls(true), and the copies must be taken before the next clearing.
struct Tally {
    bool on = false;
    // Bumped at each clearing, so that a thread's cached entry from before
    // it is never used again.
    uint64_t generation = 1;
    // Held by pointer so that an entry keeps its address when the vector grows: tlEntry points
    // straight at it.
    std::vector<std::unique_ptr<ThreadCalls>> threads;
    std::map<uint64_t, LockTally> locks;
};

Tally& T() {
    static Tally* tally = new Tally;  // never destroyed: threads may count at exit
    return *tally;
}

struct ThreadEntry {
    ThreadCalls* calls = nullptr;
    uint64_t generation = 0;
};
thread_local ThreadEntry tlEntry;
thread_local bool tlUncounted = false;

ThreadCalls* EntryLocked(const detail::ThreadRec* caller) {
    Tally& t = T();
    // A new thread's cached generation is 0 while the tally's starts at 1, so its first counted
    // call makes an entry, as does its first after a clearing.
    if (tlEntry.generation != t.generation || !tlEntry.calls) {
        t.threads.push_back(std::make_unique<ThreadCalls>());
        t.threads.back()->thread = caller ? caller->name : "?";
        tlEntry.calls = t.threads.back().get();
        tlEntry.generation = t.generation;
    }
    return tlEntry.calls;
}

void ClearLocked() {
    Tally& t = T();
    t.threads.clear();
    t.locks.clear();
    ++t.generation;
}

}  // namespace

const char* CallName(Call kind) {
    static const char* const names[] = {
        "CreateEvent",      "SetEvent",       "ResetEvent",
        "CreateMutex",      "ReleaseMutex",   "CloseHandle",
        "Wait(mutex)",      "Wait(poll)",     "Wait(one)",
        "Wait(many)",
        "EnterCriticalSection", "EnterCriticalSection(waited)",
        "LeaveCriticalSection", "LeaveCriticalSection(woke)",
        "Sleep",            "CreateThread",
        "GetExitCodeThread", "GetTickCount",  "CreateFile",
        "GetCommState",     "SetCommState",   "SetupComm",
        "SetCommTimeouts",  "EscapeCommFunction", "GetCommModemStatus",
        "ClearCommError",   "PurgeComm",      "ReadFile",
        "WriteFile",        "GetOverlappedResult(done)", "GetOverlappedResult(waited)",
        "GetFileAttributes", "GetFileType",  "GetFileInformationByHandle",
        "DeleteFile",       "MoveFileEx",
    };
    // This checks the number of names, not their order: a kind inserted mid-enum needs its name at
    // the same position.
    static_assert(sizeof(names) / sizeof(names[0]) == kCallKinds, "a name for every call kind");
    const size_t i = static_cast<size_t>(kind);
    return i < kCallKinds ? names[i] : "?";
}

// Of the critical section kinds, the uncontended ones are left out; those that waited or woke
// another thread count as round trips.
bool IsRoundTrip(Call kind) {
    return kind != Call::GetTickCount && kind != Call::GetOverlappedResultDone &&
           kind != Call::EnterCriticalSection && kind != Call::LeaveCriticalSection;
}

Call CallOfSerial(Fault kind) {
    switch (kind) {
    case Fault::CreateFile: return Call::CreateFile;
    case Fault::GetCommState: return Call::GetCommState;
    case Fault::SetCommState: return Call::SetCommState;
    case Fault::SetupComm: return Call::SetupComm;
    case Fault::SetCommTimeouts: return Call::SetCommTimeouts;
    case Fault::EscapeCommFunction: return Call::EscapeCommFunction;
    case Fault::GetCommModemStatus: return Call::GetCommModemStatus;
    case Fault::ClearCommError: return Call::ClearCommError;
    case Fault::PurgeComm: return Call::PurgeComm;
    case Fault::ReadFile: return Call::ReadFile;
    case Fault::WriteFile: return Call::WriteFile;
    // Any fault kind without a case above lands here, and so counts as no round trip.
    default: return Call::GetOverlappedResultDone;
    }
}

// With 3 ReadFile and 5 GetTickCount counted, Total(false) is 8 and Total(true) is 3.
uint64_t ThreadCalls::Total(bool roundTripsOnly) const {
    uint64_t total = 0;
    for (size_t i = 0; i < kCallKinds; ++i) {
        if (!roundTripsOnly || IsRoundTrip(static_cast<Call>(i))) total += counts[i];
    }
    return total;
}

void CountCalls(bool on) {
    detail::Lock lock(detail::KernelLock());
    T().on = on;
    // Switching off clears as well, so results must be copied before CountCalls(false).
    ClearLocked();
}

void ResetCallCounts() {
    detail::Lock lock(detail::KernelLock());
    ClearLocked();
}

std::vector<ThreadCalls> CallCounts() {
    detail::Lock lock(detail::KernelLock());
    std::vector<ThreadCalls> copy;
    for (const auto& entry : T().threads) copy.push_back(*entry);
    return copy;
}

std::vector<LockTally> LockCounts() {
    detail::Lock lock(detail::KernelLock());
    std::vector<LockTally> copy;
    for (const auto& entry : T().locks) copy.push_back(entry.second);
    return copy;
}

// The earlier value is restored rather than false, so the end of a nested scope leaves the outer
// one in force. The flag belongs to the thread, so a scope must end on the thread that began it.
UncountedScope::UncountedScope() : was_(tlUncounted) { tlUncounted = true; }
UncountedScope::~UncountedScope() { tlUncounted = was_; }

namespace detail {

bool CountingLocked() { return T().on && !tlUncounted; }

void CountCallLocked(Call kind, const ThreadRec* caller) {
    if (!CountingLocked()) return;
    ++EntryLocked(caller)->counts[static_cast<size_t>(kind)];
}

void CountWaitLocked(uint32_t count, Object* const* objects, uint32_t timeoutMs,
                     const ThreadRec* caller) {
    if (!CountingLocked()) return;
    Call kind = Call::WaitMany;
    if (count == 1) {
        // The mutex test comes first: a single mutex tried with a zero timeout is WaitMutex, not
        // WaitPoll. Several objects are WaitMany whatever they are.
        kind = objects[0]->kind == Kind::Mutex ? Call::WaitMutex
               : timeoutMs == 0                ? Call::WaitPoll
                                               : Call::WaitOne;
    }
    CountCallLocked(kind, caller);
}

void CountLockTakenLocked(const MutexObj* mutex, const ThreadRec* taker, bool reentry) {
    // Whoever frees a mutex hands it to its next waiter: the taker is not
    // always the calling thread, so an uncounted caller counts here too.
    if (!T().on) return;
    LockTally& lock = T().locks[mutex->serial];
    // Zero marks an entry the lookup has just made. Name and rank are copied only then, so a rank
    // set later does not show until the tally is cleared.
    if (lock.acquisitions == 0) {
        lock.serial = mutex->serial;
        lock.name = mutex->ranked ? mutex->rankName : mutex->name;
        lock.rank = mutex->ranked ? mutex->rank : -1;
    }
    ++lock.acquisitions;
    if (reentry) ++lock.reentries;
    const std::string& name = taker ? taker->name : std::string("?");
    if (std::find(lock.threads.begin(), lock.threads.end(), name) == lock.threads.end()) {
        lock.threads.push_back(name);
    }
}

}  // namespace detail
}  // namespace sim
