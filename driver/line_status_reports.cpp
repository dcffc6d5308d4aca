// The line-status reports: where OnLineStatus fans out to each handle whose readiness changed.
#include "common/locks.h"
#include "driver/serial_port_driver.h"

namespace tarnwick {

uint32_t ReadinessOfLines(uint32_t status, uint32_t watched) {
    return (status & watched) != 0 ? STATUS_NOT_READY : STATUS_READY;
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
