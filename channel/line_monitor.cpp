// The line monitor: a 100 ms poll of the line errors and CTS/DSR, with a 50 ms confirmation of a line going off.
#include "common/locks.h"
#include "channel/serial_channel.h"
#include "channel/channel_owner.h"
#include "channel/traced_calls.h"

namespace tarnwick {

namespace {

constexpr uint32_t CONFIRM_WINDOW_MS = 50;
constexpr uint32_t CONFIRM_STEP_MS = 1;
constexpr uint32_t LINE_ERROR_FLAGS = plat::CE_BREAK | plat::CE_IOE | plat::CE_MODE;

}  // namespace

uint32_t SerialChannel::ReadLineStatus(bool* read) {
    uint32_t modem = 0;
    const bool ok = traced::GetCommModemStatus(trace, portHandle, &modem);
    if (read) *read = ok;
    // Lines that cannot be read are taken as off: nothing is sent under a
    // handshake that cannot be confirmed.
    if (!ok) return LINE_CTS_OFF | LINE_DSR_OFF;
    uint32_t status = 0;
    if (!(modem & plat::MS_DSR_ON)) status |= LINE_DSR_OFF;
    if (!(modem & plat::MS_CTS_ON)) status |= LINE_CTS_OFF;
    return status;
}

void SerialChannel::ReportCommErrors(uint32_t errors) {
    if (errors & plat::CE_OVERRUN) OnCommError(COMM_ERROR_OVERRUN, 0);
    if (errors & plat::CE_RXOVER) OnCommError(COMM_ERROR_RXOVERFLOW, 0);
    if (errors & plat::CE_FRAME) OnCommError(COMM_ERROR_FRAMING, 0);
    if (errors & plat::CE_RXPARITY) OnCommError(COMM_ERROR_PARITY, 0);
    if (errors & LINE_ERROR_FLAGS) OnCommError(COMM_ERROR_LINE, 0);
}

void SerialChannel::NoteSilence(bool& answered, uint32_t& silentSince) {
    const uint32_t now = plat::GetTickCount();
    // A port that stops answering is an I/O error, told once until it has
    // answered again: an unplugged adapter would otherwise be news at every
    // poll.
    if (answered) {
        answered = false;
        silentSince = now;
        OnCommError(COMM_ERROR_LINE, 0);
        return;
    }
    // Under the lock the selection reads the flag under: a selection that
    // found the port still there began after the port thread's wait had
    // unset queueEvent, so this set wakes it again, and a later one sees
    // the flag.
    MutexLock lock(stateMutex);
    if (!portSilent && now - silentSince >= writeTimeoutMs) {
        portSilent = true;
        if (trace.On()) trace.Add(trace::Op::PortGone, trace.Now(), {PORT_GONE_BY_MONITOR});
        // Requests held back by the lines, which read as off now, are
        // taken up again so that each can end.
        plat::SetEvent(driver->queueEvent);
    }
}

int32_t SerialChannel::RunMonitorThread() {
    plat::Handle port = portHandle;
    uint32_t errors = 0;
    plat::COMSTAT comStat = {};
    if (!traced::ClearCommError(trace, port, &errors, &comStat)) {
        plat::SetEvent(monitorStopEvent);
        return PORT_E_FAILURE;
    }
    bool read = false;
    uint32_t previous = ReadLineStatus(&read);
    {
        MutexLock lock(stateMutex);
        lineStatus = static_cast<int32_t>(previous);
    }
    plat::SetEvent(startedEvent);
    // The handles' starting point is the first reading that succeeded: lines
    // that could not be read hold output back, but are not news to anyone.
    // Lines that stay unreadable for a port time-out will not be read in
    // this claim: what they leave (both off) is then the starting point.
    bool started = read;
    const uint32_t firstReadingAt = plat::GetTickCount();
    if (started) driver->ReportLineStatus(previous, true);
    // Set once the handles have been told how the lines stand in this claim.
    // That waits for a poll that finds the claim marked: Claim marks it only
    // after startedEvent, and inside a report the port must read and act as
    // claimed. The readiness of each handle stays as it was last told until
    // then, so the walk made then tells whatever changed.
    bool inStep = false;
    // Whether the port answered the last look, and since when it has not.
    bool answered = true;
    uint32_t silentSince = 0;

    while (plat::WaitForSingleObject(monitorStopEvent, LINE_POLL_INTERVAL_MS) ==
           plat::WAIT_TIMEOUT) {
        errors = 0;
        if (traced::ClearCommError(trace, port, &errors, &comStat)) {
            ReportCommErrors(errors);
            answered = true;
            if (portSilent.exchange(false) && trace.On()) {
                trace.Add(trace::Op::PortAnswers, trace.Now(), {});
            }
        } else {
            NoteSilence(answered, silentSince);
        }

        uint32_t latest = ReadLineStatus(&read);
        const uint32_t confirmStart = plat::GetTickCount();
        while ((BecameBlocked(latest, previous, LINE_CTS_OFF) ||
                BecameBlocked(latest, previous, LINE_DSR_OFF)) &&
               plat::GetTickCount() - confirmStart < CONFIRM_WINDOW_MS) {
            plat::Sleep(CONFIRM_STEP_MS);
            // A reading that failed says nothing of the lines: the last one
            // that succeeded stands, or a flaky call at the window's end
            // would take a line off that nobody confirmed.
            bool readNow = false;
            const uint32_t reading = ReadLineStatus(&readNow);
            if (readNow || !read) {
                latest = reading;
                read = readNow;
            }
        }
        if (latest != previous) {
            MutexLock lock(stateMutex);
            lineStatus = static_cast<int32_t>(latest);
        }
        // A port that stops answering, or whose lines have failed every
        // reading for a port time-out, will read no lines again: what it
        // leaves (both off) is then the claim's starting point, so that a
        // handle told "ready" before is told of the loss. A single flaky
        // first reading is outlasted by the next one that succeeds.
        if (!started && (read || !answered ||
                         plat::GetTickCount() - firstReadingAt >= writeTimeoutMs)) {
            started = true;
            driver->ReportLineStatus(latest, true);
        }
        if (started && !inStep) {
            inStep = IsClaimed();
            if (inStep) driver->ReportLineStatus(latest, false);
        } else if (inStep && latest != previous) {
            driver->ReportLineStatus(latest, false);
        }
        // A line back on may free requests held back by it.
        if ((previous & latest) < previous) plat::SetEvent(driver->queueEvent);
        previous = latest;
    }
    plat::SetEvent(monitorStopEvent);
    return PORT_SUCCESS;
}

}  // namespace tarnwick
