// Test controls of the simulation kernel: surprise removal of a serial
// device, the adapter pulled out while a port is open on it and plugged back.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "platform/sim/sim_kernel.h"

namespace sim {

// How a driver answers on a handle whose adapter has gone; a plain field of
// the device's profile.
struct RemovalProfile {
    // Every call on a handle opened before the removal fails with this error,
    // for good: ERROR_ACCESS_DENIED as USB adapters in the field give it;
    // some drivers give ERROR_BAD_COMMAND (22) or ERROR_GEN_FAILURE (31).
    uint32_t handleError = plat::ERROR_ACCESS_DENIED;
};

constexpr uint32_t ERROR_BAD_COMMAND = 22;

// Applies from the next Unplug on.
void SetRemovalProfile(Device* device, const RemovalProfile& profile);

// Pulls the adapter out. The open port's pending transfers end as aborted
// (GetOverlappedResult reports ERROR_OPERATION_ABORTED with the bytes moved
// so far); every other call on its handle fails with the profile's error;
// CloseHandle frees it. CreateFile on the name fails with
// ERROR_FILE_NOT_FOUND until PlugIn. The lines and settings go with the
// adapter: the device sees DTR and RTS drop.
void Unplug(Device* device);
// Plugs it back: the name opens again, as a freshly plugged port, also while
// a handle from before the removal is still open (that one stays dead).
void PlugIn(Device* device);
bool IsPlugged(const Device* device);

}  // namespace sim
