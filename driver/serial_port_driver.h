// The object a host holds: the handles of one COM port, their shared line
// settings, the output queue, properties, line-status reports, and the embedded channel.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "include/tarnwick.h"
#include "channel/channel_owner.h"
#include "channel/serial_channel.h"
#include "driver/device_config.h"
#include "driver/output_request.h"
#include "driver/port_handle.h"
#include "platform/platform.h"

namespace tarnwick {


// Whether the host's NUL-terminated text can be read up to its NUL, or up to
// `limit` bytes when it is longer; a bad pointer must give a result code,
// never a fault inside the library.
bool ReadableText(const char* text, size_t limit);
// Copies the host's text into copy (size bytes), cut to fit and always
// ended; false, with copy empty, when a byte of it cannot be read.
bool CopyReadableText(const char* text, char* copy, size_t size);

// STATUS_READY or STATUS_NOT_READY: the watched lines under status
// (line_status_reports.cpp).
uint32_t ReadinessOfLines(uint32_t status, uint32_t watched);

class SerialPortDriver : public PortDriver, public ChannelOwner {
public:
    SerialPortDriver();
#if defined(TARNWICK_EXPLICIT_DELETING_DESTRUCTOR)
    PortDriver* ScalarDeletingDestructor(unsigned flags) override;
    ~SerialPortDriver();
#else
    ~SerialPortDriver() override;
#endif
    SerialPortDriver(const SerialPortDriver&) = delete;
    SerialPortDriver& operator=(const SerialPortDriver&) = delete;

    // The host deletes the driver; its memory goes back to the library's allocator.
    static void* operator new(size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* block) noexcept;
    static void operator delete(void* block, const std::nothrow_t&) noexcept;

    int32_t OpenWithSettings(const PortSettings* settings, uint32_t* handleId) override;
    int32_t OpenDevice(const char* deviceName, uint32_t* handleId) override;
    int32_t Close(uint32_t handleId) override;
    int32_t Claim(uint32_t claimTimeoutMs) override;
    int32_t Release() override;
    int32_t Write(const void* data, uint32_t length, int32_t userValue, uint32_t flags,
                  uint32_t handleId) override;
    int32_t Clear(uint32_t kind, int32_t userValue, uint32_t handleId) override;
    int32_t GetProperty(uint32_t property, int32_t* value, uint32_t handleId) override;
    int32_t SetProperty(uint32_t property, int32_t value, uint32_t handleId) override;

    int32_t Connect(PortEventSink* hostSink);
    int32_t AttachHandle(PortHandle* handle, const PortSettings* settings);
    void DetachHandle(PortHandle* handle);
    int32_t ConfigureFromRegistry(PortHandle* handle, const char* deviceName);
    // What the channel needs of its owner (channel/channel_owner.h).
    void TakeRequest(OutputRequest* request) override { UnlinkRequest(request); }
    void FinishRequest(OutputRequest* request) override { FreeRequest(request); }
    OutputRequest* TakeQueued() override { return TakeMatching(-1, 0); }
    void ReportCancelled(OutputRequest* taken) override { ReportCancelledList(taken); }
    // Clear's two halves: the matching queued requests off the queue under
    // queueMutex, then each reported cancelled and freed with no lock held;
    // the second says whether there was any.
    OutputRequest* TakeMatching(int32_t userValue, uint32_t handleId);
    bool ReportCancelledList(OutputRequest* taken);

    // The line-status reports (line_status_reports.cpp).
    void ReportLineStatus(uint32_t newStatus, bool claimStart) override;
    // STATUS_READY or STATUS_NOT_READY: the handle's watched lines under status.
    uint32_t Readiness(const PortHandle& handle, uint32_t status) const;

    // Takes the record out of the handle list; nothing for a record not in
    // it. The caller holds handleMutex.
    void UnlinkHandle(PortHandle* handle);
    // The handle with this id, or null; the caller holds handleMutex.
    PortHandle* FindHandle(uint32_t id) const;
    // The line settings under handleMutex, for the port to open with.
    LineSettings SnapshotLineSettings() override;
    // The field trace of a claim, when the registry switches it on
    // (field_trace_session.cpp): started at the start of Claim, unless a
    // session runs. The session's number, whether this call started it, and
    // whether the driver has a handle, which a claim needs.
    uint32_t StartTrace(bool* started, bool* haveHandles);

    // The calls above without their trace records. OpenFromSettings leaves
    // in *copy the settings it took from the host, or zeros if it took none.
    int32_t OpenFromSettings(const PortSettings* settings, uint32_t* handleId, PortSettings* copy);
    int32_t OpenFromRegistry(const char* deviceName, uint32_t* handleId);
    int32_t CloseHandleId(uint32_t handleId);
    int32_t QueueWrite(const void* data, uint32_t length, int32_t userValue, uint32_t flags,
                       uint32_t handleId);
    int32_t ClearOutput(uint32_t kind, int32_t userValue, uint32_t handleId);
    int32_t ReadProperty(uint32_t property, int32_t* value, uint32_t handleId);
    int32_t ChangeProperty(uint32_t property, int32_t value, uint32_t handleId);
    // Why a Claim or a Release is refused before it reaches the channel,
    // PORT_SUCCESS if it is not.
    int32_t ClaimRefusal();
    int32_t ReleaseRefusal() const;

    // Fields, in the order of the design; the queue's come first, in ChannelOwner.
    LocalMutex handleMutex;
    PortHandle* handleHead = nullptr;
    uint32_t lastHandleId = 0;
    char portName[PORT_NAME_MAX + 1] = {};
    uint32_t outputBufferSize = 0;
    // Read by Write on any host thread while a first handle may adopt new settings.
    std::atomic<uint32_t> timeoutMs{0};
    uint32_t baudRate = 0;
    uint8_t byteSize = 0;
    uint8_t parity = 0;
    uint8_t stopBits = 0;
    std::atomic<uint32_t> handshakeMask{0};
    int32_t connected = 0;
    SerialChannel channel;
};

}  // namespace tarnwick
