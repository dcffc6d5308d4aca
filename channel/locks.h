// Scoped ownership of a kernel mutex.
#pragma once

#include "platform/platform.h"

namespace tarnwick {

// Lock ranks, checked by the simulation kernel: a thread holding a mutex never
// waits for one of a lower rank. The cross-process claim mutex comes first
// because the port thread holds it for the whole claim; the purge lock comes
// last, as it is held only around single calls on the port handle.
enum LockRank : int {
    RANK_CLAIM = 0,
    RANK_HANDLE = 1,
    RANK_STATE = 2,
    RANK_QUEUE = 3,
    RANK_PORT = 4,
    RANK_PURGE = 5,
};

// Takes the mutex without time limit; an abandoned mutex counts as taken.
// A null or failed mutex is not owned and not released.
class MutexLock {
public:
    explicit MutexLock(plat::Handle mutex) : mutex_(mutex) { Lock(); }
    // Not taken yet: Lock() takes it.
    struct Deferred {};
    MutexLock(plat::Handle mutex, Deferred) : mutex_(mutex) {}
    ~MutexLock() { Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Lock() {
        if (owned_) return;
        const uint32_t result = plat::WaitForSingleObject(mutex_, plat::INFINITE);
        owned_ = result == plat::WAIT_OBJECT_0 || result == plat::WAIT_ABANDONED_0;
    }

    void Unlock() {
        if (owned_) {
            plat::ReleaseMutex(mutex_);
            owned_ = false;
        }
    }
    bool Owned() const { return owned_; }

private:
    plat::Handle mutex_;
    bool owned_ = false;
};

inline bool IsSignalled(plat::Handle event) {
    return plat::WaitForSingleObject(event, 0) == plat::WAIT_OBJECT_0;
}

}  // namespace tarnwick
