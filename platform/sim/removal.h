// Test controls of the simulation kernel: surprise removal of a serial
// device, the adapter pulled out while a port is open on it and plugged back.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "platform/sim/sim_kernel.h"

namespace sim {

constexpr uint32_t ERROR_BAD_COMMAND = 22;

// Pulls the adapter out. The open port's pending transfers end as aborted
// (GetOverlappedResult reports ERROR_OPERATION_ABORTED with the bytes moved
// so far); every other call on its handle fails with the error its profile gives
// (DeviceProfile::removedHandleError, as the profile is at the unplug);
// CloseHandle frees it. CreateFile on the name fails with
// ERROR_FILE_NOT_FOUND until PlugIn. The lines and settings go with the
// adapter: the device sees DTR and RTS drop.
void Unplug(Device* device);
// Plugs it back: the name opens again, as a freshly plugged port, also while
// a handle from before the removal is still open (that one stays dead).
void PlugIn(Device* device);
bool IsPlugged(const Device* device);

}  // namespace sim
