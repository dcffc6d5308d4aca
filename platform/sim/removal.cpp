// Surprise removal of simulated serial devices. The device itself knows
// nothing of it: the unplug closes its port as a close would, and the stale
// handle is marked, so that the serial calls fail on it with the profile's
// error rather than as calls on no port.
#include "platform/sim/removal.h"

#include <set>

#include "platform/sim/kernel_state.h"

namespace sim {
namespace detail {

namespace {

// The devices unplugged now.
std::set<const Device*>& RemovalsLocked() {
    static auto* removals = new std::set<const Device*>;
    return *removals;
}

}  // namespace

bool UnpluggedLocked(const Device* device) { return RemovalsLocked().count(device) != 0; }

void ResetRemovalsLocked() { RemovalsLocked().clear(); }

}  // namespace detail

using namespace detail;

void Unplug(Device* device) {
    // Before the kernel lock, which the profile's own reading takes.
    const uint32_t error = device->Profile().removedHandleError;
    Lock lock(KernelLock());
    if (!RemovalsLocked().insert(device).second) return;
    if (PortObj* port = OpenPortOfLocked(device)) {
        port->removedError = error;
        ClosePortLocked(port);
    }
    // The aborted transfers may be all that a blocked thread waits for.
    KickClockLocked(lock);
}

void PlugIn(Device* device) {
    Lock lock(KernelLock());
    RemovalsLocked().erase(device);
}

bool IsPlugged(const Device* device) {
    Lock lock(KernelLock());
    return !UnpluggedLocked(device);
}

}  // namespace sim
