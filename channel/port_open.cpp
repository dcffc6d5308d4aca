// Opening the port, the port thread's first work: the claim mutex, the open, the settings applied, stale input drained.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "channel/claim_mutex.h"
#include "common/locks.h"
#include "channel/serial_channel.h"
#include "channel/channel_owner.h"
#include "channel/traced_calls.h"

namespace tarnwick {

namespace {

constexpr uint32_t INPUT_QUEUE_BYTES = 1024;
constexpr uint32_t DRAIN_PAUSE_MS = 10;
constexpr uint32_t REOPEN_PAUSE_MS = 10;

int32_t OpenErrorCode(uint32_t error) {
    switch (error) {
        case plat::ERROR_FILE_NOT_FOUND: return PORT_E_NOPORT;
        case plat::ERROR_ACCESS_DENIED: return PORT_E_ACCESS;
        default: return PORT_E_PORTFAIL;
    }
}

}  // namespace

int32_t SerialChannel::OpenPort() {
    // Settings adopted while the port is open reach it only at the next claim.
    const LineSettings line = driver->SnapshotLineSettings();
    if (std::strncmp(line.portName, "COM", 3) != 0) return PORT_E_FAILURE;
    // The mutex is kept for every later open of the same port; handles
    // reopened on another port must exclude the users of that port instead.
    if (claimMutex && std::strcmp(claimMutexPort, line.portName) != 0) {
        plat::CloseHandle(claimMutex);
        claimMutex = nullptr;
    }
    if (!claimMutex) {
        char name[sizeof(CLAIM_MUTEX_PREFIX) + sizeof(line.portName)];
        std::snprintf(name, sizeof(name), "%s%s", CLAIM_MUTEX_PREFIX, line.portName);
        claimMutex = plat::CreateMutex(name);
        if (!claimMutex) return PORT_E_FAILURE;
        plat::SetLockRank(claimMutex, RANK_CLAIM, "claimMutex");
        std::memcpy(claimMutexPort, line.portName, sizeof(claimMutexPort));
    }
    // Also ends on a stop from Release; an abandoned mutex counts as acquired.
    const uint32_t waitStart = plat::GetTickCount();
    bool abandoned = false;
    const bool tracing = trace.On();
    const uint64_t waitTraceStart = tracing ? trace.Now() : 0;
    const int32_t won = WaitForEither(claimMutex, stopEvent, claimTimeoutMs, &abandoned);
    if (tracing) {
        // As the system's wait tells it: 0 the mutex, 1 the stop, 128 the
        // mutex abandoned, 258 a time-out or a failed wait.
        const int64_t result =
            won < 0 ? plat::WAIT_TIMEOUT : abandoned ? plat::WAIT_ABANDONED_0 + won : won;
        trace.Add(trace::Op::ClaimMutexWait, waitTraceStart, {claimTimeoutMs, result});
    }
    if (won != 0) return PORT_E_CLAIMTIMEOUT;

    // The claim mutex is held from here to the end of the claim: EndPortThread
    // gives it back, and so does the one path here that does not reach it.
    int32_t opened = PORT_SUCCESS;
    for (;;) {
        {
            // Held through the set-up and the drain.
            MutexLock portLock(portMutex);
            opened = OpenAndConfigure(line);
        }
        // Windows abandons a dead holder's mutex as its thread ends, but
        // closes its port only once the whole process is gone: the port may
        // still be open exclusively for a moment. Only then is a refused open
        // tried again, for what is left of the claim's time-out; a Release
        // ends the pause, and the next try then opens nothing.
        if (opened != PORT_E_ACCESS || !abandoned) break;
        const uint32_t pause = ReopenPause(waitStart);
        if (pause == 0) break;
        plat::WaitForSingleObject(stopEvent, pause);
    }
    // The port open already is another claim's: a teardown would close it.
    if (opened == PORT_E_CLAIMED) {
        ReleaseClaimMutex();
        return PORT_E_CLAIMED;
    }
    if (opened != PORT_SUCCESS) return EndPortThread(opened);
    // A stop during the drain ends the claim before its threads start.
    if (StopRequested()) return EndPortThread(PORT_E_PORTFAIL);

    // In place before the monitor can signal startedEvent: Claim returns on
    // it, and a host that switches the mode at once must find the port's
    // real mode here, or the two would disagree for the rest of the claim.
    {
        MutexLock lock(stateMutex);
        handshakeMode = HANDSHAKE_NONE;
        lineControl = 1;
        writeTimeoutMs = line.timeoutMs;
    }
    plat::ResetEvent(monitorStopEvent);
    receiverThread = plat::CreateThread(ReceiverThreadEntry, this);
    if (!receiverThread) return EndPortThread(PORT_E_PORTFAIL);

    // startedEvent first: a monitor that has read the lines wins over a stop.
    if (WaitForAnyOfThree(startedEvent, stopEvent, receiverThread) != 0) {
        return EndPortThread(PORT_E_PORTFAIL);
    }
    return PORT_SUCCESS;
}

uint32_t SerialChannel::ReopenPause(uint32_t waitStart) const {
    if (claimTimeoutMs == plat::INFINITE) return REOPEN_PAUSE_MS;
    const uint32_t spent = plat::GetTickCount() - waitStart;
    if (spent >= claimTimeoutMs) return 0;
    return std::min(REOPEN_PAUSE_MS, claimTimeoutMs - spent);
}

int32_t SerialChannel::OpenAndConfigure(const LineSettings& line) {
    if (portHandle) return PORT_E_CLAIMED;
    // A free claim mutex wins OpenPort's wait for it over a stop set before
    // that wait began, and a stop may come while OpenPort awaits portMutex:
    // either way the port whose Release came first is never opened.
    if (StopRequested()) return PORT_E_CLAIMTIMEOUT;
    char path[16];
    std::snprintf(path, sizeof(path), "\\\\.\\%s", line.portName);
    plat::Handle port =
        traced::CreateFile(trace, path, plat::GENERIC_READ | plat::GENERIC_WRITE, 0,
                           plat::OPEN_EXISTING,
                           plat::FILE_FLAG_WRITE_THROUGH | plat::FILE_FLAG_OVERLAPPED);
    if (!port) return OpenErrorCode(plat::GetLastError());
    portHandle = port;
    // An open can take a while; applying the settings raises DTR and RTS,
    // which a device must not see after a stop.
    if (StopRequested()) return PORT_E_PORTFAIL;

    plat::DCB read = {};
    bool configured = traced::GetCommState(trace, port, &read);
    if (configured) {
        BuildModeDcbs(read, line, dcb);
        configured = traced::SetCommState(trace, port, &dcb[HANDSHAKE_NONE]);
    }
    if (configured) {
        const plat::COMMTIMEOUTS timeouts = PortTimeouts(line);
        configured = traced::SetupComm(trace, port, INPUT_QUEUE_BYTES, line.outputBufferSize) &&
                     traced::SetCommTimeouts(trace, port, &timeouts) &&
                     traced::EscapeCommFunction(trace, port, plat::SETDTR) &&
                     traced::EscapeCommFunction(trace, port, plat::SETRTS);
    }
    if (!configured) return PORT_E_PORTFAIL;

    DrainInput();
    return PORT_SUCCESS;
}

void SerialChannel::DrainInput() {
    // Stale input is discarded. A device that never pauses would keep the
    // drain going, so a stop from Release ends it between reads.
    plat::Handle port = portHandle;
    plat::ResetEvent(readOverlapped.hEvent);
    for (;;) {
        plat::Sleep(DRAIN_PAUSE_MS);
        uint32_t count = 0;
        if (!traced::ReadFile(trace, port, receiveBuffer, RECEIVE_BUFFER_SIZE, &count,
                              &readOverlapped)) {
            count = 0;
            if (plat::GetLastError() == plat::ERROR_IO_PENDING &&
                plat::WaitForSingleObject(readOverlapped.hEvent, plat::INFINITE) ==
                    plat::WAIT_OBJECT_0) {
                traced::GetOverlappedResult(trace, port, &readOverlapped, &count, true);
            }
        }
        plat::ResetEvent(readOverlapped.hEvent);
        if (count == 0 || StopRequested()) return;
    }
}

}  // namespace tarnwick
