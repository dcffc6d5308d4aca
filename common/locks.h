// The lock ranks shared by a driver and its channel, the critical-section LocalMutex and the scoped MutexLock guard.
#pragma once

#include "platform/platform.h"

namespace tarnwick {

// Lock ranks, checked by the simulation kernel: a thread holding a mutex never
// waits for one of a lower rank. The cross-process claim mutex comes first
// because the port thread holds it for the whole claim; the purge lock and
// the lock of the reply's idle signal come last, as each is held only around
// single calls.
enum LockRank : int {
    RANK_CLAIM = 0,
    RANK_HANDLE = 1,
    RANK_STATE = 2,
    RANK_QUEUE = 3,
    RANK_PORT = 4,
    RANK_PURGE = 5,
    RANK_RX_IDLE = 6,
    // The field trace's buffer, taken by trace points inside any of the
    // above and held only to copy one record in or the waiting ones out.
    RANK_TRACE = 7,
};

// The locks of one driver (handleMutex, stateMutex, queueMutex, portMutex,
// purgeMutex, rxIdleMutex): re-entrant, never waited for together with another object,
// never shared with another process, so a critical section serves, taken
// and given back without a kernel call while uncontended. The claim mutex,
// shared across processes and abandoned by an owner that ends, stays a
// kernel mutex.
class LocalMutex {
public:
    LocalMutex() : ready_(plat::InitializeCriticalSection(&section_)) {}
    ~LocalMutex() {
        if (ready_) plat::DeleteCriticalSection(&section_);
    }
    LocalMutex(const LocalMutex&) = delete;
    LocalMutex& operator=(const LocalMutex&) = delete;

    // False when it could not be set up: its owner refuses to be bound.
    bool Ready() const { return ready_; }
    void SetRank(int rank, const char* name) {
        if (ready_) plat::SetLockRank(&section_, rank, name);
    }
    // A lock that is not ready is neither taken nor given back.
    void Lock() {
        if (ready_) plat::EnterCriticalSection(&section_);
    }
    void Unlock() {
        if (ready_) plat::LeaveCriticalSection(&section_);
    }

private:
    plat::CRITICAL_SECTION section_ = {};
    bool ready_;
};

// Takes the mutex without time limit; an abandoned mutex counts as taken.
// A null or failed mutex is not owned and not released.
class MutexLock {
public:
    explicit MutexLock(plat::Handle mutex) : mutex_(mutex) { Lock(); }
    explicit MutexLock(LocalMutex& mutex) : local_(&mutex) { Lock(); }
    // Not taken yet: Lock() takes it.
    struct Deferred {};
    MutexLock(plat::Handle mutex, Deferred) : mutex_(mutex) {}
    MutexLock(LocalMutex& mutex, Deferred) : local_(&mutex) {}
    ~MutexLock() { Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Lock() {
        if (owned_) return;
        if (local_) {
            local_->Lock();
            owned_ = local_->Ready();
            return;
        }
        const uint32_t result = plat::WaitForSingleObject(mutex_, plat::INFINITE);
        owned_ = result == plat::WAIT_OBJECT_0 || result == plat::WAIT_ABANDONED_0;
    }

    void Unlock() {
        if (!owned_) return;
        owned_ = false;
        if (local_) {
            local_->Unlock();
        } else {
            plat::ReleaseMutex(mutex_);
        }
    }
    bool Owned() const { return owned_; }

private:
    plat::Handle mutex_ = nullptr;
    LocalMutex* local_ = nullptr;
    bool owned_ = false;
};

inline bool IsSignalled(plat::Handle event) {
    return plat::WaitForSingleObject(event, 0) == plat::WAIT_OBJECT_0;
}

}  // namespace tarnwick
