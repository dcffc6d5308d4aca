// What the channel needs of the driver that owns it: the output queue with
// its lock and event, where the line readings go, the settings to open the
// port with, and a clear of the queue at a release. The driver provides it,
// so that the channel is built without knowing the driver.
#pragma once

#include <cstdint>

#include "common/locks.h"
#include "channel/serial_channel.h"
#include "platform/platform.h"

namespace tarnwick {

class ChannelOwner;

// One write, from Write until whoever ends it frees it.
struct OutputRequest {
    OutputRequest* next = nullptr;
    OutputRequest* prev = nullptr;
    uint8_t* data = nullptr;  // private copy: length bytes and a NUL
    uint32_t length = 0;
    int32_t userValue = -1;
    uint32_t flags = 0;
    uint32_t handshakeMode = 0;
    uint32_t handleId = 0;
    ChannelOwner* driver = nullptr;
    int32_t queued = 0;
};

// A request matches when handleId is 0 or its own, and userValue -1 or its own.
inline bool RequestMatches(const OutputRequest* request, int32_t userValue, uint32_t handleId) {
    return (handleId == 0 || handleId == request->handleId) &&
           (userValue == -1 || userValue == request->userValue);
}

// The queue is plain data, read and walked by the port thread under
// queueMutex with no call in between; the calls are the few the channel
// makes once per request or less.
class ChannelOwner {
public:
    // Auto-reset: the port thread's wait for it unsets it.
    plat::Handle queueEvent = nullptr;
    // Under queueMutex: set by EnqueueRequest with queueEvent, and cleared
    // when the port thread finds nothing it can take (QueueAnswered) or a
    // Clear empties the queue (ResetQueueEvent). While it is true the port
    // thread has yet to find the queue without work, so a request queued
    // then sets nothing: the thread looks at the queue again after every
    // transmission. The line monitor and Claim set the event without it.
    bool queueEventSet = false;
    // Under queueMutex.
    void QueueAnswered() { queueEventSet = false; }
    void ResetQueueEvent() {
        queueEventSet = false;
        plat::ResetEvent(queueEvent);
    }
    LocalMutex queueMutex;
    OutputRequest* queueHead = nullptr;
    // The tail keeps appending O(1) however long the queue grows.
    OutputRequest* queueTail = nullptr;
    uint32_t queuedBytes = 0;

    // Takes the request out of the queue for the port thread; the caller
    // holds queueMutex.
    virtual void TakeRequest(OutputRequest* request) = 0;
    // Frees a request the channel has done with.
    virtual void FinishRequest(OutputRequest* request) = 0;
    // Every queued request taken off the queue, as a Release wants, in one
    // pass under queueMutex; the private list it returns (linked by `next`)
    // goes to ReportCancelled, which reports each cancelled and frees it
    // with no lock held. Apart, so that a Release can take the queue under
    // stateMutex, where it knows the claim it found is still the current one.
    virtual OutputRequest* TakeQueued() = 0;
    virtual void ReportCancelled(OutputRequest* taken) = 0;
    // Tells each handle whose readiness under newStatus differs from the one
    // it is known in. At the first reading of a claim (claimStart) nobody is
    // told: a handle never told anything takes it as its starting point, and
    // the others keep the readiness they were last told.
    virtual void ReportLineStatus(uint32_t newStatus, bool claimStart) = 0;
    // The line settings, for the port to open with.
    virtual LineSettings SnapshotLineSettings() = 0;

protected:
    ChannelOwner() = default;
    ~ChannelOwner() = default;
    ChannelOwner(const ChannelOwner&) = delete;
    ChannelOwner& operator=(const ChannelOwner&) = delete;
};

}  // namespace tarnwick
