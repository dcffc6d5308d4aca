// One write, from Write until whoever ends it frees it.
#pragma once

#include <cstdint>

namespace tarnwick {

class SerialPortDriver;
class MutexLock;

struct OutputRequest {
    OutputRequest* next = nullptr;
    OutputRequest* prev = nullptr;
    uint8_t* data = nullptr;  // private copy: length bytes and a NUL
    uint32_t length = 0;
    int32_t userValue = -1;
    uint32_t flags = 0;
    uint32_t handshakeMode = 0;
    uint32_t handleId = 0;
    SerialPortDriver* driver = nullptr;
    int32_t queued = 0;
};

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

// A request matches when handleId is 0 or its own, and userValue -1 or its own.
inline bool RequestMatches(const OutputRequest* request, int32_t userValue, uint32_t handleId) {
    return (handleId == 0 || handleId == request->handleId) &&
           (userValue == -1 || userValue == request->userValue);
}

}  // namespace tarnwick
