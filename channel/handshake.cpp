// Handshake modes: the switch between them, DTR and RTS, and which queued request may go.
#include "common/locks.h"
#include "channel/serial_channel.h"
#include "channel/channel_owner.h"
#include "channel/traced_calls.h"

namespace tarnwick {

namespace {

constexpr uint32_t MODE_SETTLE_MS = 100;

}  // namespace

SwitchResult SerialChannel::SwitchHandshakeMode(int32_t mode, uint32_t handleId, bool force) {
    const bool tracing = trace.On();
    const uint64_t start = tracing ? trace.Now() : 0;
    int32_t from = HANDSHAKE_UNKNOWN;
    const SwitchResult result = ApplySwitch(mode, handleId, force, &from);
    if (tracing) {
        trace.Add(trace::Op::Switch, start,
                  {mode, from, handleId, force, static_cast<int32_t>(result)});
    }
    return result;
}

SwitchResult SerialChannel::ApplySwitch(int32_t mode, uint32_t handleId, bool force,
                                        int32_t* from) {
    if (!bound) return SwitchResult::Refused;  // no driver, so no queue lock to take
    // stateMutex is held to the end, through the settle: it keeps switches
    // from overlapping and the port from being closed under this one.
    MutexLock state(stateMutex);
    *from = handshakeMode;
    MutexLock queue(driver->queueMutex);
    // Also after the teardown's first step while still claimed: the port
    // that a late switch of Release would act on is gone or going.
    if (!claimed || !PortConfigured()) return SwitchResult::Refused;
    if (mode < HANDSHAKE_NONE || mode > HANDSHAKE_DSR) return SwitchResult::Refused;
    // A stopping transmission ends only in no flow control, where Release
    // puts the port: no flow control may be put back before the port closes.
    if (mode != HANDSHAKE_NONE && StopRequested()) return SwitchResult::Refused;
    if (handleId != 0 && currentRequest && currentRequest->handleId != handleId) {
        return SwitchResult::Refused;
    }
    // Only the look at the request under way needs the queue; a caller that
    // holds queueMutex (the selection) keeps it, anyone else's writes and
    // clears need not wait for the settle below.
    queue.Unlock();
    if (!force && mode != HANDSHAKE_NONE && (mode & lineStatus) != 0) return SwitchResult::Refused;
    if (mode == handshakeMode) return SwitchResult::Done;

    const int32_t remembered = lineControl;
    // The port first: the lines are dropped only once the receiver's read in
    // progress has ended, so that the wait for it does not lengthen the drop.
    PortUse use(*this);
    MutexLock port(portMutex);
    // The lines follow the host's setting around the switch, which stays
    // what the host set: a raise the port refuses here is made again by the
    // next switch.
    DriveLines(0);
    // Both settings go with the lines at DISABLE, as they are meant to be
    // until the restore below; with ENABLE, a driver that re-applies the
    // field at every SetCommState would raise them through the settle.
    const plat::DCB base = WithLinesDisabled(dcb[HANDSHAKE_NONE]);
    const plat::DCB target = WithLinesDisabled(dcb[mode]);
    // A port that refused the base settings has not had the settle a flow
    // control needs, so the switch fails there without waiting: a gone port
    // refuses every call, and each handshake request taken from its queue
    // would otherwise wait out the pause before its refused write.
    bool applied = mode == HANDSHAKE_NONE || traced::SetCommState(trace, portHandle, &base);
    if (applied && mode != HANDSHAKE_NONE) plat::Sleep(MODE_SETTLE_MS);
    // Settings the system refused leave the port in a mode nobody knows:
    // not the one asked for, so that the next switch, to any mode, acts.
    applied = applied && traced::SetCommState(trace, portHandle, &target);
    handshakeMode = applied ? mode : HANDSHAKE_UNKNOWN;
    ++switchesMade;
    DriveLines(remembered);
    return applied ? SwitchResult::Done : SwitchResult::Failed;
}

bool SerialChannel::DriveLines(int32_t value) {
    plat::Handle port = portHandle;
    const bool dtr = traced::EscapeCommFunction(trace, port, value ? plat::SETDTR : plat::CLRDTR);
    const bool rts = traced::EscapeCommFunction(trace, port, value ? plat::SETRTS : plat::CLRRTS);
    return dtr && rts;
}

int32_t SerialChannel::SetLineControl(int32_t value) {
    MutexLock state(stateMutex);
    if (!claimed || !bound || !PortConfigured()) return PORT_E_ILLEGAL;
    if (value != 0 && value != 1) return PORT_E_ILLEGAL;
    // A line the port did not change: the value asked for is not what the
    // lines show, and -1 would mean no port open.
    if (!DriveLines(value)) return PORT_E_FAILURE;
    lineControl = value;
    return PORT_SUCCESS;
}

int32_t SerialChannel::FindUsableRequest() {
    uint32_t status = 0;
    uint32_t portMode = 0;
    {
        MutexLock state(stateMutex);
        status = static_cast<uint32_t>(lineStatus);
        // An unknown mode holds every line: then only a request without a
        // mode, or any while both lines are on, counts as usable.
        portMode = static_cast<uint32_t>(handshakeMode);
    }
    MutexLock queue(driver->queueMutex);
    for (const OutputRequest* request = driver->queueHead; request; request = request->next) {
        if (request->handshakeMode == HANDSHAKE_NONE ||
            (status & (portMode | request->handshakeMode)) == 0) {
            return static_cast<int32_t>(request->handshakeMode);
        }
    }
    return -1;
}

}  // namespace tarnwick
