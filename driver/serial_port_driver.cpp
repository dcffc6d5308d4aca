// The driver's life and its handle list: connect, open with settings, close, claim, release, and the line settings the handles share.
#include "driver/serial_port_driver.h"

#include <cstdio>
#include <cstring>

#include "channel/traced_calls.h"
#include "common/locks.h"

namespace tarnwick {

SerialPortDriver::SerialPortDriver() {
    // The channel, a member, is already built. A creation that fails leaves a
    // null handle, which Connect refuses.
    // Auto-reset: the port thread's wait for it is its only reset, and the
    // thread looks at the queue after every transmission (serial_channel.cpp).
    queueEvent = plat::CreateAutoResetEvent();
    queueMutex.SetRank(RANK_QUEUE, "queueMutex");
    handleMutex.SetRank(RANK_HANDLE, "handleMutex");
}

SerialPortDriver::~SerialPortDriver() {
    // Stops a claimed port: queued requests are reported cancelled. The
    // channel's own Release, not the host's: the refusal on a library thread
    // is for a Release made in a report, and a driver deleted from another
    // driver's report must still be released before its queue is freed.
    channel.Release();
    // An unclaimed port's queue goes without reports.
    while (OutputRequest* request = queueHead) {
        DequeueRequest(request);
        FreeRequest(request);
    }
    while (PortHandle* handle = handleHead) {
        DetachHandle(handle);
        plat::Delete(handle);
    }
    if (queueEvent) plat::CloseHandle(queueEvent);
    channel.trace.Stop(FieldTrace::kAnySession);
    // The channel member is destroyed next; it drops the sink first.
}

#if defined(TARNWICK_EXPLICIT_DELETING_DESTRUCTOR)
PortDriver* SerialPortDriver::ScalarDeletingDestructor(unsigned flags) {
    this->SerialPortDriver::~SerialPortDriver();  // this class's own, not a virtual call
    if (flags & 1) operator delete(this);
    return this;
}
#endif

void* SerialPortDriver::operator new(size_t size, const std::nothrow_t&) noexcept {
    return plat::Allocate(size);
}

void SerialPortDriver::operator delete(void* block) noexcept { plat::Free(block); }

void SerialPortDriver::operator delete(void* block, const std::nothrow_t&) noexcept {
    plat::Free(block);
}

int32_t SerialPortDriver::Connect(PortEventSink* hostSink) {
    if (!hostSink || connected) return PORT_E_ILLEGAL;
    if (!channel.Bind(this, hostSink)) return PORT_E_FAILURE;
    if (!queueEvent || !queueMutex.Ready() || !handleMutex.Ready()) return PORT_E_FAILURE;
    connected = 1;
    return PORT_SUCCESS;
}

namespace {

// Reads the host's text once, up to its NUL or `limit` bytes, and stores
// every byte read (the NUL too) in `copy` when one is given, which has room
// for `limit` bytes. Each byte is probed, where a probe is due, just before
// it is read: a host that changes the text meanwhile can never lead to a
// byte that was not probed. False when a byte cannot be read.
bool ScanText(const char* text, size_t limit, char* copy) {
    if (!text) return false;
    // Readability changes only at page boundaries, and pages are multiples
    // of 4 KiB: one probe per 4 KiB block is enough.
    constexpr uintptr_t PROBE_BLOCK = 4096;
    for (size_t i = 0; i < limit; ++i) {
        const char* at = text + i;
        if ((i == 0 || reinterpret_cast<uintptr_t>(at) % PROBE_BLOCK == 0) &&
            plat::IsBadReadPtr(at, 1)) {
            return false;
        }
        const char byte = *at;
        if (copy) copy[i] = byte;
        if (byte == '\0') return true;
    }
    return true;
}

}  // namespace

bool ReadableText(const char* text, size_t limit) { return ScanText(text, limit, nullptr); }

bool CopyReadableText(const char* text, char* copy, size_t size) {
    if (size == 0) return false;
    const bool read = ScanText(text, size - 1, copy);
    copy[read ? size - 1 : 0] = '\0';
    return read;
}

int32_t SerialPortDriver::OpenWithSettings(const PortSettings* settings, uint32_t* handleId) {
    const traced::CallStart call(channel.trace);
    PortSettings copy = {};
    const int32_t result = OpenFromSettings(settings, handleId, &copy);
    if (call.Recorded(channel.trace)) {
        char name[PORT_NAME_MAX + 1] = {};
        if (copy.portName) CopyReadableText(copy.portName, name, sizeof(name));
        channel.trace.Add(trace::Op::OpenWithSettings, call.at,
                          {copy.baudRate, copy.byteSize, copy.parity, copy.stopBits,
                           copy.timeoutMs, copy.outputBufferSize, copy.handshakeMode,
                           result == PORT_SUCCESS ? *handleId : 0, result},
                          nullptr, 0, name);
    }
    return result;
}

int32_t SerialPortDriver::OpenFromSettings(const PortSettings* settings, uint32_t* handleId,
                                           PortSettings* copied) {
    if (!connected) return PORT_E_CLOSED;
    if (!handleId || !settings) return PORT_E_ILLEGAL;
    // The size field first: a record of another size may be shorter.
    if (plat::IsBadReadPtr(settings, sizeof(settings->size)) ||
        settings->size != sizeof(PortSettings) ||
        plat::IsBadReadPtr(settings, sizeof(PortSettings))) {
        return PORT_E_ILLEGAL;
    }
    // Another thread of the host may change its record while the open runs:
    // each field is read once, from this copy, so what is checked is what is
    // kept.
    PortSettings copy;
    std::memcpy(&copy, settings, sizeof(copy));
    *copied = copy;
    PortHandle* handle = plat::New<PortHandle>();
    if (!handle) return PORT_E_FAILURE;
    const int32_t result = AttachHandle(handle, &copy);
    if (result == PORT_SUCCESS) {
        *handleId = handle->id;
        return PORT_SUCCESS;
    }
    *handleId = 0;
    plat::Delete(handle);
    return result;
}

namespace {

// The name is read once, into the copy made here, and then checked and used
// from it, so a host that changes its string meanwhile cannot make it longer
// than was checked.
bool CopyValidPortName(const char* name, char (&copy)[PORT_NAME_MAX + 1]) {
    return ScanText(name, sizeof(copy), copy) && IsPortName(copy);
}

}  // namespace

int32_t SerialPortDriver::AttachHandle(PortHandle* handle, const PortSettings* settings) {
    char name[PORT_NAME_MAX + 1] = {};
    if (!CopyValidPortName(settings->portName, name) || settings->handshakeMode > HANDSHAKE_DSR) {
        return PORT_E_ILLEGAL;
    }
    MutexLock lock(handleMutex);
    if (!handleHead) {
        std::memcpy(portName, name, sizeof(portName));
        timeoutMs = settings->timeoutMs;
        outputBufferSize = settings->outputBufferSize;
        baudRate = settings->baudRate;
        byteSize = settings->byteSize;
        parity = settings->parity;
        stopBits = settings->stopBits;
    } else if (std::strcmp(portName, name) != 0 ||
               timeoutMs != settings->timeoutMs ||
               outputBufferSize != settings->outputBufferSize ||
               baudRate != settings->baudRate || byteSize != settings->byteSize ||
               parity != settings->parity || stopBits != settings->stopBits) {
        return PORT_E_ILLEGAL;
    }
    if (lastHandleId == 0xFFFFFFFFu) return PORT_E_FAILURE;  // ids do not wrap
    handle->id = ++lastHandleId;
    handle->handshakeMode = settings->handshakeMode;
    // Opened while the lines are known, a handle starts from them without a
    // report, as every handle starts from the first reading of a claim. Read
    // under handleMutex: a change stored after this reading is reported to
    // the handle by the walk that follows, which waits for the lock. Read
    // without stateMutex, which a mode switch holds through its settle: the
    // monitor stores the lines before its walk all the same.
    const int32_t lines = channel.LineStatusUnlocked();
    handle->readiness =
        lines < 0 ? READINESS_UNKNOWN : Readiness(*handle, static_cast<uint32_t>(lines));
    handle->driver = this;
    handle->prev = nullptr;
    handle->next = handleHead;
    if (handleHead) handleHead->prev = handle;
    handleHead = handle;
    return PORT_SUCCESS;
}

void SerialPortDriver::UnlinkHandle(PortHandle* handle) {
    if (handleHead == handle) handleHead = handle->next;
    if (handle->next) handle->next->prev = handle->prev;
    if (handle->prev) handle->prev->next = handle->next;
    handle->prev = nullptr;
    handle->next = nullptr;
}

void SerialPortDriver::DetachHandle(PortHandle* handle) {
    if (!handle->driver) return;
    // Unlinked before its output is cancelled: a host that re-sends from
    // inside a cancellation report then finds the handle closed, instead of
    // queuing a request that would outlive it.
    {
        MutexLock lock(handleMutex);
        UnlinkHandle(handle);
    }
    // Through the interface, as a host would: drops this handle's queued output.
    static_cast<PortDriver*>(this)->Clear(CLEAR_QUEUED, -1, handle->id);
    handle->driver = nullptr;
}

int32_t SerialPortDriver::Close(uint32_t handleId) {
    const traced::CallStart call(channel.trace);
    const int32_t result = CloseHandleId(handleId);
    if (call.Recorded(channel.trace)) {
        channel.trace.Add(trace::Op::Close, call.at, {handleId, result});
    }
    return result;
}

int32_t SerialPortDriver::CloseHandleId(uint32_t handleId) {
    if (!connected) return PORT_E_CLOSED;
    if (handleId == 0) return PORT_E_ILLEGAL;
    PortHandle* handle = nullptr;
    {
        // Unlinked in the same hold as the search, so that no other Close
        // finds it too. Its output is cancelled after the lock is given
        // back: a host may claim, or write under a handshake, from inside a
        // cancellation report, and the port thread and the line monitor
        // need the handle list meanwhile.
        MutexLock lock(handleMutex);
        handle = FindHandle(handleId);
        if (!handle) return PORT_E_CLOSED;
        UnlinkHandle(handle);
    }
    DetachHandle(handle);
    plat::Delete(handle);
    return PORT_SUCCESS;
}

// The channel records the Claims and Releases it gets, since a session
// begins inside a Claim and ends inside a Release; the refusals made here
// are recorded here.
int32_t SerialPortDriver::Claim(uint32_t claimTimeoutMs) {
    int32_t result = ClaimRefusal();
    bool traceStarted = false;
    bool haveHandles = false;
    const uint32_t traceSession =
        result == PORT_SUCCESS ? StartTrace(&traceStarted, &haveHandles) : 0;
    if (result == PORT_SUCCESS && !haveHandles) result = PORT_E_CLOSED;
    // The channel's claim may wait long; no driver lock is held for it.
    if (result == PORT_SUCCESS) {
        result = channel.Claim(claimTimeoutMs);
    } else if (channel.trace.On()) {
        channel.trace.Add(trace::Op::Claim, channel.trace.Now(), {claimTimeoutMs, result});
    }
    // A claim that failed ends the trace it began; one that a claim before
    // began goes on.
    if (traceStarted && result != PORT_SUCCESS) channel.trace.Stop(traceSession);
    return result;
}

int32_t SerialPortDriver::Release() {
    const int32_t refused = ReleaseRefusal();
    if (refused != PORT_SUCCESS) {
        if (channel.trace.On()) channel.trace.Add(trace::Op::Release, channel.trace.Now(), {refused});
        return refused;
    }
    // The session this Release finds: one that a Claim begins meanwhile is that Claim's.
    const uint32_t traceSession = channel.trace.Session();
    const int32_t result = channel.Release();
    if (result == PORT_SUCCESS) channel.trace.Stop(traceSession);
    return result;
}

int32_t SerialPortDriver::ClaimRefusal() {
    if (!connected) return PORT_E_CLOSED;
    // From inside a report of the library's threads a Claim could wait for a
    // port that the reporting driver holds, and a Release for the very thread
    // that calls it: both are refused there, changing nothing.
    return SerialChannel::OnLibraryThread() ? PORT_E_ILLEGAL : PORT_SUCCESS;
}

int32_t SerialPortDriver::ReleaseRefusal() const {
    if (!connected) return PORT_E_CLOSED;
    return SerialChannel::OnLibraryThread() ? PORT_E_ILLEGAL : PORT_SUCCESS;
}

PortHandle* SerialPortDriver::FindHandle(uint32_t id) const {
    for (PortHandle* handle = handleHead; handle; handle = handle->next) {
        if (handle->id == id) return handle;
    }
    return nullptr;
}

LineSettings SerialPortDriver::SnapshotLineSettings() {
    LineSettings settings = {};
    MutexLock lock(handleMutex);
    std::memcpy(settings.portName, portName, sizeof(portName));
    settings.baudRate = baudRate;
    settings.byteSize = byteSize;
    settings.parity = parity;
    settings.stopBits = stopBits;
    settings.outputBufferSize = outputBufferSize;
    settings.timeoutMs = timeoutMs;
    return settings;
}

}  // namespace tarnwick
