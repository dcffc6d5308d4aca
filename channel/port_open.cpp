// Opening and configuring the port: the first thing the port thread does.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "channel/claim_mutex.h"
#include "channel/locks.h"
#include "channel/serial_channel.h"
#include "channel/channel_owner.h"

namespace tarnwick {

namespace {

constexpr uint32_t INPUT_QUEUE_BYTES = 1024;
constexpr uint32_t READ_TOTAL_TIMEOUT_MS = 50;
constexpr uint32_t DRAIN_PAUSE_MS = 10;
// Flag-word bits every variant clears: no flow control of either kind, no
// character replacement, nothing that aborts on an error; and those it sets:
// binary mode, DTR and RTS enabled, transmission going on after an XOFF.
constexpr uint32_t DCB_CLEARED_FLAGS =
    plat::DCB_fOutxCtsFlow | plat::DCB_fOutxDsrFlow | plat::DCB_fDtrControlHigh |
    plat::DCB_fDsrSensitivity | plat::DCB_fOutX | plat::DCB_fInX | plat::DCB_fErrorChar |
    plat::DCB_fNull | plat::DCB_fRtsControlHigh | plat::DCB_fAbortOnError;
constexpr uint32_t DCB_SET_FLAGS = plat::DCB_fBinary | plat::DCB_fDtrControlLow |
                                   plat::DCB_fTXContinueOnXoff | plat::DCB_fRtsControlLow;
static_assert(DCB_CLEARED_FLAGS == 0x6F6C && DCB_SET_FLAGS == 0x1091,
              "the masks the port's settings are built with");

int32_t OpenErrorCode(uint32_t error) {
    switch (error) {
        case plat::ERROR_FILE_NOT_FOUND: return PORT_E_NOPORT;
        case plat::ERROR_ACCESS_DENIED: return PORT_E_ACCESS;
        default: return PORT_E_PORTFAIL;
    }
}

}  // namespace

uint32_t ReadIntervalTimeout(uint32_t baudRate, uint8_t byteSize, uint8_t parity,
                             uint8_t stopBits) {
    // Each step is stored as a double, so that x87 excess precision cannot
    // change where a value just below a whole number truncates.
    volatile double bitsTerm = byteSize + 0.5 * stopBits + 1 + (parity != 0 ? 1 : 0);
    volatile double perBit = 1000.0 / baudRate;
    volatile double perChar = bitsTerm * perBit;
    volatile double scaled = -4.0 * perChar;
    const double value = scaled;
    // A rate of 0 (or one so low the value overflows) leaves the 50 ms total
    // time-out in charge of every read.
    if (!(value > -4294967294.0)) return 0xFFFFFFFEu;
    return static_cast<uint32_t>(1 - static_cast<int64_t>(value));
}

plat::COMMTIMEOUTS PortTimeouts(const LineSettings& settings) {
    plat::COMMTIMEOUTS timeouts = {};
    timeouts.ReadIntervalTimeout = ReadIntervalTimeout(settings.baudRate, settings.byteSize,
                                                       settings.parity, settings.stopBits);
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = READ_TOTAL_TIMEOUT_MS;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    // At least 1 ms: 0 would leave a write that flow control holds without
    // an end, and its transmission without progress checks or reports.
    timeouts.WriteTotalTimeoutConstant = std::max<uint32_t>(settings.timeoutMs / 5, 1);
    return timeouts;
}

void BuildModeDcbs(const plat::DCB& read, const LineSettings& settings, plat::DCB dcb[3]) {
    plat::DCB base = read;  // reserved bits, XonChar, XoffChar and wReserved1 as read
    base.DCBlength = sizeof(plat::DCB);
    base.BaudRate = settings.baudRate;
    uint32_t flags = read.flags;
    if (settings.parity != 0) {
        flags |= plat::DCB_fParity;
    } else {
        flags &= ~plat::DCB_fParity;
    }
    flags &= ~DCB_CLEARED_FLAGS;
    flags |= DCB_SET_FLAGS;
    base.flags = flags;
    base.wReserved = 0;
    base.XonLim = 256;
    base.XoffLim = 768;
    base.ByteSize = settings.byteSize;
    base.Parity = settings.parity;
    base.StopBits = settings.stopBits;
    base.ErrorChar = 0;
    base.EofChar = 0;
    base.EvtChar = 0;
    dcb[0] = base;
    dcb[2] = base;
    dcb[2].flags |= plat::DCB_fOutxDsrFlow;
    dcb[1] = base;
    dcb[1].flags |= plat::DCB_fOutxCtsFlow;
}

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
    if (WaitForEither(claimMutex, stopEvent, claimTimeoutMs) != 0) return PORT_E_CLAIMTIMEOUT;

    // The claim mutex is held from here to the end of the claim: EndPortThread
    // gives it back, and so does the one path here that does not reach it.
    int32_t opened = PORT_SUCCESS;
    {
        // Held through the set-up and the drain.
        MutexLock portLock(portMutex);
        opened = OpenAndConfigure(line);
    }
    // The port open already is another claim's: a teardown would close it.
    if (opened == PORT_E_CLAIMED) {
        plat::ReleaseMutex(claimMutex);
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

int32_t SerialChannel::OpenAndConfigure(const LineSettings& line) {
    if (portHandle) return PORT_E_CLAIMED;
    // A free mutex wins the wait above over a stop set before it began, and
    // a stop may come while portMutex is awaited: either way the port whose
    // Release came first is never opened.
    if (StopRequested()) return PORT_E_CLAIMTIMEOUT;
    char path[16];
    std::snprintf(path, sizeof(path), "\\\\.\\%s", line.portName);
    plat::Handle port =
        plat::CreateFile(path, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, plat::OPEN_EXISTING,
                         plat::FILE_FLAG_WRITE_THROUGH | plat::FILE_FLAG_OVERLAPPED);
    if (!port) return OpenErrorCode(plat::GetLastError());
    portHandle = port;
    // An open can take a while; applying the settings raises DTR and RTS,
    // which a device must not see after a stop.
    if (StopRequested()) return PORT_E_PORTFAIL;

    plat::DCB read = {};
    bool configured = plat::GetCommState(port, &read);
    if (configured) {
        BuildModeDcbs(read, line, dcb);
        configured = plat::SetCommState(port, &dcb[HANDSHAKE_NONE]);
    }
    if (configured) {
        const plat::COMMTIMEOUTS timeouts = PortTimeouts(line);
        configured = plat::SetupComm(port, INPUT_QUEUE_BYTES, line.outputBufferSize) &&
                     plat::SetCommTimeouts(port, &timeouts) &&
                     plat::EscapeCommFunction(port, plat::SETDTR) &&
                     plat::EscapeCommFunction(port, plat::SETRTS);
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
        if (!plat::ReadFile(port, receiveBuffer, RECEIVE_BUFFER_SIZE, &count, &readOverlapped)) {
            count = 0;
            if (plat::GetLastError() == plat::ERROR_IO_PENDING &&
                plat::WaitForSingleObject(readOverlapped.hEvent, plat::INFINITE) ==
                    plat::WAIT_OBJECT_0) {
                plat::GetOverlappedResult(port, &readOverlapped, &count, true);
            }
        }
        plat::ResetEvent(readOverlapped.hEvent);
        if (count == 0 || StopRequested()) return;
    }
}

}  // namespace tarnwick
