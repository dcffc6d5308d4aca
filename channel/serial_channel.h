// The channel, a driver's lower layer: the port, its claim, its threads; every event passes here.
#pragma once

#include <atomic>
#include <cstdint>

#include "include/tarnwick.h"
#include "common/locks.h"
#include "platform/platform.h"
#include "trace/field_trace.h"

namespace tarnwick {

class ChannelOwner;
struct OutputRequest;

// States of the stall tracking of one transmission.
enum StallState : int32_t {
    STALL_NONE = 0,
    STALL_TIMEOUT_REPORTED = 1,
    STALL_BLOCKED_REPORTED = 2,
};

// handshakeMode while no port is open, and after a switch whose settings the
// system refused: the port's mode is then not known, so any switch acts.
constexpr int32_t HANDSHAKE_UNKNOWN = -1;

// Outcome of SwitchHandshakeMode.
// Its values are the "result" of the trace's Switch records.
enum class SwitchResult {
    Done = 0,     // the port is in the mode asked for
    Refused = 1,  // nothing was changed
    Failed = 2,   // the system refused the settings: the mode is unknown now
};

// What judged the port gone, the "by" of the trace's PortGone records.
constexpr int32_t PORT_GONE_BY_WRITES = 1;
constexpr int32_t PORT_GONE_BY_MONITOR = 2;

constexpr uint32_t RECEIVE_BUFFER_SIZE = 1024;
constexpr uint32_t CTS_CHUNK_BYTES = 40;
// The line monitor's pause between two readings of the lines: they are never
// published more often.
constexpr uint32_t LINE_POLL_INTERVAL_MS = 100;

// True when status a is blocked under the lines of mask and status b is not.
inline bool BecameBlocked(uint32_t a, uint32_t b, uint32_t mask) {
    return (a & mask) != 0 && (b & mask) == 0;
}

// The line settings the port is opened with, taken from the driver at once.
struct LineSettings {
    char portName[8];
    uint32_t baudRate;
    uint8_t byteSize;
    uint8_t parity;
    uint8_t stopBits;
    uint32_t outputBufferSize;
    uint32_t timeoutMs;
};

// The parts of the port set-up that follow from the line settings alone
// (port_settings.cpp).
uint32_t ReadIntervalTimeout(uint32_t baudRate, uint8_t byteSize, uint8_t parity, uint8_t stopBits);
// Milliseconds one character takes on the line, rounded up; 0 for a rate of 0.
uint32_t CharacterMs(uint32_t baudRate, uint8_t byteSize, uint8_t parity, uint8_t stopBits);
plat::COMMTIMEOUTS PortTimeouts(const LineSettings& settings);
// Fills dcb[0..2] from the DCB read from the port.
void BuildModeDcbs(const plat::DCB& read, const LineSettings& settings, plat::DCB dcb[3]);
// The same settings with DTR and RTS at DISABLE, for a change made while the
// lines are to be down: a driver that re-applies ENABLE at every SetCommState
// would raise them otherwise.
plat::DCB WithLinesDisabled(const plat::DCB& dcb);

class SerialChannel : public PortEventSink {
public:
    SerialChannel();
#if defined(TARNWICK_EXPLICIT_DELETING_DESTRUCTOR)
    // Never called: the channel lives inside its driver.
    PortEventSink* ScalarDeletingDestructor(unsigned flags) override;
    ~SerialChannel();
#else
    ~SerialChannel() override;
#endif
    SerialChannel(const SerialChannel&) = delete;
    SerialChannel& operator=(const SerialChannel&) = delete;

    // Forwarding to the host's sink while one is bound.
    void OnDataReceived(const uint8_t* data, uint32_t count, uint32_t reserved) override;
    void OnCommError(uint32_t code, uint32_t reserved) override;
    void OnLineStatus(uint32_t status, uint32_t handleId) override;
    void OnOutputComplete(uint32_t result, uint32_t flags, int32_t userValue, uint32_t bytesSent,
                          uint32_t handleId) override;

    bool Bind(ChannelOwner* owner, PortEventSink* hostSink);
    int32_t Claim(uint32_t timeoutMs);
    int32_t Release();

    bool CancelCurrent(int32_t userValue, uint32_t handleId);
    bool PurgeInput();

    bool IsClaimed();
    int32_t GetLineStatus();
    // The same without stateMutex, which a mode switch holds through its
    // settle: for a caller that holds handleMutex, which must not wait that
    // long. Written only under stateMutex.
    int32_t LineStatusUnlocked() const { return lineStatus; }
    int32_t GetHandshakeMode();
    int32_t GetLineControl();

    // A switch to a mode other than none is refused while that mode's line
    // is off, unless force; one with a handleId other than 0 is refused
    // while another handle's request is under way.
    SwitchResult SwitchHandshakeMode(int32_t mode, uint32_t handleId, bool force);
    // PORT_SUCCESS, PORT_E_ILLEGAL (not open, or value not 0 or 1), or
    // PORT_E_FAILURE when the port would not change a line.
    int32_t SetLineControl(int32_t value);

    // The multi-object waits: index of the object that ended the wait (the
    // lowest when several are signalled; an abandoned mutex counts as
    // acquired, and sets *abandoned when given), -1 on time-out, failure or
    // a null handle.
    static int32_t WaitForEither(plat::Handle first, plat::Handle second,
                                 uint32_t timeoutMs = plat::INFINITE, bool* abandoned = nullptr);
    static int32_t WaitForAnyOfThree(plat::Handle first, plat::Handle second, plat::Handle third,
                                     uint32_t timeoutMs = plat::INFINITE);

    // The lines as the hardware shows them now (line_monitor.cpp); *read,
    // when given, tells whether they could be read at all (if not, both
    // count as off).
    uint32_t ReadLineStatus(bool* read = nullptr);
    // Whether the caller is a port, receiver or monitor thread of any
    // channel, each of which some Release waits for.
    static bool OnLibraryThread();

    // For a Write waiting for the lines on a host thread: a Release that is
    // running, or that began after ReleasesBegun() gave `begun`, ends the
    // wait. WaitForRelease sleeps at most timeoutMs and wakes as a Release
    // begins.
    uint32_t ReleasesBegun() const { return releaseCount; }
    bool ReleaseSince(uint32_t begun) const {
        return releasesRunning != 0 || releaseCount != begun;
    }
    void WaitForRelease(uint32_t timeoutMs) const {
        plat::WaitForSingleObject(releaseEvent, timeoutMs);
    }

    // stopEvent with a flag that mirrors it, so that the port thread's many
    // looks at the stop need no kernel call; the waits still wait for the
    // event. The flag is set before the event and cleared after it: a wait
    // that ends on the stop is followed by looks that see it. A look can see
    // the stop a moment before the event is set, so nothing that sees it
    // goes back to wait for the event.
    void RequestStop() {
        stopRequested = true;
        plat::SetEvent(stopEvent);
    }
    bool StopRequested() const { return stopRequested; }

private:
    static uint32_t PLAT_STDCALL PortThreadEntry(void* channel);
    static uint32_t PLAT_STDCALL ReceiverThreadEntry(void* channel);
    static uint32_t PLAT_STDCALL MonitorThreadEntry(void* channel);

    // Claim and Release without their trace records (serial_channel.cpp).
    int32_t ClaimPort(uint32_t timeoutMs);
    int32_t ReleaseClaim();

    // The port thread's loop and teardown (serial_channel.cpp).
    int32_t RunPortThread();
    int32_t EndPortThread(int32_t code);
    // Gives back the claim mutex, which the port thread holds for the claim.
    void ReleaseClaimMutex();

    // Opening the port (port_open.cpp).
    // Returns PORT_SUCCESS with the port open and served, or the exit code
    // with which the port thread is to end, its teardown already done.
    int32_t OpenPort();
    // OpenPort's part under portMutex, the claim mutex held: opens the port,
    // configures it for no flow control with DTR and RTS raised, and drains
    // the input. PORT_SUCCESS; PORT_E_CLAIMED when the channel holds a port
    // already; otherwise the code EndPortThread is to end the thread with.
    int32_t OpenAndConfigure(const LineSettings& line);
    // The pause before another try at an open refused after an abandoned
    // claim mutex: 0 once claimTimeoutMs, counted from waitStart, is spent.
    uint32_t ReopenPause(uint32_t waitStart) const;
    void DrainInput();

    // The receiver (receiver.cpp).
    int32_t RunReceiverThread();
    bool IssueRead();
    // Receiver thread, portMutex not held: returns once no PortUse is left;
    // false at the stop, or when the wait fails.
    bool AwaitPortFree();

    // The line monitor (line_monitor.cpp).
    int32_t RunMonitorThread();
    void ReportCommErrors(uint32_t errors);
    // The monitor's look at the line errors failed.
    void NoteSilence(bool& answered, uint32_t& silentSince);

    // State shared by the rooms below.
    // Under stateMutex: true from the end of the port's configuration to the
    // first step of its teardown, which the state fields mark. The port is
    // closed only under stateMutex, so it stays open while the lock is held.
    bool PortConfigured() const { return lineControl != -1; }
    // Under queueMutex: cancelEvent reset, if a cancel set it.
    void ResetCancel() {
        if (!cancelSignalled) return;
        cancelSignalled = false;
        plat::ResetEvent(cancelEvent);
    }

    // The transmitter (transmitter.cpp).
    // The longest the port thread may sleep before it looks at the queue
    // again, INFINITE when only a new write, a line coming back or a stop
    // is to wake it. After a switch the system refused no switch to that
    // mode is tried for SWITCH_RETRY_PAUSE_MS, so that a port refusing the
    // settings does not see DTR and RTS dropped at every settle; the queue
    // is then looked at again once the pause is over. A refusal of one
    // mode's settings says nothing of the other's.
    uint32_t SelectNextRequest();
    static constexpr uint32_t SWITCH_RETRY_PAUSE_MS = 1000;
    // Milliseconds until the retry pause after a refused switch to mode
    // ends (0 once it is over), INFINITE when no refusal of it is noted.
    uint32_t UntilSwitchRetry(uint32_t mode) const;
    void TransmitRequest();
    // How the write of one chunk ended.
    enum class ChunkOutcome {
        // The transmission goes on: the write ended with all, part or none
        // of the chunk out, or the port refused it and is not gone yet.
        Written,
        Cancelled,  // by a cancel, or the port is gone: reported as cancelled
        Stopped,    // given up at a stop: nothing is reported
    };
    // What ended the wait after a chunk's WriteFile.
    enum class WriteWait {
        Ended,      // the write, or its abort at the stop's give-up
        Cancelled,  // cancelEvent
        Nothing,    // the pause after a refused write, or a failed wait
    };
    struct Transmission;
    ChunkOutcome WriteChunk(Transmission& t, uint32_t chunk);
    WriteWait WaitForWrite(Transmission& t, bool started);
    // The bytes the write just ended or aborted wrote, its result waited for.
    uint32_t CollectWrite(plat::Handle port);
    void Report(uint32_t result, const OutputRequest* request, uint32_t bytesSent);

    // The handshake modes (handshake.cpp).
    // SwitchHandshakeMode without its trace record; *from is the mode the
    // switch found (HANDSHAKE_UNKNOWN when it looked at none).
    SwitchResult ApplySwitch(int32_t mode, uint32_t handleId, bool force, int32_t* from);
    // Under stateMutex: a switch to mode would succeed without touching the
    // port, the port being in it already, claimed, with the mode's line on;
    // the stop aside, which the caller looks at.
    bool InModeNow(int32_t mode) const {
        return claimed && bound && PortConfigured() && mode == handshakeMode &&
               (mode & lineStatus) == 0;
    }
    // DTR and RTS both raised (1) or dropped (0) on the open port; false when
    // the port refused either. Under stateMutex, the port configured.
    bool DriveLines(int32_t value);
    int32_t FindUsableRequest();

    // The stall recovery (stall_recovery.cpp).
    // At the start of a transmission, with position bytes of it written:
    // progress counts from now, and no stall has been reported.
    void StartProgressTracking(uint32_t position);
    // After each chunk, position bytes written in all: moves the deadline
    // on progress; without it, kicks before the deadline, and from it on
    // switches to no flow control or reports the stall.
    void CheckProgress(uint32_t position);
    // Milliseconds since the last progress of the current request. The
    // deadline and the give-up are judged on this elapsed time, which stays
    // right for any time-out, rather than by comparing tick counts.
    uint32_t SinceProgress(uint32_t now) const {
        return now - (progressDeadline - writeTimeoutMs);
    }
    void Kick(uint32_t requestMode);
    // The kick without its trace record; *lines the reading after its pause.
    void KickPort(uint32_t requestMode, int64_t* lines);

    // An adapter pulled out leaves a handle that refuses every call for
    // good. The port counts as gone once it has not answered for a whole
    // port time-out: every write of one request refused outright for
    // writeTimeoutMs, and over several retries however short that is
    // (TransmitRequest), or every look of the monitor at the line errors
    // failed for that long. Then nothing waits for it: the write under way
    // ends, and each queued one ends in turn at its first refused write.
    // Port thread only.
    bool PortGone() const { return portGone || portSilent; }

    // Ends a use of portThread; the last user after the thread's end closes it.
    void DropPortThreadUse(bool threadEnded);

public:
    // The driver's field trace, which channel and driver code both record
    // into; off but for a session.
    FieldTrace trace;
    // Fields, in the order of the design.
    ChannelOwner* driver = nullptr;
    // Read on every event by the channel's threads; cleared first at destruction.
    std::atomic<PortEventSink*> sink{nullptr};
    OutputRequest* currentRequest = nullptr;
    int32_t bound = 0;
    int32_t claimed = 0;
    uint32_t claimTimeoutMs;
    int32_t handshakeMode = -1;
    // Written under stateMutex; atomic for LineStatusUnlocked.
    std::atomic<int32_t> lineStatus{-1};
    int32_t lineControl = -1;
    uint32_t writeTimeoutMs = 0;
    plat::DCB dcb[3] = {};
    // The transfers' events; each OVERLAPPED holds its own without a
    // completion notice.
    plat::Handle readEvent = nullptr;
    plat::Handle writeEvent = nullptr;
    plat::OVERLAPPED readOverlapped = {};
    plat::OVERLAPPED writeOverlapped = {};
    // Bytes of the current request written at its last progress.
    uint32_t progressMark;
    // The tick count by which the current request must have passed
    // progressMark: that of its last progress (or of its start) plus
    // writeTimeoutMs. Before it a chunk without progress gets a kick; from
    // it on, a switch to no flow control or a stall report. Nothing but
    // progress and the start moves it.
    uint32_t progressDeadline;
    plat::Handle startedEvent = nullptr;
    plat::Handle stopEvent = nullptr;
    std::atomic<bool> stopRequested{false};
    plat::Handle cancelEvent = nullptr;
    plat::Handle claimMutex = nullptr;
    char claimMutexPort[sizeof(LineSettings::portName)] = {};  // the port claimMutex was made for
    plat::Handle monitorStopEvent = nullptr;
    plat::Handle rxIdleEvent = nullptr;
    LocalMutex portMutex;
    // Held by a thread other than the receiver from before it asks for
    // portMutex until it is done with the port: the receiver issues no read
    // while one is held (receiver.cpp), so every such thread gets the port
    // within one read cycle, however the lock passes on, and no read comes
    // between the steps of a switch or of a kick.
    class PortUse {
    public:
        explicit PortUse(SerialChannel& channel) : channel_(&channel) { ++channel.portUsers; }
        ~PortUse() { End(); }
        PortUse(const PortUse&) = delete;
        PortUse& operator=(const PortUse&) = delete;
        void End() {
            if (!channel_) return;
            if (--channel_->portUsers == 0) plat::SetEvent(channel_->portFreeEvent);
            channel_ = nullptr;
        }

    private:
        SerialChannel* channel_;
    };
    // PortUses held now; portFreeEvent is set as the last one ends.
    std::atomic<uint32_t> portUsers{0};
    plat::Handle portFreeEvent = nullptr;
    // Written only by the port thread; read by PurgeInput on host threads.
    std::atomic<plat::Handle> portHandle{nullptr};
    // Held only around PurgeInput's purge and the teardown's close of the
    // port, so that a purge never waits for a switch, a kick or a read.
    LocalMutex purgeMutex;
    plat::Handle monitorThread = nullptr;
    plat::Handle receiverThread = nullptr;
    plat::Handle portThread = nullptr;
    LocalMutex stateMutex;
    // Set while a Release runs, so that Writes waiting for the lines end.
    plat::Handle releaseEvent = nullptr;

private:
    // Claim and Release may run at once on two host threads: every waiter on
    // portThread holds a use, so the handle is closed once, by the last one.
    uint32_t portThreadUses = 0;
    // Set once a user has seen the port thread end.
    bool portThreadEnded = false;
    // Under stateMutex: moved on by every Claim that starts a port thread
    // and by every accepted Release, as each begins. A Claim whose
    // generation has moved on when its port has started was undone by a
    // Release; a Release clears the claim only if no Claim or Release began
    // after it, so it never ends a claim it did not find.
    uint32_t claimGeneration = 0;
    // Counts accepted Releases, for the Writes that wait for the lines.
    // Both change under stateMutex; atomic for the Writes that read them.
    std::atomic<uint32_t> releaseCount{0};
    std::atomic<uint32_t> releasesRunning{0};
    // Under queueMutex: set with cancelEvent by CancelCurrent, the only one
    // that sets it, so that the resets are made only when it may be set.
    // Atomic for the transmission's look after each chunk, which needs no
    // kernel call while no cancel came.
    std::atomic<bool> cancelSignalled{false};
    // The stall reports made for the current transmission, which only
    // StartProgressTracking lowers. Port thread only.
    StallState stallState = STALL_NONE;
    // Under stateMutex: switches that reached the port's settings, so that a
    // kick can tell whether anyone switched during its pause.
    uint32_t switchesMade = 0;
    // Set by the transmission that found the port gone, cleared by a write
    // that starts: it holds across requests, so that each queued one ends
    // at its first refused write. Port thread only; reset at each claim.
    bool portGone = false;
    // Bit 1 << mode set when a switch the selection made to that mode was
    // refused by the system, at switchRefusedAt[mode], until the retry pause
    // after it is over. Port thread only; reset at each claim.
    uint32_t switchRefusedModes = 0;
    uint32_t switchRefusedAt[3] = {};
    // Set by the monitor once its looks have failed for a whole port
    // time-out, cleared by one that succeeds; reset at each claim before the
    // port thread selects anything.
    std::atomic<bool> portSilent{false};
    // Under rxIdleMutex: the transmissions begun that wait for a reply,
    // counted as each resets rxIdleEvent, so that the receiver signals it
    // only when input delivered since the latest one began goes quiet.
    uint32_t transmissionsBegun = 0;
    LocalMutex rxIdleMutex;
    // The transmitter's reset of rxIdleEvent at the start of a transmission
    // that waits for a reply, and the receiver's signal once input delivered
    // in transmission `delivered` (a count of TransmissionsBegun) has gone
    // quiet.
    void BeginReplyWait();
    uint32_t TransmissionsBegun();
    void SignalRxIdle(uint32_t delivered);
    // Owned by the channel so that a read aborted at shutdown never writes
    // into memory that has gone.
    uint8_t receiveBuffer[RECEIVE_BUFFER_SIZE] = {};
};

}  // namespace tarnwick
