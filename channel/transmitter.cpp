// The transmitter: choosing the next queued request, writing it out and reporting how it ended.
#include <algorithm>

#include "common/locks.h"
#include "channel/serial_channel.h"
#include "channel/traced_calls.h"
#include "channel/channel_owner.h"

namespace tarnwick {

namespace {

constexpr uint32_t CTS_CHUNK_PAUSE_MS = 20;
constexpr uint32_t STOP_GIVE_UP_MS = 5000;
// After a WriteFile that failed at once there is no write to wait for.
constexpr uint32_t WRITE_RETRY_PAUSE_MS = 10;
// The refusals that make a port gone span at least three retries, however
// short the port time-out: one refused write is no sign of a lost adapter.
constexpr uint32_t GONE_MIN_REFUSED_MS = 3 * WRITE_RETRY_PAUSE_MS;

// Since when every write of one transmission has been refused outright.
class RefusalClock {
public:
    void Note(bool started, uint32_t now) {
        if (started) {
            refusing_ = false;
        } else if (!refusing_) {
            refusing_ = true;
            since_ = now;
        }
    }
    bool RefusedFor(uint32_t now, uint32_t ms) const { return refusing_ && now - since_ >= ms; }

private:
    bool refusing_ = false;
    uint32_t since_ = 0;
};

// When a transmission first saw the stop.
class StopClock {
public:
    void Note() {
        if (seen_) return;
        seen_ = true;
        at_ = plat::GetTickCount();
    }
    uint32_t Since(uint32_t now) const { return now - at_; }
    // Milliseconds left, once the stop was seen, until a transmission that
    // has made no progress for sinceProgress is given up: past the port
    // time-out's share plus 5 s, or 5 s after the later of the stop and its
    // last progress, whichever comes first.
    uint32_t UntilGiveUp(uint32_t now, uint32_t sinceProgress, uint32_t writeTimeoutMs) const {
        const uint64_t pastDeadline = uint64_t{writeTimeoutMs} + STOP_GIVE_UP_MS;
        const uint64_t untilPastDeadline =
            sinceProgress > pastDeadline ? 0 : pastDeadline - sinceProgress + 1;
        const uint32_t quiet = std::min(sinceProgress, Since(now));
        const uint64_t untilQuiet = quiet >= STOP_GIVE_UP_MS ? 0 : STOP_GIVE_UP_MS - quiet;
        return static_cast<uint32_t>(std::min(untilPastDeadline, untilQuiet));
    }

private:
    bool seen_ = false;
    uint32_t at_ = 0;
};

}  // namespace

uint32_t SerialChannel::SelectNextRequest() {
    // The port thread holds stateMutex and queueMutex already.
    if (currentRequest) {
        driver->FinishRequest(currentRequest);
        currentRequest = nullptr;
    }
    OutputRequest* taken = nullptr;
    // A port that refuses one request's settings likely refuses the next
    // one's of the same mode too: until the retry pause is over no switch to
    // that mode is tried, so that the requests that need none go without a
    // settle of their own.
    for (uint32_t mode = HANDSHAKE_CTS; mode <= HANDSHAKE_DSR; ++mode) {
        if (UntilSwitchRetry(mode) == 0) switchRefusedModes &= ~(1u << mode);
    }
    // Nothing new is taken once a stop is asked for, so no switch undoes the
    // one Release makes to no flow control: the caller has looked at the
    // stop under the same locks.
    {
        // A gone port can send nothing, held by a line or not: each request
        // is taken in turn, to end at its first refused write. It is still
        // put in the request's mode, whatever its lines, for a port that
        // answers again after all: there the request goes out under its own
        // flow control, and on a dead one the switch just fails.
        const bool gone = PortGone();
        for (OutputRequest* request = driver->queueHead; request; request = request->next) {
            if (request->handshakeMode == HANDSHAKE_NONE) {
                taken = request;
                break;
            }
            // What the switch would answer for the mode the port is in,
            // without its look at the stop, which the caller has made.
            if (InModeNow(static_cast<int32_t>(request->handshakeMode))) {
                taken = request;
                break;
            }
            const uint32_t modeBit = 1u << request->handshakeMode;
            if ((switchRefusedModes & modeBit) && !gone) continue;
            const SwitchResult switched = SwitchHandshakeMode(
                static_cast<int32_t>(request->handshakeMode), 0, /*force=*/gone);
            if (switched == SwitchResult::Done || gone) {
                // A stop that came during the settle: Release's clear, which
                // waits for the queue, is to report the request cancelled.
                if (!StopRequested()) taken = request;
                break;
            }
            // The walk goes on past a refused switch, to a request that
            // needs none; one held by its line is passed over as ever.
            if (switched == SwitchResult::Failed) {
                switchRefusedModes |= modeBit;
                switchRefusedAt[request->handshakeMode] = plat::GetTickCount();
            }
        }
    }
    if (taken) {
        currentRequest = taken;
        ResetCancel();
        driver->TakeRequest(taken);
        return plat::INFINITE;
    }
    // Nothing to reset: the wait that woke this look has unset the event,
    // and a set since then is for a request this look may not have seen.
    driver->QueueAnswered();
    return std::min(UntilSwitchRetry(HANDSHAKE_CTS), UntilSwitchRetry(HANDSHAKE_DSR));
}

uint32_t SerialChannel::UntilSwitchRetry(uint32_t mode) const {
    if (!(switchRefusedModes & (1u << mode))) return plat::INFINITE;
    const uint32_t since = plat::GetTickCount() - switchRefusedAt[mode];
    return since >= SWITCH_RETRY_PAUSE_MS ? 0 : SWITCH_RETRY_PAUSE_MS - since;
}

// What one request's transmission carries from chunk to chunk.
struct SerialChannel::Transmission {
    const OutputRequest* request;
    plat::Handle port;
    plat::Handle writeEvent;
    // The port counts as gone once every write has been refused this long.
    uint32_t goneAfterMs;
    uint32_t position = 0;
    StopClock stop;
    RefusalClock refusals;

    uint32_t UntilGiveUp(const SerialChannel& channel) const {
        const uint32_t now = plat::GetTickCount();
        return stop.UntilGiveUp(now, channel.SinceProgress(now), channel.writeTimeoutMs);
    }
};

void SerialChannel::BeginReplyWait() {
    MutexLock lock(rxIdleMutex);
    ++transmissionsBegun;
    plat::ResetEvent(rxIdleEvent);
}

void SerialChannel::TransmitRequest() {
    const OutputRequest* request = currentRequest;
    Transmission transmission{request, portHandle, writeEvent,
                              std::max(writeTimeoutMs, GONE_MIN_REFUSED_MS)};
    // Only a reply wait reads rxIdleEvent, and it must see only the quiet
    // after its own transmission began: before the first byte, whatever the
    // length. Other requests leave the event and the count alone.
    if (request->flags & WRITE_WAIT_REPLY) BeginReplyWait();

    StartProgressTracking(0);

    while (transmission.position < request->length) {
        const uint32_t position = transmission.position;
        uint32_t chunk = request->length - position;
        if (request->handshakeMode == HANDSHAKE_CTS) {
            if (position != 0) plat::Sleep(CTS_CHUNK_PAUSE_MS);
            if (chunk > CTS_CHUNK_BYTES) chunk = CTS_CHUNK_BYTES;
        }
        switch (WriteChunk(transmission, chunk)) {
            case ChunkOutcome::Written:
                break;
            case ChunkOutcome::Cancelled:
                if (stallState != STALL_BLOCKED_REPORTED && !StopRequested()) {
                    Report(OUTPUT_CANCELLED, request, transmission.position);
                }
                return;
            case ChunkOutcome::Stopped:
                return;
        }
    }
    if (stallState == STALL_BLOCKED_REPORTED) return;
    if (request->flags & WRITE_WAIT_REPLY) {
        WaitForEither(stopEvent, rxIdleEvent, writeTimeoutMs);
    }
    if (!StopRequested()) Report(OUTPUT_COMPLETE, request, transmission.position);
}

SerialChannel::ChunkOutcome SerialChannel::WriteChunk(Transmission& t, uint32_t chunk) {
    // WriteFile resets its event itself as the write starts.
    uint32_t written = 0;
    const bool doneAtOnce = traced::WriteFile(trace, t.port, t.request->data + t.position, chunk,
                                              &written, &writeOverlapped);
    const bool started = doneAtOnce || plat::GetLastError() == plat::ERROR_IO_PENDING;
    t.refusals.Note(started, plat::GetTickCount());
    if (started && portGone) {
        portGone = false;
        if (trace.On()) trace.Add(trace::Op::PortAnswers, trace.Now(), {});
    }

    // A write that is over already has set its event, which a wait would
    // find first of the three: the wait could only answer that, so the
    // write wins over a cancel or a stop that came meanwhile without one.
    const WriteWait wait = doneAtOnce ? WriteWait::Ended : WaitForWrite(t, started);
    if (wait == WriteWait::Cancelled) {
        plat::ResetEvent(cancelEvent);
        traced::PurgeComm(trace, t.port, plat::PURGE_TXABORT);
        if (started) t.position += CollectWrite(t.port);
        return ChunkOutcome::Cancelled;
    }
    if (wait == WriteWait::Ended) t.position += doneAtOnce ? written : CollectWrite(t.port);
    // The ended write wins over a cancel that came meanwhile, but the rest of
    // the request does not: a port that takes each write whole in the call
    // would otherwise let no cancel end a request of many chunks.
    if (wait == WriteWait::Ended && t.position < t.request->length && cancelSignalled &&
        IsSignalled(cancelEvent)) {
        plat::ResetEvent(cancelEvent);
        traced::PurgeComm(trace, t.port, plat::PURGE_TXABORT);
        return ChunkOutcome::Cancelled;
    }

    if (!started && t.refusals.RefusedFor(plat::GetTickCount(), t.goneAfterMs) && !portGone) {
        portGone = true;
        if (trace.On()) trace.Add(trace::Op::PortGone, trace.Now(), {PORT_GONE_BY_WRITES});
    }
    const bool gone = !started && PortGone();
    // A gone port is not kicked; a stall it caused is still reported.
    if (!gone || SinceProgress(plat::GetTickCount()) >= writeTimeoutMs) {
        CheckProgress(t.position);
    }
    if (gone) return ChunkOutcome::Cancelled;

    // A stopping transmission gives up once the port is in no flow control
    // (or its mode is unknown, a switch to none having failed) and nothing
    // has moved either for well past the deadline, or for 5 s since the
    // later of the stop and the last progress, whichever comes first: a port
    // time-out however large then still lets Release return.
    if (StopRequested()) {
        t.stop.Note();
        const int32_t mode = GetHandshakeMode();
        if (t.UntilGiveUp(*this) == 0 &&
            (mode == HANDSHAKE_NONE || mode == HANDSHAKE_UNKNOWN)) {
            return ChunkOutcome::Stopped;
        }
    }
    return ChunkOutcome::Written;
}

SerialChannel::WriteWait SerialChannel::WaitForWrite(Transmission& t, bool started) {
    if (!started) {
        // After WriteFile failed at once only a cancel cuts the pause short.
        const bool cancelled =
            plat::WaitForSingleObject(cancelEvent, WRITE_RETRY_PAUSE_MS) == plat::WAIT_OBJECT_0;
        return cancelled ? WriteWait::Cancelled : WriteWait::Nothing;
    }
    switch (WaitForAnyOfThree(t.writeEvent, cancelEvent, stopEvent)) {
        case 0:  // writeEvent
            return WriteWait::Ended;
        case 1:  // cancelEvent
            return WriteWait::Cancelled;
        case 2:  // stopEvent
            break;
        default:
            return WriteWait::Nothing;
    }
    t.stop.Note();
    // A write's own time-out is a fifth of the port time-out, which can be
    // days: one the port still holds at the give-up moment is ended as if
    // timed out, so what went out is counted and WriteChunk's give-up
    // applies. Past that moment the port is not yet in no flow control (a
    // host's report holds Release before its switch): the write is waited
    // for 5 s again, as the switch lets it go, rather than aborted at once
    // and written again without a pause.
    const uint32_t left = t.UntilGiveUp(*this);
    switch (WaitForEither(t.writeEvent, cancelEvent, left ? left : STOP_GIVE_UP_MS)) {
        case 0:  // writeEvent
            return WriteWait::Ended;
        case 1:  // cancelEvent
            return WriteWait::Cancelled;
        default:  // still under way at the give-up
            traced::PurgeComm(trace, t.port, plat::PURGE_TXABORT);
            return WriteWait::Ended;
    }
}

uint32_t SerialChannel::CollectWrite(plat::Handle port) {
    uint32_t written = 0;
    traced::GetOverlappedResult(trace, port, &writeOverlapped, &written, true);
    return written;
}

void SerialChannel::Report(uint32_t result, const OutputRequest* request, uint32_t bytesSent) {
    OnOutputComplete(result, request->flags, request->userValue, bytesSent, request->handleId);
}

}  // namespace tarnwick
