// Stall recovery: the progress check after each chunk, the stall kick, and the stall reports.
#include "common/locks.h"
#include "channel/serial_channel.h"
#include "channel/channel_owner.h"

namespace tarnwick {

namespace {

constexpr uint32_t KICK_PAUSE_MS = 50;
constexpr uint32_t KICK_STEP_MS = 5;

}  // namespace

void SerialChannel::StartProgressTracking(uint32_t position) {
    progressMark = position;
    progressDeadline = plat::GetTickCount() + writeTimeoutMs;
    stallState = STALL_NONE;
}

void SerialChannel::CheckProgress(uint32_t position) {
    const uint32_t now = plat::GetTickCount();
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
        if (SwitchHandshakeMode(HANDSHAKE_NONE, 0, /*force=*/false) == SwitchResult::Done ||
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
    if (!stopping || usable == HANDSHAKE_NONE) SwitchHandshakeMode(usable, 0, /*force=*/false);
}

void SerialChannel::Kick(uint32_t requestMode) {
    // A stopping port stays as Release left it, so its transmission can end
    // without delay; the switch itself refuses a mode once the stop has come.
    if (StopRequested()) return;
    // Recorded once over: lines is the reading after the pause (-1 when
    // none was made), and the switches it made have records of their own.
    const bool tracing = trace.On();
    const uint64_t start = tracing ? trace.Now() : 0;
    int64_t lines = -1;
    KickPort(requestMode, &lines);
    if (tracing) trace.Add(trace::Op::Kick, start, {requestMode, lines});
}

void SerialChannel::KickPort(uint32_t requestMode, int64_t* lines) {
    uint32_t switchesBefore = 0;
    {
        MutexLock state(stateMutex);
        switchesBefore = switchesMade;
    }
    // From the pause through both switches no read is issued, yet no lock of
    // the state or the queue is held across the pause: only portMutex.
    PortUse use(*this);
    {
        MutexLock port(portMutex);
        // Nothing to re-apply; only the wait for an outstanding read remains.
        if (requestMode == HANDSHAKE_NONE) return;
        plat::Sleep(KICK_PAUSE_MS);
        *lines = ReadLineStatus();
        if (*lines == 0) return;
    }
    // stateMutex (which comes before portMutex, so only now) from the look
    // at the count through both switches: a switch someone made during the
    // pause stands, and none can come between the two.
    MutexLock state(stateMutex);
    if (switchesMade != switchesBefore) return;
    SwitchHandshakeMode(HANDSHAKE_NONE, 0, /*force=*/false);
    plat::Sleep(KICK_STEP_MS);
    // Back to the request's mode even while its line is off: re-applying the
    // settings then is what the kick is for.
    SwitchHandshakeMode(static_cast<int32_t>(requestMode), 0, /*force=*/true);
    use.End();
    state.Unlock();
    plat::Sleep(KICK_STEP_MS);
}

}  // namespace tarnwick
