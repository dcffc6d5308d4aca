// The output queue shared by a driver's handles: Write, which copies each write's data into its record, Clear, and the record operations.
#include <algorithm>
#include <cstring>

#include "channel/traced_calls.h"
#include "common/locks.h"
#include "driver/serial_port_driver.h"

namespace tarnwick {

bool FillRequest(OutputRequest* request, const void* data, uint32_t length, int32_t userValue,
                 uint32_t flags, uint32_t handleId, SerialPortDriver* driver, MutexLock& handles) {
    // First, so that a record whose filling fails can still be destroyed.
    request->driver = driver;
    if (length != 0 && plat::IsBadReadPtr(data, length)) return false;
    // The copy before the look at the handle, so that handleMutex is not held
    // across it and stays taken from the look to the queuing.
    if (data) {
        const size_t size = static_cast<size_t>(length) + 1;
        if (size == 0) return false;  // length + 1 would wrap a 32-bit size
        auto* copy = static_cast<uint8_t*>(plat::Allocate(size));
        if (!copy) return false;
        if (length != 0) std::memcpy(copy, data, length);
        copy[length] = 0;
        request->data = copy;
    }
    handles.Lock();
    const PortHandle* handle = driver->FindHandle(handleId);
    if (!handle) {
        handles.Unlock();
        return false;
    }
    request->flags = flags;
    request->length = length;
    request->userValue = userValue;
    request->handleId = handleId;
    if (!(flags & WRITE_NO_HANDSHAKE)) request->handshakeMode = handle->handshakeMode;
    return true;
}

bool EnqueueRequest(OutputRequest* request) {
    if (request->queued) return false;
    ChannelOwner* driver = request->driver;
    MutexLock lock(driver->queueMutex);
    if (request->length > 0xFFFFFFFFu - driver->queuedBytes) return false;
    driver->queuedBytes += request->length;
    if (!driver->queueHead) {
        driver->queueHead = request;
        driver->queueTail = request;
    } else if (request->flags & WRITE_PRIORITY) {
        request->next = driver->queueHead;
        driver->queueHead->prev = request;
        driver->queueHead = request;
    } else {
        request->prev = driver->queueTail;
        driver->queueTail->next = request;
        driver->queueTail = request;
    }
    request->queued = 1;
    if (!driver->queueEventSet) {
        plat::SetEvent(driver->queueEvent);
        driver->queueEventSet = true;
    }
    return true;
}

void DequeueRequest(OutputRequest* request) {
    ChannelOwner* driver = request->driver;
    if (!driver) return;
    MutexLock lock(driver->queueMutex);
    UnlinkRequest(request);
    // A queue emptied by a Clear wakes the port thread for nothing. One the
    // port thread empties, by taking its last request, needs no reset: it
    // looks at the queue again after the transmission.
    if (!driver->queueHead && driver->queueEventSet) driver->ResetQueueEvent();
}

void UnlinkRequest(OutputRequest* request) {
    ChannelOwner* driver = request->driver;
    if (!driver || !request->queued) return;
    driver->queuedBytes -= request->length;
    if (driver->queueHead == request) {
        driver->queueHead = request->next;
    }
    if (driver->queueTail == request) driver->queueTail = request->prev;
    if (request->next) request->next->prev = request->prev;
    if (request->prev) request->prev->next = request->next;
    request->next = nullptr;
    request->prev = nullptr;
    request->queued = 0;
}

void DestroyRequest(OutputRequest* request) {
    // Whoever destroys a record owns it: one off the queue stays off, and
    // its flag was last written under queueMutex, so only a queued record
    // needs the lock.
    if (request->queued) DequeueRequest(request);
    if (request->data) {
        plat::Free(request->data);
        request->data = nullptr;
    }
}

void FreeRequest(OutputRequest* request) {
    DestroyRequest(request);
    plat::Delete(request);
}

int32_t SerialPortDriver::Write(const void* data, uint32_t length, int32_t userValue,
                                uint32_t flags, uint32_t handleId) {
    const traced::CallStart call(channel.trace);
    const int32_t result = QueueWrite(data, length, userValue, flags, handleId);
    if (call.Recorded(channel.trace)) {
        // The bytes only where they were asked for, and only from a buffer
        // that can be read: a bad one gets its result code, not a fault here.
        const bool withBytes = channel.trace.WithData() && data && length != 0 &&
                               !plat::IsBadReadPtr(data, length);
        channel.trace.Add(trace::Op::Write, call.at, {handleId, length, userValue, flags, result},
                          withBytes ? data : nullptr, length);
    }
    return result;
}

int32_t SerialPortDriver::QueueWrite(const void* data, uint32_t length, int32_t userValue,
                                     uint32_t flags, uint32_t handleId) {
    if (!connected) return PORT_E_CLOSED;
    if ((!data && length != 0) || handleId == 0) return PORT_E_ILLEGAL;
    OutputRequest* request = plat::New<OutputRequest>();
    if (!request) return PORT_E_FAILURE;
    // Taken by the look at the handle and held on to the queuing, unless the
    // request waits for its lines: Close takes a handle out of the list
    // under handleMutex before it cancels the handle's queued requests, so
    // a request of a closed handle never goes out.
    MutexLock handles(handleMutex, MutexLock::Deferred{});
    if (!FillRequest(request, data, length, userValue, flags, handleId, this, handles)) {
        FreeRequest(request);
        return PORT_E_FAILURE;
    }
    // On one of the library's own threads (inside a report, of this driver or
    // another) a wait would hold that thread, and the Release that waits for
    // it: a monitor alone sees the lines come back, and a Release waits for
    // all three threads of its channel. Such a write is queued at once, and
    // the port thread holds it until its line is on, as it holds any request.
    const bool mayWait =
        request->handshakeMode != HANDSHAKE_NONE && !SerialChannel::OnLibraryThread();
    const uint32_t releases = channel.ReleasesBegun();
    // Elapsed time, so that a wrap of the tick count changes nothing. A
    // time-out of 0 never queues: it is tested before any look at the lines.
    // Any other deadline is tested after the look, so that the pause that
    // ends at the deadline is followed by one last look.
    const uint32_t start = plat::GetTickCount();
    for (;;) {
        const uint32_t elapsed = plat::GetTickCount() - start;
        const uint32_t timeout = timeoutMs;
        if (timeout == 0) {
            handles.Unlock();
            FreeRequest(request);
            return PORT_E_TIMEOUT;
        }
        // The handle may have been closed while the request waited.
        handles.Lock();
        if (!FindHandle(handleId)) {
            handles.Unlock();
            FreeRequest(request);
            return PORT_E_FAILURE;
        }
        const uint32_t watched = request->handshakeMode | handshakeMask;
        // Without stateMutex, which a mode switch holds through its settle:
        // handleMutex is held here.
        if (mayWait && (static_cast<uint32_t>(channel.LineStatusUnlocked()) & watched) != 0) {
            handles.Unlock();
            // A Release cancels every queued write and leaves the lines
            // unknown: a write that waits for them must not hold it up.
            if (elapsed >= timeout || channel.ReleaseSince(releases)) {
                FreeRequest(request);
                return PORT_E_TIMEOUT;
            }
            // At least 1 ms, so that a short time-out does not spin; at
            // most the monitor's poll, as the lines are published no more
            // often; never past the deadline.
            const uint32_t pause = std::min({std::max<uint32_t>(timeout / 5, 1),
                                             LINE_POLL_INTERVAL_MS, timeout - elapsed});
            channel.WaitForRelease(pause);
            continue;
        }
        if (EnqueueRequest(request)) return PORT_SUCCESS;
        handles.Unlock();
        FreeRequest(request);
        return PORT_E_FAILURE;
    }
}

OutputRequest* SerialPortDriver::TakeMatching(int32_t userValue, uint32_t handleId) {
    // In one pass under queueMutex, so the port thread can take none of
    // them; reported after the lock is given back: a host that writes from
    // inside a report takes handleMutex, which must never wait behind
    // queueMutex.
    OutputRequest* takenHead = nullptr;
    OutputRequest* takenTail = nullptr;
    MutexLock lock(queueMutex);
    OutputRequest* request = queueHead;
    while (request) {
        OutputRequest* next = request->next;
        if (RequestMatches(request, userValue, handleId)) {
            DequeueRequest(request);
            // Off the queue, `next` links the private list.
            if (takenTail) {
                takenTail->next = request;
            } else {
                takenHead = request;
            }
            takenTail = request;
        }
        request = next;
    }
    return takenHead;
}

bool SerialPortDriver::ReportCancelledList(OutputRequest* taken) {
    const bool any = taken != nullptr;
    while (OutputRequest* request = taken) {
        taken = request->next;
        request->next = nullptr;
        channel.OnOutputComplete(OUTPUT_CANCELLED, request->flags, request->userValue, 0,
                                 request->handleId);
        FreeRequest(request);
    }
    return any;
}

int32_t SerialPortDriver::Clear(uint32_t kind, int32_t userValue, uint32_t handleId) {
    const traced::CallStart call(channel.trace);
    const int32_t result = ClearOutput(kind, userValue, handleId);
    if (call.Recorded(channel.trace)) {
        channel.trace.Add(trace::Op::Clear, call.at, {kind, userValue, handleId, result});
    }
    return result;
}

int32_t SerialPortDriver::ClearOutput(uint32_t kind, int32_t userValue, uint32_t handleId) {
    if (!connected) return PORT_E_CLOSED;
    int32_t result = PORT_E_NOTFOUND;
    if (kind == CLEAR_QUEUED || kind == CLEAR_OUTPUT) {
        if (ReportCancelledList(TakeMatching(userValue, handleId))) result = PORT_SUCCESS;
    }
    if (kind == CLEAR_CURRENT || kind == CLEAR_OUTPUT) {
        if (channel.CancelCurrent(userValue, handleId)) result = PORT_SUCCESS;
    }
    if (kind == CLEAR_INPUT) {
        result = channel.PurgeInput() ? PORT_SUCCESS : PORT_E_FAILURE;
    }
    return result;
}

}  // namespace tarnwick
