// Handshake modes, DTR/RTS, and the stall recovery of a transmission.
#include "common/locks.h"
#include "channel/serial_channel.h"
#include "channel/channel_owner.h"

namespace tarnwick {

namespace {

constexpr uint32_t MODE_SETTLE_MS = 100;
constexpr uint32_t KICK_PAUSE_MS = 50;
constexpr uint32_t KICK_STEP_MS = 5;

}  // namespace

SwitchResult SerialChannel::SwitchHandshakeMode(int32_t mode, uint32_t handleId, bool force) {
    if (!bound) return SwitchResult::Refused;  // no driver, so no queue lock to take
    // stateMutex is held to the end, through the settle: it keeps switches
    // from overlapping and the port from being closed under this one.
    MutexLock state(stateMutex);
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
    MutexLock port(portMutex);
    // The lines follow the host's setting around the switch, which stays
    // what the host set: a raise the port refuses here is made again by the
    // next switch.
    DriveLines(0);
    if (mode != HANDSHAKE_NONE) {
        plat::SetCommState(portHandle, &dcb[HANDSHAKE_NONE]);
        plat::Sleep(MODE_SETTLE_MS);
    }
    // Settings the system refused leave the port in a mode nobody knows:
    // not the one asked for, so that the next switch, to any mode, acts.
    const bool applied = plat::SetCommState(portHandle, &dcb[mode]);
    handshakeMode = applied ? mode : HANDSHAKE_UNKNOWN;
    ++switchesMade;
    DriveLines(remembered);
    return applied ? SwitchResult::Done : SwitchResult::Failed;
}

bool SerialChannel::DriveLines(int32_t value) {
    plat::Handle port = portHandle;
    const bool dtr = plat::EscapeCommFunction(port, value ? plat::SETDTR : plat::CLRDTR);
    const bool rts = plat::EscapeCommFunction(port, value ? plat::SETRTS : plat::CLRRTS);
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

void SerialChannel::Report(uint32_t result, const OutputRequest* request, uint32_t bytesSent) {
    OnOutputComplete(result, request->flags, request->userValue, bytesSent, request->handleId);
}

void SerialChannel::Kick(uint32_t requestMode) {
    // A stopping port stays as Release left it, so its transmission can end
    // without delay; the switch itself refuses a mode once the stop has come.
    if (StopRequested()) return;
    uint32_t switchesBefore = 0;
    {
        MutexLock state(stateMutex);
        switchesBefore = switchesMade;
    }
    {
        // Only portMutex across the pause, so that no read is issued
        // meanwhile; no lock of the state or the queue is held across it.
        MutexLock port(portMutex);
        // Nothing to re-apply; only the wait for an outstanding read remains.
        if (requestMode == HANDSHAKE_NONE) return;
        plat::Sleep(KICK_PAUSE_MS);
        if (ReadLineStatus() == 0) return;
    }
    // stateMutex (which comes before portMutex, so only now) from the look
    // at the count through both switches: a switch someone made during the
    // pause stands, and none can come between the two.
    MutexLock state(stateMutex);
    if (switchesMade != switchesBefore) return;
    SwitchHandshakeMode(HANDSHAKE_NONE, 0, false);
    plat::Sleep(KICK_STEP_MS);
    SwitchHandshakeMode(static_cast<int32_t>(requestMode), 0, true);
    state.Unlock();
    plat::Sleep(KICK_STEP_MS);
}

void SerialChannel::CheckProgress(uint32_t position, int32_t& stallState) {
    const uint32_t now = plat::GetTickCount();
    if (stallState == STALL_START) {
        progressMark = 0;
        progressDeadline = now + writeTimeoutMs;
        return;
    }
    if (position > progressMark) {
        progressMark = position;
        progressDeadline = now + writeTimeoutMs;
        return;
    }
    const OutputRequest* request = currentRequest;
    if (SinceProgress(now) < writeTimeoutMs) {
        Kick(request->handshakeMode);
        return;
    }
    if (request->handshakeMode == HANDSHAKE_NONE || GetHandshakeMode() == HANDSHAKE_NONE ||
        stallState == STALL_BLOCKED_REPORTED) {
        // No flow control lets the output go on. When the switch to it
        // fails, a blocked request tries again at its next check; any other
        // is reported below like a request that cannot go.
        if (SwitchHandshakeMode(HANDSHAKE_NONE, 0, false) == SwitchResult::Done ||
            stallState == STALL_BLOCKED_REPORTED) {
            return;
        }
    }
    const int32_t usable = FindUsableRequest();
    const bool stopping = StopRequested();
    if (usable == -1) {
        if (stallState == STALL_NONE && !stopping) {
            Report(OUTPUT_TIMEOUT, request, position);
            stallState = STALL_TIMEOUT_REPORTED;
        }
        return;
    }
    if (!stopping) Report(OUTPUT_BLOCKED, request, position);
    stallState = STALL_BLOCKED_REPORTED;
    // A stopping port is not put back under a flow control that could hold it.
    if (!stopping || usable == HANDSHAKE_NONE) SwitchHandshakeMode(usable, 0, false);
}

}  // namespace tarnwick
