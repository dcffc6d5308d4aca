// The receiver thread: hands the port's input to the host, signals when it goes idle, and starts and stops the line monitor.
#include "common/locks.h"
#include "channel/serial_channel.h"
#include "channel/traced_calls.h"

namespace tarnwick {

namespace {

constexpr uint32_t FIRST_READ_WINDOW_MS = 10;
constexpr uint32_t IDLE_PAUSE_MS = 10;

}  // namespace

uint32_t SerialChannel::TransmissionsBegun() {
    MutexLock lock(rxIdleMutex);
    return transmissionsBegun;
}

void SerialChannel::SignalRxIdle(uint32_t delivered) {
    // Under the lock the transmitter resets the event under: input delivered
    // before a transmission began is no reply to it, even when it goes quiet
    // only after that.
    MutexLock lock(rxIdleMutex);
    if (delivered == transmissionsBegun) plat::SetEvent(rxIdleEvent);
}

bool SerialChannel::IssueRead() {
    uint32_t count = 0;
    if (traced::ReadFile(trace, portHandle, receiveBuffer, RECEIVE_BUFFER_SIZE, &count,
                         &readOverlapped)) {
        return true;
    }
    return plat::GetLastError() == plat::ERROR_IO_PENDING;
}

bool SerialChannel::AwaitPortFree() {
    while (portUsers.load() != 0) {
        // Reset before the second look: the last PortUse sets it after its count drops.
        plat::ResetEvent(portFreeEvent);
        if (portUsers.load() == 0) break;
        if (WaitForEither(monitorStopEvent, portFreeEvent) != 1) return false;
    }
    return true;
}

int32_t SerialChannel::RunReceiverThread() {
    plat::Handle port = portHandle;
    uint32_t count = 0;

    bool readIssued = IssueRead();
    if (!readIssued) return PORT_E_FAILURE;
    // Whatever completes within the first moments is what the line held
    // while the port opened: it is dropped. A read still pending after that
    // stays outstanding and is delivered.
    if (plat::WaitForSingleObject(readEvent, FIRST_READ_WINDOW_MS) == plat::WAIT_OBJECT_0) {
        traced::GetOverlappedResult(trace, port, &readOverlapped, &count, true);
        plat::ResetEvent(readEvent);
        readIssued = IssueRead();
        // A failed re-issue is collected by the loop as a failed read.
        if (!readIssued) plat::SetEvent(readEvent);
    }

    monitorThread = plat::CreateThread(MonitorThreadEntry, this);
    if (!monitorThread) {
        // The buffer must not be written once this thread has given it up.
        traced::PurgeComm(trace, port, plat::PURGE_RXABORT | plat::PURGE_RXCLEAR);
        if (readIssued) traced::GetOverlappedResult(trace, port, &readOverlapped, &count, true);
        return PORT_E_FAILURE;
    }
    WaitForEither(monitorThread, startedEvent);

    bool dataSinceIdle = false;
    // The transmission during which the input since the last idle signal was
    // delivered.
    uint32_t deliveredIn = 0;
    MutexLock portLock(portMutex);
    while (WaitForEither(monitorStopEvent, readEvent) == 1) {
        count = 0;
        const bool ok =
            readIssued && traced::GetOverlappedResult(trace, port, &readOverlapped, &count, false);
        // A read that a Clear of the input aborted: its bytes are discarded,
        // and it tells nothing of the line going quiet (an idle signal now
        // would end a reply wait while the reply still comes), so the next
        // read is issued at once.
        const bool aborted =
            readIssued && !ok && plat::GetLastError() == plat::ERROR_OPERATION_ABORTED;
        portLock.Unlock();
        if (ok && count > 0) {
            // Counted before the host sees the input: a write made from
            // inside this report begins after it.
            deliveredIn = TransmissionsBegun();
            dataSinceIdle = true;
            OnDataReceived(receiveBuffer, count, 0);
        } else if (!aborted) {
            if (dataSinceIdle) {
                SignalRxIdle(deliveredIn);
                dataSinceIdle = false;
            }
            plat::Sleep(IDLE_PAUSE_MS);
        }
        // A switch or a kick waiting for the port goes first, or a lock that
        // does not hand off would let this thread take it back at once for
        // as long as the input never pauses. The read is collected.
        if (!AwaitPortFree()) {
            readIssued = false;
            break;
        }
        // ReadFile resets the read event itself as the read starts.
        portLock.Lock();
        readIssued = IssueRead();
        if (!readIssued) {
            // No read is outstanding through the pause, so the port is free
            // for it: on a dead port every switch and kick would otherwise
            // wait out half of each retry, and each queued write's end with it.
            portLock.Unlock();
            plat::Sleep(IDLE_PAUSE_MS);
            portLock.Lock();
            plat::SetEvent(readEvent);
        }
    }
    portLock.Unlock();
    if (dataSinceIdle) SignalRxIdle(deliveredIn);
    traced::PurgeComm(trace, port, plat::PURGE_RXABORT | plat::PURGE_RXCLEAR);
    // Collect the aborted read, so that nothing writes into the buffer or
    // uses the OVERLAPPED after this thread has ended.
    if (readIssued) traced::GetOverlappedResult(trace, port, &readOverlapped, &count, true);
    plat::SetEvent(monitorStopEvent);
    plat::WaitForSingleObject(monitorThread, plat::INFINITE);
    plat::CloseHandle(monitorThread);
    monitorThread = nullptr;
    return PORT_SUCCESS;
}

}  // namespace tarnwick
