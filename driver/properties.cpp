// The numbered properties a host gets and sets, each handle's line readiness among them.
#include "common/locks.h"
#include "channel/traced_calls.h"
#include "driver/serial_port_driver.h"

namespace tarnwick {

int32_t SerialPortDriver::GetProperty(uint32_t property, int32_t* value, uint32_t handleId) {
    const traced::CallStart call(channel.trace);
    const int32_t result = ReadProperty(property, value, handleId);
    if (call.Recorded(channel.trace)) {
        channel.trace.Add(trace::Op::GetProperty, call.at,
                          {property, handleId, result == PORT_SUCCESS ? *value : 0, result});
    }
    return result;
}

int32_t SerialPortDriver::ReadProperty(uint32_t property, int32_t* value, uint32_t handleId) {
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
            // A handle that watches no line is ready whenever the port is
            // claimed. For one that watches a line, the lines of no open
            // port (-1) make no readiness, also while a claim opens the port.
            const bool claimed = found && channel.IsClaimed();
            const int32_t status = claimed && watched != 0 ? channel.GetLineStatus() : 0;
            *value = !claimed || status < 0 ? -1
                                            : static_cast<int32_t>(ReadinessOfLines(
                                                  static_cast<uint32_t>(status), watched));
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
    const traced::CallStart call(channel.trace);
    const int32_t result = ChangeProperty(property, value, handleId);
    if (call.Recorded(channel.trace)) {
        channel.trace.Add(trace::Op::SetProperty, call.at, {property, value, handleId, result});
    }
    return result;
}

int32_t SerialPortDriver::ChangeProperty(uint32_t property, int32_t value, uint32_t handleId) {
    if (!connected) return PORT_E_CLOSED;
    switch (property) {
        case PROP_QUEUED_BYTES:
        case PROP_LINE_STATUS:
        case PROP_CONST_3:
        case PROP_CONST_7:
            return PORT_E_READONLY;
        case PROP_HANDSHAKE: {
            const SwitchResult switched =
                channel.SwitchHandshakeMode(value, handleId, /*force=*/false);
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

}  // namespace tarnwick
