// The plat:: serial calls on simulated ports: CreateFile on a COM name, the Comm calls, ReadFile, WriteFile.
//
// Each call finds the port of its handle, counts itself for the benchmarks
// and the fault arming, waits its turn on a synchronous handle, and hands
// the work to the device (serial_device.cpp). A call on a handle that is not
// a port, or whose port was closed, fails with ERROR_INVALID_HANDLE and
// counts among the calls on no port; one on a handle whose device was
// unplugged fails with its profile's error (removal.cpp).
#include <cstring>

#include "platform/sim/call_counter.h"
#include "platform/sim/serial_device.h"

namespace sim {
namespace detail {

namespace {

uint64_t& CallsOnNoPortLocked() {
    static uint64_t calls = 0;
    return calls;
}

}  // namespace

void ClosePortLocked(PortObj* port) {
    if (port->device && port->device->PortLocked() == port) port->device->CloseLocked();
    port->device = nullptr;
    // Calls waiting on a synchronous handle wake and find it closed.
    for (EventObj** e : {&port->idle, &port->done}) {
        if (!*e) continue;
        SetEventLocked(*e);
        ReleaseRefLocked(*e);
        *e = nullptr;
    }
}

void ResetCallsOnNoPortLocked() { CallsOnNoPortLocked() = 0; }

}  // namespace detail

using namespace detail;

uint64_t CallsOnNoPort() {
    Lock lock(KernelLock());
    return CallsOnNoPortLocked();
}

}  // namespace sim

// ---- plat:: serial calls -----------------------------------------------------------

namespace plat {

using namespace sim::detail;

namespace {

// The open port of a handle, or null with ERROR_INVALID_HANDLE.
PortObj* PortOfLocked(Handle port) {
    Object* o = LookupLocked(port);
    if (o && o->kind == Kind::Port && static_cast<PortObj*>(o)->removedError) {
        SetLastErrorCode(static_cast<PortObj*>(o)->removedError);
        return nullptr;
    }
    if (!o || o->kind != Kind::Port || !static_cast<PortObj*>(o)->device) {
        ++CallsOnNoPortLocked();
        SetLastErrorCode(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<PortObj*>(o);
}

// On a synchronous handle a call waits for the one in progress to end, as
// the I/O manager serialises the calls on such a file object. Made and
// destroyed with the kernel lock held.
class SyncCall {
public:
    explicit SyncCall(Lock& lock) : lock_(lock) {}
    SyncCall(const SyncCall&) = delete;
    SyncCall& operator=(const SyncCall&) = delete;
    // False when the port was closed while this call waited.
    bool EnterLocked(PortObj* port) {
        if (port->overlapped) return true;
        AddRefLocked(port);
        port_ = port;
        while (port->busy && port->idle) {
            Object* idle[1] = {port->idle};
            if (WaitObjectsLocked(lock_, 1, idle, INFINITE) == WAIT_FAILED) break;
        }
        if (!port->device || port->busy) {
            SetLastErrorCode(ERROR_INVALID_HANDLE);
            return false;
        }
        port->busy = true;
        owner_ = true;
        ResetEventLocked(port->idle);
        return true;
    }
    ~SyncCall() {
        if (!port_) return;
        if (owner_) {
            port_->busy = false;
            if (port_->idle) SetEventLocked(port_->idle);
        }
        ReleaseRefLocked(port_);
    }

private:
    Lock& lock_;
    PortObj* port_ = nullptr;
    bool owner_ = false;
};

// What a transfer call returns on a synchronous handle: only once the
// transfer has ended, with its outcome.
bool EndSynchronouslyLocked(Lock& lock, PortObj* port, bool completed, OVERLAPPED* ov, uint32_t* transferred) {
    if (port->overlapped || completed || GetLastError() != ERROR_IO_PENDING) return completed;
    while (ov->Internal == kStatusPending && port->done) {
        Object* done[1] = {port->done};
        if (WaitObjectsLocked(lock, 1, done, INFINITE) == WAIT_FAILED) return false;
        if (ov->Internal == kStatusPending) ResetEventLocked(port->done);
    }
    if (transferred) *transferred = static_cast<uint32_t>(ov->InternalHigh);
    if (ov->Internal == kStatusCancelled) {
        SetLastErrorCode(ERROR_OPERATION_ABORTED);
        return false;
    }
    SetLastErrorCode(ERROR_SUCCESS);
    return true;
}

EventObj* EventOfLocked(Handle h) {
    Object* o = LookupLocked(h);
    return o && o->kind == Kind::Event ? static_cast<EventObj*>(o) : nullptr;
}

#define SIM_SERIAL_CALL(op)                           \
    sim::SchedulingPoint();                           \
    Lock lock(KernelLock());                          \
    CountCallHereLocked(sim::CallOfSerial(op));       \
    PortObj* portObj = PortOfLocked(port);            \
    if (!portObj) return false;                       \
    SyncCall syncCall(lock);                          \
    if (!syncCall.EnterLocked(portObj)) return false; \
    DeviceImpl* device = portObj->device;             \
    uint32_t error = 0;                               \
    if (device->ShouldFailLocked(op, &error)) {       \
        SetLastErrorCode(error);                      \
        return false;                                 \
    }

}  // namespace

// The port is exclusive whatever the share mode asks: a second open is
// refused while the first is open.
Handle CreateFile(const char* path, uint32_t access, uint32_t shareMode, uint32_t creation,
                  uint32_t flags) {
    // A file on a disk is the file system's, and no serial fault arming counts it.
    if (path && IsDiskPath(path)) return CreateDiskFile(path, access, shareMode, creation, flags);
    sim::SchedulingPoint();
    uint32_t error = ERROR_GEN_FAILURE;
    if (sim::detail::ShouldFail(sim::Fault::CreateFile, &error)) {
        SetLastErrorCode(error ? error : ERROR_GEN_FAILURE);
        return nullptr;
    }
    Lock lock(KernelLock());
    CountCallHereLocked(sim::Call::CreateFile);
    static const char kPrefix[] = "\\\\.\\";
    if (!path || std::strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) {
        SetLastErrorCode(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    DeviceImpl* device = DeviceNamedLocked(path + sizeof kPrefix - 1);
    if (!device) {
        SetLastErrorCode(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (UnpluggedLocked(device)) {
        SetLastErrorCode(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (device->DeviceArmFiresLocked(sim::Fault::CreateFile, &error)) {
        SetLastErrorCode(error);
        return nullptr;
    }
    constexpr uint32_t kCreateNew = 1, kTruncateExisting = 5, kErrorFileExists = 80;
    if (creation < kCreateNew || creation > kTruncateExisting) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (creation == kCreateNew) {
        SetLastErrorCode(kErrorFileExists);
        return nullptr;
    }
    if (device->PortLocked()) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto* port = new PortObj;
    port->device = device;
    port->access = access & (GENERIC_READ | GENERIC_WRITE);
    port->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    if (!port->overlapped) {
        port->idle = new EventObj;
        port->done = new EventObj;
        AddRefLocked(port->idle);
        AddRefLocked(port->done);
        SetEventLocked(port->idle);
    }
    Handle handle = NewHandleLocked(port);
    device->OpenLocked(port);
    SetLastErrorCode(ERROR_SUCCESS);
    return handle;
}

bool GetCommState(Handle port, DCB* dcb) {
    SIM_SERIAL_CALL(sim::Fault::GetCommState)
    if (!dcb) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    return device->GetStateLocked(dcb);
}

bool SetCommState(Handle port, const DCB* dcb) {
    SIM_SERIAL_CALL(sim::Fault::SetCommState)
    if (!dcb) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    return device->SetStateLocked(*dcb);
}

bool SetupComm(Handle port, uint32_t inQueue, uint32_t outQueue) {
    SIM_SERIAL_CALL(sim::Fault::SetupComm)
    device->SetupLocked(inQueue, outQueue);
    return true;
}

bool SetCommTimeouts(Handle port, const COMMTIMEOUTS* timeouts) {
    SIM_SERIAL_CALL(sim::Fault::SetCommTimeouts)
    if (!timeouts) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    device->SetTimeoutsLocked(*timeouts);
    return true;
}

bool EscapeCommFunction(Handle port, uint32_t function) {
    SIM_SERIAL_CALL(sim::Fault::EscapeCommFunction)
    return device->EscapeLocked(function);
}

bool GetCommModemStatus(Handle port, uint32_t* modemStatus) {
    SIM_SERIAL_CALL(sim::Fault::GetCommModemStatus)
    if (!modemStatus) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    *modemStatus = device->ModemStatusLocked();
    return true;
}

bool ClearCommError(Handle port, uint32_t* errors, COMSTAT* status) {
    SIM_SERIAL_CALL(sim::Fault::ClearCommError)
    device->ClearErrorsLocked(errors, status);
    return true;
}

bool PurgeComm(Handle port, uint32_t flags) {
    SIM_SERIAL_CALL(sim::Fault::PurgeComm)
    device->PurgeLocked(flags);
    return true;
}

bool ReadFile(Handle port, void* buffer, uint32_t length, uint32_t* transferred, OVERLAPPED* overlapped) {
    SIM_SERIAL_CALL(sim::Fault::ReadFile)
    if (!(portObj->access & GENERIC_READ)) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return false;
    }
    if (!overlapped || (!buffer && length)) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    const bool completed = device->ReadLocked(static_cast<uint8_t*>(buffer), length, overlapped,
                                              EventOfLocked(overlapped->hEvent), portObj->done, transferred);
    return EndSynchronouslyLocked(lock, portObj, completed, overlapped, transferred);
}

bool WriteFile(Handle port, const void* buffer, uint32_t length, uint32_t* transferred,
               OVERLAPPED* overlapped) {
    bool written = false;
    if (WriteDiskFileIfFile(port, buffer, length, transferred, overlapped, &written)) return written;
    SIM_SERIAL_CALL(sim::Fault::WriteFile)
    if (!(portObj->access & GENERIC_WRITE)) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return false;
    }
    if (!overlapped || (!buffer && length)) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    const bool completed = device->WriteLocked(static_cast<const uint8_t*>(buffer), length, overlapped,
                                               EventOfLocked(overlapped->hEvent), portObj->done, transferred);
    return EndSynchronouslyLocked(lock, portObj, completed, overlapped, transferred);
}

bool GetOverlappedResult(Handle port, OVERLAPPED* overlapped, uint32_t* transferred, bool wait) {
    sim::SchedulingPoint();
    Lock lock(KernelLock());
    CountCallHereLocked(wait && overlapped && overlapped->Internal == kStatusPending
                            ? sim::Call::GetOverlappedResultWaited
                            : sim::Call::GetOverlappedResultDone);
    // The result lives in the OVERLAPPED and the wait is on its event, so a
    // transfer that closing the port ended stays readable; only the fault
    // arming needs the device.
    // An injected failure is reported as the transfer's own outcome would
    // be: after the wait, with the byte count stored.
    Object* object = LookupLocked(port);
    uint32_t injected = 0;
    if (object && object->kind == Kind::Port && static_cast<PortObj*>(object)->device) {
        uint32_t error = 0;
        if (static_cast<PortObj*>(object)->device->ShouldFailLocked(sim::Fault::GetOverlappedResult,
                                                                    &error)) {
            injected = error;
        }
    }
    if (!overlapped) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (overlapped->Internal == kStatusPending) {
        if (!wait) {
            SetLastErrorCode(kErrorIoIncomplete);
            return false;
        }
        EventObj* event = EventOfLocked(overlapped->hEvent);
        if (!event) {
            SetLastErrorCode(ERROR_INVALID_HANDLE);
            return false;
        }
        // One wait, as Win32 makes it: an event that somebody else set ends it
        // with the transfer still running, which then reads as a success with
        // the count so far (none).
        Object* objects[1] = {event};
        if (WaitObjectsLocked(lock, 1, objects, INFINITE) == WAIT_FAILED) return false;
    }
    if (transferred) *transferred = static_cast<uint32_t>(overlapped->InternalHigh);
    if (injected) {
        SetLastErrorCode(injected);
        return false;
    }
    if (overlapped->Internal == kStatusCancelled) {
        SetLastErrorCode(ERROR_OPERATION_ABORTED);
        return false;
    }
    return true;
}

}  // namespace plat
