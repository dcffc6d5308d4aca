// Numbered properties and the per-handle line-status reports.
#include "channel/locks.h"
#include "driver/serial_port_driver.h"

namespace tarnwick {

int32_t SerialPortDriver::GetProperty(uint32_t property, int32_t* value, uint32_t handleId) {
    if (!connected) return PORT_E_CLOSED;
    if (!value) return PORT_E_ILLEGAL;
    *value = 0;
    switch (property) {
        case PROP_QUEUED_BYTES: {
            MutexLock lock(queueMutex);
            *value = static_cast<int32_t>(queuedBytes);
            break;
        }
        case PROP_LINE_STATUS: {
            bool found = false;
            uint32_t watched = 0;
            {
                MutexLock lock(handleMutex);
                if (const PortHandle* handle = FindHandle(handleId)) {
                    found = true;
                    watched = handle->handshakeMode | handshakeMask;
                }
            }
            if (!found || !channel.IsClaimed()) {
                *value = -1;
            } else {
                const uint32_t status = static_cast<uint32_t>(channel.GetLineStatus());
                *value = (status & watched) ? STATUS_NOT_READY : STATUS_READY;
            }
            break;
        }
        case PROP_CONST_3:
        case PROP_CONST_7:
            *value = 1;
            break;
        case PROP_HANDSHAKE:
            *value = channel.GetHandshakeMode();
            break;
        case PROP_LINE_CONTROL:
            *value = channel.GetLineControl();
            break;
        default:
            return PORT_E_BADPROPERTY;
    }
    return PORT_SUCCESS;
}

int32_t SerialPortDriver::SetProperty(uint32_t property, int32_t value, uint32_t handleId) {
    if (!connected) return PORT_E_CLOSED;
    switch (property) {
        case PROP_QUEUED_BYTES:
        case PROP_LINE_STATUS:
        case PROP_CONST_3:
        case PROP_CONST_7:
            return PORT_E_READONLY;
        case PROP_HANDSHAKE: {
            const SwitchResult switched = channel.SwitchHandshakeMode(value, handleId, false);
            if (switched == SwitchResult::Done) return PORT_SUCCESS;
            // A refusal changed nothing; a failure of the system left the
            // port's mode unknown.
            return switched == SwitchResult::Failed ? PORT_E_FAILURE : PORT_E_ILLEGAL;
        }
        case PROP_LINE_CONTROL:
            return channel.SetLineControl(value) ? PORT_SUCCESS : PORT_E_ILLEGAL;
        default:
            return PORT_E_BADPROPERTY;
    }
}

void SerialPortDriver::ReportLineStatus(uint32_t newStatus) {
    MutexLock lock(handleMutex);
    PortHandle* handle = handleHead;
    while (handle) {
        // The mask is read for each handle: a device opened from inside a
        // report adds its lines for the rest of the walk too.
        const uint32_t watched = handle->handshakeMode | handshakeMask;
        uint32_t status = 0;
        bool report = false;
        if (BecameBlocked(newStatus, lineStatus, watched)) {
            status = STATUS_NOT_READY;
            report = true;
        } else if (BecameBlocked(lineStatus, newStatus, watched)) {
            status = STATUS_READY;
            report = true;
        }
        if (report) {
            // The host may open, close, write or use properties from inside
            // the report, so no lock is held for it; afterwards the handle is
            // looked up again by its id, as its record may have been freed.
            const uint32_t id = handle->id;
            lock.Unlock();
            channel.OnLineStatus(status, id);
            lock.Lock();
            handle = FindHandle(id);
            if (!handle) break;
        }
        handle = handle->next;
    }
    lineStatus = newStatus;
}

}  // namespace tarnwick
