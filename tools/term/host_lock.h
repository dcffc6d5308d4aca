// A scoped hold of one of the console's own mutexes (the Windows build's C++
// library has no std::mutex). A mutex that could not be made or taken is not
// held: the console goes on rather than stop.
#pragma once

#include "platform/platform.h"

namespace term {

class HostLock {
public:
    explicit HostLock(plat::Handle mutex) : mutex_(mutex) {
        locked_ = mutex_ && plat::WaitForSingleObject(mutex_, plat::INFINITE) != plat::WAIT_FAILED;
    }
    ~HostLock() {
        if (locked_) plat::ReleaseMutex(mutex_);
    }
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;

private:
    plat::Handle mutex_;
    bool locked_ = false;
};

}  // namespace term
