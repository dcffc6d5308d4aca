// The driver's side of the output queue: the records filled, queued and
// freed; the record itself is the channel's (channel/channel_owner.h).
#pragma once

#include <cstdint>

#include "channel/channel_owner.h"

namespace tarnwick {

class SerialPortDriver;
class MutexLock;

// Looks the handle up under `handles`, the caller's guard of the driver's
// handleMutex, and leaves it taken when the handle is found, so that the
// caller can queue under the same look.
bool FillRequest(OutputRequest* request, const void* data, uint32_t length, int32_t userValue,
                 uint32_t flags, uint32_t handleId, SerialPortDriver* driver, MutexLock& handles);
bool EnqueueRequest(OutputRequest* request);
void DequeueRequest(OutputRequest* request);
// DequeueRequest for a caller that holds queueMutex already.
void UnlinkRequest(OutputRequest* request);
void DestroyRequest(OutputRequest* request);
// DestroyRequest, then the record itself.
void FreeRequest(OutputRequest* request);

}  // namespace tarnwick
