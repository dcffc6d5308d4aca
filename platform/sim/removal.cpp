// Surprise removal of simulated serial devices. The device itself knows
// nothing of it: the unplug closes its port as a close would, and the stale
// handle is marked, so that the serial calls fail on it with the profile's
// error rather than as calls on no port.
#include "platform/sim/removal.h"

#include <map>

#include "platform/sim/kernel_state.h"

namespace sim {
namespace detail {

namespace {

struct Removal {
    bool unplugged = false;
};

std::map<const Device*, Removal>& RemovalsLocked() {
    static auto* removals = new std::map<const Device*, Removal>;
    return *removals;
}

}  // namespace

bool UnpluggedLocked(const Device* device) {
    auto it = RemovalsLocked().find(device);
    return it != RemovalsLocked().end() && it->second.unplugged;
}

void ResetRemovalsLocked() { RemovalsLocked().clear(); }

}  // namespace detail

using namespace detail;

void Unplug(Device* device) {
    // Before the kernel lock, which the profile's own reading takes.
    const uint32_t error = device->Profile().removedHandleError;
    Lock lock(KernelLock());
    Removal& removal = RemovalsLocked()[device];
    if (removal.unplugged) return;
    removal.unplugged = true;
    if (PortObj* port = OpenPortOfLocked(device)) {
        port->removedError = error;
        ClosePortLocked(port);
    }
    // The aborted transfers may be all that a blocked thread waits for.
    KickClockLocked(lock);
}

void PlugIn(Device* device) {
    Lock lock(KernelLock());
    RemovalsLocked()[device].unplugged = false;
}

bool IsPlugged(const Device* device) {
    Lock lock(KernelLock());
    return !UnpluggedLocked(device);
}

}  // namespace sim
