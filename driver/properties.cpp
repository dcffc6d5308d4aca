// Numbered properties and the per-handle line-status reports.
#include "common/locks.h"
#include "driver/serial_port_driver.h"

namespace tarnwick {

namespace {

uint32_t ReadinessOfLines(uint32_t status, uint32_t watched) {
    return (status & watched) != 0 ? STATUS_NOT_READY : STATUS_READY;
}

}  // namespace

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
            // Lines of no open port (-1) make no readiness, not even for a
            // handle that watches none: also while a claim opens the port.
            const int32_t status = found && channel.IsClaimed() ? channel.GetLineStatus() : -1;
            *value = status < 0 ? -1
                                : static_cast<int32_t>(
                                      ReadinessOfLines(static_cast<uint32_t>(status), watched));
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
            return channel.SetLineControl(value);
        default:
            return PORT_E_BADPROPERTY;
    }
}

uint32_t SerialPortDriver::Readiness(const PortHandle& handle, uint32_t status) const {
    return ReadinessOfLines(status, handle.handshakeMode | handshakeMask);
}

void SerialPortDriver::ReportLineStatus(uint32_t newStatus, bool claimStart) {
    MutexLock lock(handleMutex);
    PortHandle* handle = handleHead;
    while (handle) {
        // The mask is read for each visit: a device opened from inside a
        // report adds its lines at once.
        const uint32_t now = Readiness(*handle, newStatus);
        if (handle->readiness == READINESS_UNKNOWN || (claimStart && !handle->told)) {
            handle->readiness = now;
        } else if (!claimStart && handle->readiness != now) {
            handle->readiness = now;
            handle->told = true;
            // The host may open, close, write or use properties from inside
            // the report, so no lock is held for it. The walk then starts
            // again from the head: a handle already told is in step and is
            // passed over, while one the walk had passed whose watched lines
            // grew meanwhile, and the handles after one that was closed, are
            // still told.
            const uint32_t id = handle->id;
            lock.Unlock();
            channel.OnLineStatus(now, id);
            lock.Lock();
            handle = handleHead;
            continue;
        }
        handle = handle->next;
    }
}

}  // namespace tarnwick
