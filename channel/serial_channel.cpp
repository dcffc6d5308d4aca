// The channel object: binding, claim and release, its waits, the port thread's loop and teardown.
#include "channel/serial_channel.h"

#include "common/locks.h"
#include "channel/channel_owner.h"
#include "channel/traced_calls.h"

namespace tarnwick {

SerialChannel::SerialChannel() {
    // A creation that fails leaves its handle null; Bind then refuses.
    readEvent = plat::CreateEvent();
    writeEvent = plat::CreateEvent();
    // The port is never bound to a completion port: no transfer needs a notice.
    readOverlapped.hEvent = plat::WithoutCompletionNotice(readEvent);
    writeOverlapped.hEvent = plat::WithoutCompletionNotice(writeEvent);
    startedEvent = plat::CreateEvent();
    stopEvent = plat::CreateEvent();
    cancelEvent = plat::CreateEvent();
    monitorStopEvent = plat::CreateEvent();
    rxIdleEvent = plat::CreateEvent();
    releaseEvent = plat::CreateEvent();
    portFreeEvent = plat::CreateEvent();
    portMutex.SetRank(RANK_PORT, "portMutex");
    stateMutex.SetRank(RANK_STATE, "stateMutex");
    purgeMutex.SetRank(RANK_PURGE, "purgeMutex");
    rxIdleMutex.SetRank(RANK_RX_IDLE, "rxIdleMutex");
}

SerialChannel::~SerialChannel() {
    sink = nullptr;  // from here on nothing reaches the host
    Release();
    if (currentRequest) {
        driver->FinishRequest(currentRequest);
        currentRequest = nullptr;
    }
    plat::SetEvent(monitorStopEvent);
    RequestStop();
    for (plat::Handle thread : {monitorThread, receiverThread, portThread}) {
        if (thread) plat::WaitForSingleObject(thread, plat::INFINITE);
    }
    // The named mutex is closed without being given back: the port thread
    // gives it back whenever it ends.
    for (plat::Handle object :
         {static_cast<plat::Handle>(portHandle.load()), monitorThread, receiverThread, portThread,
          claimMutex, startedEvent, stopEvent, monitorStopEvent, cancelEvent, rxIdleEvent,
          releaseEvent, portFreeEvent, readEvent, writeEvent}) {
        if (object) plat::CloseHandle(object);
    }
}

#if defined(TARNWICK_EXPLICIT_DELETING_DESTRUCTOR)
PortEventSink* SerialChannel::ScalarDeletingDestructor(unsigned) { return this; }
#endif

// The reports to the host: each recorded with the time the host kept the
// thread inside it.
void SerialChannel::OnDataReceived(const uint8_t* data, uint32_t count, uint32_t reserved) {
    PortEventSink* host = sink;
    if (!host) return;
    if (!trace.On()) {
        host->OnDataReceived(data, count, reserved);
        return;
    }
    const uint64_t start = trace.Now();
    host->OnDataReceived(data, count, reserved);
    trace.Add(trace::Op::OnDataReceived, start, {count}, trace.WithData() ? data : nullptr, count);
}

void SerialChannel::OnCommError(uint32_t code, uint32_t reserved) {
    PortEventSink* host = sink;
    if (!host) return;
    if (!trace.On()) {
        host->OnCommError(code, reserved);
        return;
    }
    const uint64_t start = trace.Now();
    host->OnCommError(code, reserved);
    trace.Add(trace::Op::OnCommError, start, {code});
}

void SerialChannel::OnLineStatus(uint32_t status, uint32_t handleId) {
    PortEventSink* host = sink;
    if (!host) return;
    if (!trace.On()) {
        host->OnLineStatus(status, handleId);
        return;
    }
    const uint64_t start = trace.Now();
    host->OnLineStatus(status, handleId);
    trace.Add(trace::Op::OnLineStatus, start, {status, handleId});
}

void SerialChannel::OnOutputComplete(uint32_t result, uint32_t flags, int32_t userValue,
                                     uint32_t bytesSent, uint32_t handleId) {
    PortEventSink* host = sink;
    if (!host) return;
    if (!trace.On()) {
        host->OnOutputComplete(result, flags, userValue, bytesSent, handleId);
        return;
    }
    const uint64_t start = trace.Now();
    host->OnOutputComplete(result, flags, userValue, bytesSent, handleId);
    trace.Add(trace::Op::OnOutputComplete, start, {result, flags, userValue, bytesSent, handleId});
}

bool SerialChannel::Bind(ChannelOwner* owner, PortEventSink* hostSink) {
    if (!owner || !hostSink) return false;
    for (plat::Handle object : {readEvent, writeEvent, startedEvent,
                                stopEvent, cancelEvent, monitorStopEvent, rxIdleEvent,
                                releaseEvent, portFreeEvent}) {
        if (!object) return false;
    }
    if (!portMutex.Ready() || !stateMutex.Ready() || !purgeMutex.Ready() || !rxIdleMutex.Ready() ||
        !trace.Ready()) {
        return false;
    }
    MutexLock lock(stateMutex);
    driver = owner;
    sink = hostSink;
    bound = 1;
    return true;
}

void SerialChannel::DropPortThreadUse(bool threadEnded) {
    if (portThreadUses > 0) --portThreadUses;
    // A Claim that saw startedEvent may be the last user of a thread that a
    // Release has meanwhile seen end: the end, once seen, closes the handle.
    if (threadEnded) portThreadEnded = true;
    if (portThreadEnded && portThreadUses == 0 && portThread) {
        plat::CloseHandle(portThread);
        portThread = nullptr;
    }
}

int32_t SerialChannel::Claim(uint32_t timeoutMs) {
    const traced::CallStart call(trace);
    const int32_t result = ClaimPort(timeoutMs);
    if (call.Recorded(trace)) trace.Add(trace::Op::Claim, call.at, {timeoutMs, result});
    return result;
}

int32_t SerialChannel::Release() {
    const traced::CallStart call(trace);
    const int32_t result = ReleaseClaim();
    if (call.Recorded(trace)) trace.Add(trace::Op::Release, call.at, {result});
    return result;
}

int32_t SerialChannel::ClaimPort(uint32_t timeoutMs) {
    if (!bound) return PORT_E_CLOSED;
    plat::Handle thread = nullptr;
    uint32_t generation = 0;
    {
        MutexLock lock(stateMutex);
        if (claimed || portThread) {
            claimed = 1;
            return PORT_E_CLAIMED;
        }
        plat::ResetEvent(stopEvent);
        stopRequested = false;
        plat::ResetEvent(startedEvent);
        claimTimeoutMs = timeoutMs;
        portThread = plat::CreateThread(PortThreadEntry, this);
        if (!portThread) return PORT_E_FAILURE;
        portThreadUses = 1;
        portThreadEnded = false;
        thread = portThread;
        generation = ++claimGeneration;
    }
    const int32_t which = WaitForEither(startedEvent, thread);
    if (which == 0) {
        MutexLock lock(stateMutex);
        // A Release that began meanwhile has undone the claim, even when the
        // monitor's first reading came after its stop: the port thread is
        // stopping, and that Release collects it. No other Claim can start
        // a generation while this one's thread runs.
        const bool undone = claimGeneration != generation;
        if (!undone) {
            claimed = 1;
            // The port thread may have looked at the queue before this, when
            // no mode could be switched yet: a handshake request queued
            // before the claim would otherwise wait for the next write.
            plat::SetEvent(driver->queueEvent);
        }
        DropPortThreadUse(false);
        return undone ? PORT_E_PORTFAIL : PORT_SUCCESS;
    }
    if (which != 1) plat::WaitForSingleObject(thread, plat::INFINITE);
    uint32_t exitCode = 0;
    int32_t result = PORT_E_PORTFAIL;
    if (plat::GetExitCodeThread(thread, &exitCode) && exitCode != 0) {
        result = static_cast<int32_t>(exitCode);
    }
    MutexLock lock(stateMutex);
    DropPortThreadUse(true);
    return result;
}

int32_t SerialChannel::ReleaseClaim() {
    if (!bound) return PORT_E_CLOSED;
    plat::Handle thread = nullptr;
    uint32_t generation = 0;
    {
        MutexLock lock(stateMutex);
        if (!claimed && !portThread) return PORT_E_NOTCLAIMED;
        // Running first, so that a Write that sees the count unchanged sees
        // this Release running.
        ++releasesRunning;
        ++releaseCount;
        plat::SetEvent(releaseEvent);
        thread = portThread;
        if (thread) ++portThreadUses;
        // The stop is for the claim found here, and is asked for under the
        // lock that a Claim resets it under: a Claim that begins after this
        // one has ended, however late this Release runs on, keeps its port.
        generation = ++claimGeneration;
        RequestStop();
    }
    OutputRequest* cancelled = nullptr;
    {
        // The queue of the claim found here only: a Release held before this
        // point may find a Claim begun since (another Release having cleared
        // the claim), whose writes are not this one's to cancel.
        MutexLock lock(stateMutex);
        if (claimGeneration == generation) cancelled = driver->TakeQueued();
    }
    driver->ReportCancelled(cancelled);
    {
        // Only on the port of the claim found here: a Claim can begin while
        // this Release is still in its reports (another Release has cleared
        // the claim meanwhile), and its port's flow control is not ours to
        // drop. Held through the switch, which takes it again.
        MutexLock lock(stateMutex);
        if (claimGeneration == generation) SwitchHandshakeMode(HANDSHAKE_NONE, 0, /*force=*/false);
    }
    if (thread) plat::WaitForSingleObject(thread, plat::INFINITE);
    MutexLock lock(stateMutex);
    if (thread) DropPortThreadUse(true);
    // Only the claim this Release found is cleared: a later Claim's, or a
    // later Release's to clear, stays.
    if (claimGeneration == generation) claimed = 0;
    // The event unset before the count drops: a Write that sees no Release
    // running then finds the event unset and waits its pause out, rather
    // than return from it at once and spin until this thread runs again.
    if (releasesRunning == 1) plat::ResetEvent(releaseEvent);
    --releasesRunning;
    return PORT_SUCCESS;
}

namespace {

// The lowest index whose object ended the wait, an abandoned mutex counting
// as acquired (and telling *abandoned so); -1 on time-out, failure or a null
// handle.
int32_t WaitForAny(const plat::Handle* objects, uint32_t count, uint32_t timeoutMs,
                   bool* abandoned = nullptr) {
    if (abandoned) *abandoned = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (!objects[i]) return -1;
    }
    const uint32_t result = plat::WaitForMultipleObjects(count, objects, timeoutMs);
    if (result < count) return static_cast<int32_t>(result);
    if (result >= plat::WAIT_ABANDONED_0 && result < plat::WAIT_ABANDONED_0 + count) {
        if (abandoned) *abandoned = true;
        return static_cast<int32_t>(result - plat::WAIT_ABANDONED_0);
    }
    return -1;
}

}  // namespace

int32_t SerialChannel::WaitForEither(plat::Handle first, plat::Handle second, uint32_t timeoutMs,
                                     bool* abandoned) {
    const plat::Handle objects[2] = {first, second};
    return WaitForAny(objects, 2, timeoutMs, abandoned);
}

int32_t SerialChannel::WaitForAnyOfThree(plat::Handle first, plat::Handle second,
                                         plat::Handle third, uint32_t timeoutMs) {
    const plat::Handle objects[3] = {first, second, third};
    return WaitForAny(objects, 3, timeoutMs);
}

namespace {

// Set for the life of each port, receiver and monitor thread of any channel,
// which spans every report the thread makes: a Write made there must not
// wait, whichever driver it is for, as some Release waits for the thread.
thread_local bool onLibraryThread = false;

class LibraryThreadMark {
public:
    LibraryThreadMark() { onLibraryThread = true; }
    ~LibraryThreadMark() { onLibraryThread = false; }
    LibraryThreadMark(const LibraryThreadMark&) = delete;
    LibraryThreadMark& operator=(const LibraryThreadMark&) = delete;
};

}  // namespace

uint32_t PLAT_STDCALL SerialChannel::PortThreadEntry(void* channel) {
    LibraryThreadMark mark;
    return static_cast<uint32_t>(static_cast<SerialChannel*>(channel)->RunPortThread());
}

uint32_t PLAT_STDCALL SerialChannel::ReceiverThreadEntry(void* channel) {
    LibraryThreadMark mark;
    return static_cast<uint32_t>(static_cast<SerialChannel*>(channel)->RunReceiverThread());
}

uint32_t PLAT_STDCALL SerialChannel::MonitorThreadEntry(void* channel) {
    LibraryThreadMark mark;
    return static_cast<uint32_t>(static_cast<SerialChannel*>(channel)->RunMonitorThread());
}

bool SerialChannel::OnLibraryThread() { return onLibraryThread; }

int32_t SerialChannel::RunPortThread() {
    // What the last claim's port said of itself: its monitor has ended.
    portGone = false;
    portSilent = false;
    switchRefusedModes = 0;
    const int32_t opened = OpenPort();
    if (opened != PORT_SUCCESS) return opened;
    uint32_t pause = plat::INFINITE;
    // After a transmission the queue is looked at again without a wait: a
    // request queued meanwhile set no event (queueEventSet), and with two
    // queued the one wake-up has been used already.
    bool lookAgain = false;
    for (;;) {
        // The end of a retry pause counts as a queue event; a new write or a
        // line coming back ends the pause sooner.
        if (!lookAgain) {
            const int32_t woke = WaitForEither(stopEvent, driver->queueEvent, pause);
            if (woke == 0 || (woke == -1 && pause == plat::INFINITE)) break;
        }
        lookAgain = false;
        // The selection switches modes, which takes stateMutex: taking it
        // before queueMutex keeps the lock order.
        MutexLock state(stateMutex);
        MutexLock queue(driver->queueMutex);
        // A stop wins over queued work: nothing new is taken once it is
        // asked for, so no switch undoes the one Release makes to no flow
        // control. The thread ends as at a stop its wait sees.
        if (StopRequested()) break;
        pause = SelectNextRequest();
        queue.Unlock();
        state.Unlock();
        if (!currentRequest) continue;
        TransmitRequest();
        // Under queueMutex, so that Clear never cancels a freed request or the next one.
        queue.Lock();
        ResetCancel();
        driver->FinishRequest(currentRequest);
        currentRequest = nullptr;
        lookAgain = true;
    }
    return EndPortThread(PORT_SUCCESS);
}

int32_t SerialChannel::EndPortThread(int32_t code) {
    {
        MutexLock lock(stateMutex);
        lineControl = -1;
        handshakeMode = HANDSHAKE_UNKNOWN;
        lineStatus = -1;
    }
    plat::SetEvent(monitorStopEvent);
    if (receiverThread) {
        plat::WaitForSingleObject(receiverThread, plat::INFINITE);
        plat::CloseHandle(receiverThread);
        receiverThread = nullptr;
    }
    {
        // Under every lock that a use of the handle is made under: stateMutex
        // for the lines, portMutex for the settings, purgeMutex for a purge.
        MutexLock state(stateMutex);
        MutexLock portLock(portMutex);
        MutexLock purge(purgeMutex);
        // Again: the monitor may have stored one last reading after the reset
        // above, and the lines of a closed port must read as unknown, or a
        // handshake write would queue at once on the released port.
        lineStatus = -1;
        if (plat::Handle port = portHandle.exchange(nullptr)) traced::CloseHandle(trace, port);
    }
    ReleaseClaimMutex();
    return code;
}

void SerialChannel::ReleaseClaimMutex() {
    if (!trace.On()) {
        plat::ReleaseMutex(claimMutex);
        return;
    }
    const uint64_t start = trace.Now();
    const bool ok = plat::ReleaseMutex(claimMutex);
    trace.Add(trace::Op::ClaimMutexRelease, start, {ok});
}

bool SerialChannel::CancelCurrent(int32_t userValue, uint32_t handleId) {
    MutexLock lock(driver->queueMutex);
    if (currentRequest && RequestMatches(currentRequest, userValue, handleId)) {
        cancelSignalled = true;
        plat::SetEvent(cancelEvent);
        return true;
    }
    return false;
}

bool SerialChannel::PurgeInput() {
    // Neither portMutex, which the receiver holds while a read is
    // outstanding, nor stateMutex, which a mode switch holds through its
    // settle: only the lock that the close of the port is made under.
    MutexLock lock(purgeMutex);
    plat::Handle port = portHandle;
    // The receiver's read, almost always outstanding, holds what has come
    // in since it was issued: it is aborted too, and discards those bytes.
    return port && traced::PurgeComm(trace, port, plat::PURGE_RXABORT | plat::PURGE_RXCLEAR);
}

bool SerialChannel::IsClaimed() {
    MutexLock lock(stateMutex);
    return claimed != 0;
}

int32_t SerialChannel::GetLineStatus() {
    MutexLock lock(stateMutex);
    return lineStatus;
}

int32_t SerialChannel::GetHandshakeMode() {
    MutexLock lock(stateMutex);
    return handshakeMode;
}

int32_t SerialChannel::GetLineControl() {
    MutexLock lock(stateMutex);
    return lineControl;
}

}  // namespace tarnwick
