// The simulated serial device: wire timing, FIFO, modem lines, and output held while CTS is off.
//
// The far end of a null-modem cable, driven by the plat:: serial calls
// (serial_calls.cpp). Everything runs on kernel time under the kernel lock.
// Bytes take the character time of the port's current settings; output
// moves only while the flow-control lines the DCB names are on; reads and
// writes end by the COMMTIMEOUTS rules of a Win32 serial driver. A transfer
// ends by filling in its OVERLAPPED and setting its event, which wakes the
// waiter through the kernel like any other SetEvent. Where drivers differ (a
// transmit buffer before the line, late modem lines), the device's profile
// says how.
#include <cmath>
#include <deque>
#include <map>
#include <memory>

#include "platform/sim/serial_device.h"

namespace sim {
namespace detail {

// Runs each simulated port as an event machine. Calls and clock steps both lead to ProcessLocked,
// which repeats StepLocked until nothing more is due, while NextEventLocked reports when the
// device next needs the clock. Input passes from input_ into rx_ and on to the pending read;
// output passes from pendingWrites_, through txBuffer_ if the profile has one, to the line and
// then output_. A pending transfer points into its caller's buffer and OVERLAPPED and holds
// references on its events, until CompleteLocked stores the outcome and lets go of them. Transfers
// that must not end inside the current call wait in deferred_.
constexpr uint32_t kDefaultQueueBytes = 4096;
constexpr uint32_t kMaxDword = 0xFFFFFFFFu;

// Starts from a zeroed DCB, which DcbIsValid would refuse for its baud rate of 0 and its equal
// flow-control characters. With these values a character is 10 bits, so about 1041.67 microseconds
// on the line.
plat::DCB DefaultDcb() {
    plat::DCB dcb{};
    dcb.DCBlength = sizeof(plat::DCB);
    dcb.BaudRate = 9600;
    // DTR and RTS enabled and distinct flow-control characters, as the
    // in-box driver reads before anybody set the port up.
    dcb.flags = plat::DCB_fBinary | plat::DCB_fDtrControlLow | plat::DCB_fRtsControlLow;
    dcb.ByteSize = 8;
    dcb.Parity = plat::NOPARITY;
    dcb.StopBits = plat::ONESTOPBIT;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

// Values of the two-bit control fields that DtrControl and RtsControl extract; 0 leaves the line
// off.
constexpr uint32_t kControlEnable = 1;
constexpr uint32_t kControlHandshake = 2;
constexpr uint32_t kRtsControlToggle = 3;
// Dividing by the field's lowest bit shifts the field down to bit 0, and the mask drops the flags
// above it. The flags of DefaultDcb give 1, kControlEnable, for both lines.
uint32_t DtrControl(const plat::DCB& dcb) { return (dcb.flags / plat::DCB_fDtrControlLow) & 3; }
uint32_t RtsControl(const plat::DCB& dcb) { return (dcb.flags / plat::DCB_fRtsControlLow) & 3; }

// What the in-box driver refuses with ERROR_INVALID_PARAMETER.
bool DcbIsValid(const plat::DCB& dcb) {
    if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > 4 || dcb.StopBits > 2) {
        return false;
    }
    if (dcb.XonChar == dcb.XoffChar) return false;
    // Two stop bits are refused with 5 data bits, and one and a half with any other size, so 5
    // data bits go with 1 or 1.5 and the rest with 1 or 2.
    if (dcb.ByteSize == 5 && dcb.StopBits == plat::TWOSTOPBITS) return false;
    if (dcb.ByteSize != 5 && dcb.StopBits == 1) return false;  // one and a half stop bits
    // The value 3 means toggle for RTS and has no meaning for DTR, so only the DTR field is
    // checked.
    return DtrControl(dcb) != 3;
}

// Rounds up, so that an event is not handled before it has happened: 1041.67 becomes 1042. The
// small subtraction absorbs floating-point noise, so 2000.0000001 stays 2000 rather than becoming
// 2001.
uint64_t CeilMicros(double t) { return t <= 0 ? 0 : static_cast<uint64_t>(std::ceil(t - 1e-6)); }

void DeviceImpl::SetCts(bool on) { SetLine(&cts_, on); }

void DeviceImpl::SetDsr(bool on) { SetLine(&dsr_, on); }

bool DeviceImpl::Dtr() const {
    Lock lock(KernelLock());
    return dtr_;
}

bool DeviceImpl::Rts() const {
    Lock lock(KernelLock());
    return rts_;
}

void DeviceImpl::Send(const std::string& bytes, uint32_t gapMs) {
    Lock lock(KernelLock());
    // The gap counts from the end of input already scheduled, if that lies ahead. At time 3000
    // with inputEnd_ at 5000, a gap of 2 ms starts the new bytes at 7000.
    const double idleFrom = std::max(static_cast<double>(NowLocked()), inputEnd_);
    ScheduleInputLocked(bytes, idleFrom + gapMs * 1000.0);
    ProcessLocked(NowLocked());
    KickClockLocked(lock);
}

void DeviceImpl::InjectErrors(uint32_t ceFlags) {
    Lock lock(KernelLock());
    // Adds to the errors already waiting; they stay until ClearErrorsLocked reports them or the
    // port is opened again.
    pendingErrors_ |= ceFlags;
}

void DeviceImpl::SetEcho(bool on) {
    Lock lock(KernelLock());
    echo_ = on;
}

std::vector<OutputByte> DeviceImpl::Output() const {
    Lock lock(KernelLock());
    return output_;
}

std::string DeviceImpl::OutputText() const {
    Lock lock(KernelLock());
    std::string text;
    for (const OutputByte& b : output_) text += static_cast<char>(b.value);
    return text;
}

std::vector<WriteCall> DeviceImpl::Writes() const {
    Lock lock(KernelLock());
    return writeCalls_;
}

std::vector<LineChange> DeviceImpl::LineHistory() const {
    Lock lock(KernelLock());
    return lineHistory_;
}

std::vector<CommStateCall> DeviceImpl::CommStateHistory() const {
    Lock lock(KernelLock());
    return stateHistory_;
}

// Empties the records only; queues, running transfers, line states and the open count stay as they
// are.
void DeviceImpl::ClearHistory() {
    Lock lock(KernelLock());
    output_.clear();
    writeCalls_.clear();
    lineHistory_.clear();
    stateHistory_.clear();
}

bool DeviceImpl::IsOpen() const {
    Lock lock(KernelLock());
    return port_ != nullptr;
}

uint32_t DeviceImpl::OpenCount() const {
    Lock lock(KernelLock());
    return openCount_;
}

plat::DCB DeviceImpl::CommState() const {
    Lock lock(KernelLock());
    return dcb_;
}

plat::COMMTIMEOUTS DeviceImpl::Timeouts() const {
    Lock lock(KernelLock());
    return timeouts_;
}

uint32_t DeviceImpl::InQueue() const {
    Lock lock(KernelLock());
    return inQueue_;
}

uint32_t DeviceImpl::OutQueue() const {
    Lock lock(KernelLock());
    return outQueue_;
}

uint32_t DeviceImpl::BufferedInput() const {
    Lock lock(KernelLock());
    // Counts bytes that have arrived and that no read has taken; those still on the wire are in
    // input_ and are left out.
    return static_cast<uint32_t>(rx_.size());
}

// Counting starts afresh here, so n = 1 means the next call of this kind. Each operation has one
// arm: a second FailNth replaces the first, and n = 0 disarms it.
void DeviceImpl::FailNth(Fault op, uint64_t n, uint32_t error) {
    Lock lock(KernelLock());
    Arm& arm = arms_[op];
    arm.calls = 0;
    arm.failAt = n;
    arm.error = error ? error : plat::ERROR_GEN_FAILURE;
}

void DeviceImpl::SetProfile(const DeviceProfile& profile) {
    Lock lock(KernelLock());
    profile_ = profile;
}

DeviceProfile DeviceImpl::Profile() const {
    Lock lock(KernelLock());
    return profile_;
}

bool DeviceImpl::ShouldFailLocked(Fault op, uint32_t* error) {
    uint32_t global = plat::ERROR_GEN_FAILURE;
    // When this check fires, the device's own arm is not consulted, so the call does not count
    // towards its FailNth number.
    if (ShouldFail(op, &global)) {
        *error = global;
        return true;
    }
    return DeviceArmFiresLocked(op, error);
}

bool DeviceImpl::DeviceArmFiresLocked(Fault op, uint32_t* error) {
    *error = plat::ERROR_GEN_FAILURE;
    auto it = arms_.find(op);
    if (it == arms_.end() || it->second.failAt == 0) return false;
    // Armed with n = 3, the first two calls count and pass, and the third fires.
    if (++it->second.calls != it->second.failAt) return false;
    // An arm fires once; zero marks it spent, and later calls are not counted.
    it->second.failAt = 0;
    *error = it->second.error;
    NoteFaultFired();
    return true;
}

void DeviceImpl::OpenLocked(PortObj* port) {
    port_ = port;
    ++openCount_;
    // Input that nobody read and old errors do not carry over to the new user. Characters still in
    // input_ do stay, and reach this port when their time comes.
    rx_.clear();
    pendingErrors_ = 0;
    // The settings are the last user's; their line controls apply now.
    const uint32_t dtr = DtrControl(dcb_), rts = RtsControl(dcb_);
    // Any other control value, toggle included, opens with the line off.
    SetOwnLineLocked(&dtr_, "DTR", dtr == kControlEnable || dtr == kControlHandshake);
    SetOwnLineLocked(&rts_, "RTS", rts == kControlEnable || rts == kControlHandshake);
}

void DeviceImpl::CloseLocked() {
    // Every transfer must end before the port goes, since each points into memory of its caller
    // and holds event references. The read ends first, then the queued writes, then those an
    // earlier purge or write call left in deferred_.
    AbortReadLocked();
    while (!pendingWrites_.empty()) FinishWriteLocked(kStatusCancelled, NowLocked());
    while (!deferred_.empty()) DeliverDeferredLocked();
    // What the driver's buffer holds still goes out: serial.sys lets the
    // FIFO empty before the close completes.
    port_ = nullptr;
    SetOwnLineLocked(&dtr_, "DTR", false);
    SetOwnLineLocked(&rts_, "RTS", false);
}

bool DeviceImpl::GetStateLocked(plat::DCB* dcb) const {
    *dcb = dcb_;
    return true;
}

bool DeviceImpl::SetStateLocked(const plat::DCB& dcb) {
    const uint32_t flowControl = dcb.flags & (plat::DCB_fOutxCtsFlow | plat::DCB_fOutxDsrFlow);
    // Refused settings return before anything is stored, so neither dcb_ nor the history shows
    // them.
    if (!DcbIsValid(dcb) || (flowControl & profile_.refusedFlowControl) != 0) {
        SetLastErrorCode(plat::ERROR_INVALID_PARAMETER);
        return false;
    }
    stateHistory_.push_back({NowLocked(), dcb});
    // The lines follow a control field when it changes, as serial.sys
    // applies its hand-flow settings; settings that keep the field leave
    // the lines as they are, unless the profile re-applies ENABLE.
    const uint32_t dtrControl = DtrControl(dcb), rtsControl = RtsControl(dcb);
    // Example: DTR was enabled, then dropped with CLRDTR, and the same settings are set again. The
    // field is unchanged, so DTR stays off, but with reappliesLineControl it comes back on.
    const bool reapply = profile_.reappliesLineControl;
    const bool dtrChanged = dtrControl != DtrControl(dcb_) || (reapply && dtrControl == kControlEnable);
    const bool rtsChanged = rtsControl != RtsControl(dcb_) || (reapply && rtsControl == kControlEnable);
    // Must follow the comparisons above, which need the old settings, and precede ProcessLocked,
    // which reads the new ones.
    dcb_ = dcb;
    if (dtrChanged) SetOwnLineLocked(&dtr_, "DTR", dtrControl == kControlEnable || dtrControl == kControlHandshake);
    if (rtsChanged) SetOwnLineLocked(&rts_, "RTS", rtsControl == kControlEnable || rtsControl == kControlHandshake);
    // New flow-control flags may release output that was held. A character already on the line
    // keeps the end time it was given at the old rate.
    ProcessLocked(NowLocked());
    return true;
}

void DeviceImpl::SetupLocked(uint32_t in, uint32_t out) {
    // A size of 0 is kept as given; StepLocked then limits the input to kDefaultQueueBytes.
    inQueue_ = in;
    outQueue_ = out;
}

// Transfers under way keep the total time-out worked out when they were issued, but the read
// interval is looked up afresh each time, so a change to it affects a pending read too.
void DeviceImpl::SetTimeoutsLocked(const plat::COMMTIMEOUTS& t) { timeouts_ = t; }

bool DeviceImpl::EscapeLocked(uint32_t function) {
    // A line that its handshake drives cannot be set by hand.
    const bool dtrCall = function == plat::SETDTR || function == plat::CLRDTR;
    const bool rtsCall = function == plat::SETRTS || function == plat::CLRRTS;
    const uint32_t rts = RtsControl(dcb_);
    if ((dtrCall && DtrControl(dcb_) == kControlHandshake) ||
        (rtsCall && (rts == kControlHandshake || rts == kRtsControlToggle))) {
        SetLastErrorCode(plat::ERROR_INVALID_PARAMETER);
        return false;
    }
    // No ProcessLocked is needed after a change here: output is gated by CTS and DSR, not by the
    // port's own lines.
    switch (function) {
    case plat::SETDTR: SetOwnLineLocked(&dtr_, "DTR", true); return true;
    case plat::CLRDTR: SetOwnLineLocked(&dtr_, "DTR", false); return true;
    case plat::SETRTS: SetOwnLineLocked(&rts_, "RTS", true); return true;
    case plat::CLRRTS: SetOwnLineLocked(&rts_, "RTS", false); return true;
    default: SetLastErrorCode(plat::ERROR_INVALID_PARAMETER); return false;
    }
}

// Each log entry holds the state of both lines after a change, and shows once it is old enough:
// with a delay of 5000, a change at 10000 is seen from 15000 on. Flow control reads cts_ and dsr_
// directly, so output can stop before this status shows why.
uint32_t DeviceImpl::ModemStatusLocked() {
    const uint64_t now = NowLocked();
    const uint64_t delay = profile_.modemStatusDelayMicros;
    while (!lineLog_.empty() && lineLog_.front().first + delay <= now) {
        seenStatus_ = lineLog_.front().second;
        lineLog_.pop_front();
    }
    return seenStatus_;
}

void DeviceImpl::ClearErrorsLocked(uint32_t* errors, plat::COMSTAT* status) {
    if (errors) *errors = pendingErrors_;
    // Reading the errors clears them, even when the caller passed no place to store them.
    pendingErrors_ = 0;
    if (status) {
        status->flags = 0;
        // A hold is reported only while a write is waiting for the line.
        const bool waiting = !pendingWrites_.empty();
        if (waiting && (dcb_.flags & plat::DCB_fOutxCtsFlow) && !cts_) status->flags |= 1u;  // fCtsHold
        if (waiting && (dcb_.flags & plat::DCB_fOutxDsrFlow) && !dsr_) status->flags |= 2u;  // fDsrHold
        status->cbInQue = static_cast<uint32_t>(rx_.size());
        uint32_t out = 0;
        for (const Transfer& w : pendingWrites_) out += w.length - w.done;
        // Example: of a 10-byte write, 4 bytes went into the driver's buffer and 1 of those on to
        // the line; the result is 6 + 3 = 9. Without a driver's buffer, the byte on the line still
        // counts, because done advances when it ends.
        status->cbOutQue = out + static_cast<uint32_t>(txBuffer_.size());
    }
}

void DeviceImpl::PurgeLocked(uint32_t flags) {
    if (flags & plat::PURGE_TXABORT) {
        while (!pendingWrites_.empty()) FinishWriteLocked(kStatusCancelled, NowLocked(), true);
    }
    if (flags & plat::PURGE_RXABORT && read_.overlapped) {
        read_.status = kStatusCancelled;
        // The copy takes over the event references, so read_ can be reset without releasing them.
        // The OVERLAPPED stays pending until the deferred transfer is delivered, as with the
        // writes aborted above.
        deferred_.push_back(read_);
        read_ = Transfer{};
    }
    // A character already on the line has left txBuffer_ and still goes out.
    if (flags & plat::PURGE_TXCLEAR) txBuffer_.clear();
    if (flags & plat::PURGE_RXCLEAR) rx_.clear();
}

bool DeviceImpl::ReadLocked(uint8_t* buffer, uint32_t length, plat::OVERLAPPED* ov, EventObj* event,
                EventObj* syncDone, uint32_t* transferred) {
    // Brings in what is due by now, so that the checks below see every byte that has arrived and
    // an earlier read that has ended no longer blocks this one.
    ProcessLocked(NowLocked());
    // One read at a time: read_ is a single slot, and a non-null overlapped marks it taken.
    if (read_.overlapped) {
        SetLastErrorCode(plat::ERROR_INVALID_PARAMETER);
        return false;
    }
    const plat::COMMTIMEOUTS& t = timeouts_;
    // In this setting a read returns what is buffered, even if that is nothing.
    const bool immediate = t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 &&
                           t.ReadTotalTimeoutConstant == 0;
    // The one combination in which MAXDWORD means "return as soon as a byte is there".
    const bool firstByte = t.ReadIntervalTimeout == kMaxDword &&
                           t.ReadTotalTimeoutMultiplier == kMaxDword &&
                           t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != kMaxDword;
    // A read of length 0 also ends here, since the queue size is at least 0. No event reference is
    // taken on this path.
    if (immediate || rx_.size() >= length || (firstByte && !rx_.empty())) {
        uint32_t n = TakeInputLocked(buffer, length);
        if (transferred) *transferred = n;
        ov->Internal = kStatusSuccess;
        ov->InternalHigh = n;
        if (event) SetEventLocked(event);
        return true;
    }
    read_ = Transfer{};
    read_.what = "read";
    read_.overlapped = ov;
    read_.event = event;
    read_.buffer = buffer;
    read_.length = length;
    read_.endsAtFirstByte = firstByte;
    // In first-byte mode the multiplier is a marker, not a factor. Otherwise a multiplier of 2, a
    // length of 10 and a constant of 50 give 70 ms.
    const uint64_t total =
        firstByte ? t.ReadTotalTimeoutConstant
                  : uint64_t{t.ReadTotalTimeoutMultiplier} * length + t.ReadTotalTimeoutConstant;
    // A total of 0 means no total limit; the read then ends when full, by the interval, or by
    // being cancelled.
    read_.timed = total != 0;
    read_.deadline = TimerDueLocked(NowLocked() + total * 1000);
    // The reference keeps the event alive until CompleteLocked, even if the caller closes its
    // handle. The reset clears a signal left from an earlier transfer, which would end a wait too
    // soon.
    if (event) {
        AddRefLocked(event);
        ResetEventLocked(event);
    }
    read_.syncDone = syncDone;
    if (syncDone) AddRefLocked(syncDone);
    ov->Internal = kStatusPending;
    ov->InternalHigh = 0;
    // Empties rx_ without filling the read, since fewer than length bytes were there.
    // FeedReadLocked keeps this up, so rx_ is empty whenever a read is pending.
    read_.done = TakeInputLocked(buffer, length);
    // Bytes taken from the buffer start the interval timer, as a byte arriving would.
    if (read_.done) lastArrival_ = NowLocked();
    if (transferred) *transferred = 0;
    SetLastErrorCode(plat::ERROR_IO_PENDING);
    return false;
}

bool DeviceImpl::WriteLocked(const uint8_t* data, uint32_t length, plat::OVERLAPPED* ov, EventObj* event,
                 EventObj* syncDone, uint32_t* transferred) {
    // Lets earlier transfers finish first, so that one sharing this event signals it before the
    // reset below, not after.
    ProcessLocked(NowLocked());
    writeCalls_.push_back({NowLocked(), length});
    // An empty write must not reach pendingWrites_: StepLocked takes it that the front write has
    // at least one byte left.
    if (length == 0) {
        if (transferred) *transferred = 0;
        ov->Internal = kStatusSuccess;
        ov->InternalHigh = 0;
        if (event) SetEventLocked(event);
        return true;
    }
    Transfer w;
    w.overlapped = ov;
    w.event = event;
    // Writes share the Transfer type with reads, hence the cast; the bytes are only read. They are
    // not copied, so the caller's buffer must stay valid until the write ends.
    w.buffer = const_cast<uint8_t*>(data);
    w.length = length;
    const uint64_t total =
        uint64_t{timeouts_.WriteTotalTimeoutMultiplier} * length + timeouts_.WriteTotalTimeoutConstant;
    w.timed = total != 0;
    // Kept apart from the deadline so that the full time can be granted again when the write
    // reaches the front of the queue.
    w.totalMicros = total * 1000;
    // Right for a write that goes to the line at once; one queued behind
    // another gets its deadline when it reaches the line (FinishWriteLocked).
    w.deadline = NowLocked() + w.totalMicros;
    if (event) {
        AddRefLocked(event);
        ResetEventLocked(event);
    }
    w.syncDone = syncDone;
    if (syncDone) AddRefLocked(syncDone);
    ov->Internal = kStatusPending;
    ov->InternalHigh = 0;
    pendingWrites_.push_back(w);
    // While this is set, StepLocked delivers nothing from deferred_, and FinishWriteLocked puts a
    // finished write there unless the profile lets writes complete in the call. Even a write the
    // buffer took whole can thus return as pending.
    inWriteCall_ = true;
    ProcessLocked(NowLocked());
    inWriteCall_ = false;
    if (ov->Internal != kStatusPending) {
        // Taken whole by the driver's buffer while the call ran.
        if (transferred) *transferred = static_cast<uint32_t>(ov->InternalHigh);
        SetLastErrorCode(plat::ERROR_SUCCESS);
        return true;
    }
    if (transferred) *transferred = 0;
    SetLastErrorCode(plat::ERROR_IO_PENDING);
    return false;
}

// Tells whether the half-open range touches a buffer or OVERLAPPED still in use. For a range from
// 100 to 110, a buffer at 105 overlaps and one at 110 does not. The whole buffer counts, including
// the part already transferred.
bool DeviceImpl::UsesMemoryLocked(uintptr_t begin, uintptr_t end, const char** what) const {
    const auto within = [&](const void* at, size_t length) {
        const auto from = reinterpret_cast<uintptr_t>(at);
        return from < end && begin < from + length;
    };
    const auto uses = [&](const Transfer& t) {
        return within(t.buffer, t.length) || within(t.overlapped, sizeof(plat::OVERLAPPED));
    };
    if (read_.overlapped && uses(read_)) {
        *what = "read";
        return true;
    }
    for (const Transfer& w : pendingWrites_) {
        if (uses(w)) {
            *what = "write";
            return true;
        }
    }
    for (const Transfer& t : deferred_) {
        if (uses(t)) {
            *what = t.what;
            return true;
        }
    }
    return false;
}

bool DeviceImpl::IsTransferEventLocked(const EventObj* e, const char** what) const {
    if (read_.overlapped && read_.event == e) {
        *what = "read";
        return true;
    }
    for (const Transfer& w : pendingWrites_) {
        if (w.event == e) {
            *what = "write";
            return true;
        }
    }
    for (const Transfer& t : deferred_) {
        if (t.event == e) {
            *what = t.what;
            return true;
        }
    }
    return false;
}

// Must agree with StepLocked on what is due and on the rounding; an event missing here would give
// the clock no reason to stop for it. A write held by flow control without a time-out adds
// nothing, as a line or settings change releases it.
bool DeviceImpl::NextEventLocked(uint64_t* when) const {
    bool any = false;
    auto consider = [&](uint64_t t) {
        if (!any || t < *when) *when = t;
        any = true;
    };
    if (!deferred_.empty()) consider(NowLocked());
    // Looking at the front is enough, because ScheduleInputLocked appends in order of arrival.
    if (!input_.empty()) consider(CeilMicros(input_.front().arrival));
    if (txBusy_) consider(CeilMicros(txEnd_));
    // Only the front write's time-out is running; those behind it get theirs on reaching the
    // front.
    if (!pendingWrites_.empty() && pendingWrites_.front().timed) consider(pendingWrites_.front().deadline);
    if (read_.overlapped) {
        if (read_.timed) consider(read_.deadline);
        if (read_.done > 0 && timeouts_.ReadIntervalTimeout != 0 &&
            timeouts_.ReadIntervalTimeout != kMaxDword) {
            consider(IntervalDueLocked());
        }
    }
    return any;
}

void DeviceImpl::ProcessLocked(uint64_t now) {
    // Repeat until nothing more happens at this instant: a byte that ends
    // lets the next one start, an echo schedules input, and so on.
    for (int guard = 0; guard < 1 << 20; ++guard) {
        // The loop's limit of 1048576 steps guarantees that it ends.
        if (!StepLocked(now)) return;
    }
}

double DeviceImpl::CharTimeLocked() const { return CharMicros(dcb_); }

void DeviceImpl::SetLine(bool* line, bool on) {
    Lock lock(KernelLock());
    *line = on;
    // Built after the line was set, so the entry holds the new state, together with the other
    // line's. The processing that follows can start output the line had held back.
    lineLog_.emplace_back(NowLocked(), (cts_ ? plat::MS_CTS_ON : 0u) | (dsr_ ? plat::MS_DSR_ON : 0u));
    ProcessLocked(NowLocked());
    KickClockLocked(lock);
}

void DeviceImpl::RecordLineLocked(const char* what, bool on) { lineHistory_.push_back({NowLocked(), what, on}); }

void DeviceImpl::SetOwnLineLocked(bool* line, const char* what, bool on) {
    // Setting a line to the state it has leaves no entry, so the history shows real changes.
    if (*line == on) return;
    *line = on;
    RecordLineLocked(what, on);
}

void DeviceImpl::ScheduleInputLocked(const std::string& bytes, double start) {
    // Starting no earlier than inputEnd_ keeps input_ in time order. Times stay fractional: at
    // 115200 baud with 10-bit characters, three bytes from 0 arrive at 86.81, 173.61 and 260.42,
    // without rounding errors adding up.
    double t = std::max(start, inputEnd_);
    const double c = CharTimeLocked();
    for (unsigned char b : bytes) {
        t += c;
        input_.push_back({t, b});
    }
    inputEnd_ = t;
}

uint32_t DeviceImpl::TakeInputLocked(uint8_t* buffer, uint32_t length) {
    uint32_t n = 0;
    while (n < length && !rx_.empty()) {
        buffer[n++] = rx_.front();
        rx_.pop_front();
    }
    return n;
}

// Asked before a character starts, not while it is on the line, so one under way finishes when CTS
// or DSR drops. With both flags set, both lines must be on.
bool DeviceImpl::FlowAllowsLocked() const {
    if ((dcb_.flags & plat::DCB_fOutxCtsFlow) && !cts_) return false;
    if ((dcb_.flags & plat::DCB_fOutxDsrFlow) && !dsr_) return false;
    return true;
}

void DeviceImpl::CompleteLocked(Transfer* t, uintptr_t status) {
    // The outcome is in place before any event is set, so a woken waiter finds it complete.
    t->overlapped->Internal = status;
    t->overlapped->InternalHigh = t->done;
    for (EventObj* e : {t->event, t->syncDone}) {
        if (!e) continue;
        SetEventLocked(e);
        ReleaseRefLocked(e);
    }
    // Marks the slot free, which matters for read_, and prevents a second release of the events.
    t->overlapped = nullptr;
    t->event = nullptr;
    t->syncDone = nullptr;
}

void DeviceImpl::DeliverDeferredLocked() {
    Transfer t = deferred_.front();
    deferred_.pop_front();
    CompleteLocked(&t, t.status);
}

void DeviceImpl::AbortReadLocked() {
    // Bytes the read had already received stay in the caller's buffer and are counted in
    // InternalHigh.
    if (read_.overlapped) CompleteLocked(&read_, kStatusCancelled);
}

void DeviceImpl::FinishWriteLocked(uintptr_t status, uint64_t now, bool later) {
    Transfer w = pendingWrites_.front();
    pendingWrites_.pop_front();
    // Without a driver's buffer the character on the line belongs to the write being ended. With
    // one, it has already left the write and goes out normally.
    if (status != kStatusSuccess && txBusy_ && !profile_.txBufferBytes) {
        // The byte on the line is cut off and does not count.
        txBusy_ = false;
        // Left in the future, this time would be taken by StepLocked as the start of the next
        // character, delaying the next write.
        txEnd_ = static_cast<double>(now);
    }
    if (!pendingWrites_.empty()) {
        // A write's time-out runs from when it reaches the line, not while it queues behind another.
        pendingWrites_.front().deadline = TimerDueLocked(now + pendingWrites_.front().totalMicros);
    }
    if (later || (inWriteCall_ && !profile_.writeCompletesInCall)) {
        w.status = status;
        deferred_.push_back(w);
        return;
    }
    CompleteLocked(&w, status);
}

uint64_t DeviceImpl::IntervalDueLocked() const {
    // Widened before multiplying, since a large interval in microseconds does not fit in 32 bits.
    return TimerDueLocked(lastArrival_ + uint64_t{timeouts_.ReadIntervalTimeout} * 1000);
}

bool DeviceImpl::LineMaySendLocked() const {
    // A profile that does not honour flow control lets the buffer drain even with CTS off.
    return !profile_.txBufferBytes || !profile_.bufferHonoursFlow || FlowAllowsLocked();
}

// Does one thing and reports whether it did. The order settles ties: a byte arriving, or finishing
// its way out, at the very moment of a time-out is counted first, so a transfer it completes ends
// as a success.
bool DeviceImpl::StepLocked(uint64_t now) {
    // A transfer that ended while a call ran, completed from "driver context".
    if (!deferred_.empty() && !inWriteCall_) {
        DeliverDeferredLocked();
        return true;
    }
    // A character that finished arriving.
    if (!input_.empty() && CeilMicros(input_.front().arrival) <= now) {
        Incoming in = input_.front();
        input_.pop_front();
        // Characters that arrive while the port is closed are dropped.
        if (port_) {
            const uint32_t limit = inQueue_ ? inQueue_ : kDefaultQueueBytes;
            // On overflow the new character is lost, and those already queued stay. It still
            // counts as an arrival for the interval timer.
            if (rx_.size() >= limit) {
                pendingErrors_ |= plat::CE_RXOVER;
            } else {
                rx_.push_back(in.value);
            }
            lastArrival_ = now;
            FeedReadLocked();
        }
        return true;
    }
    // A character that finished going out.
    if (txBusy_ && CeilMicros(txEnd_) <= now) {
        txBusy_ = false;
        uint8_t value = lineByte_;
        if (!profile_.txBufferBytes) {
            Transfer& w = pendingWrites_.front();
            // The value is fetched before FinishWriteLocked, which removes the write that w refers
            // to.
            value = w.buffer[w.done++];
            if (w.done == w.length) FinishWriteLocked(kStatusSuccess, now);
        }
        output_.push_back({value, now});
        // The echo starts from the exact end of the character, not the rounded time: one ending at
        // 1041.67 is back at 2083.33.
        if (echo_) ScheduleInputLocked(std::string(1, static_cast<char>(value)), txEnd_);
        return true;
    }
    // A write whose time is up.
    if (!pendingWrites_.empty() && pendingWrites_.front().timed && pendingWrites_.front().deadline <= now) {
        // The bytes sent so far stay counted, and the calls in serial_calls.cpp report this status
        // as a success with a short count.
        FinishWriteLocked(kStatusTimeout, now);
        return true;
    }
    // The driver's buffer takes the next byte of a write.
    if (profile_.txBufferBytes && !pendingWrites_.empty() && txBuffer_.size() < profile_.txBufferBytes &&
        (profile_.bufferFillsWhileHeld || FlowAllowsLocked())) {
        Transfer& w = pendingWrites_.front();
        // Filling takes no simulated time. With room for 16 bytes, an idle line and flow allowed,
        // a 20-byte write places 16, one moves to the line, and a 17th follows, leaving 3. The
        // write ends when its last byte enters the buffer, not when it has gone out.
        txBuffer_.push_back(w.buffer[w.done++]);
        if (w.done == w.length) FinishWriteLocked(kStatusSuccess, now);
        return true;
    }
    // The next character may start.
    const bool next = profile_.txBufferBytes ? !txBuffer_.empty() : !pendingWrites_.empty();
    if (!txBusy_ && next && (profile_.txBufferBytes ? LineMaySendLocked() : FlowAllowsLocked())) {
        if (profile_.txBufferBytes) {
            // Held apart from txBuffer_ from here on, so its place in the buffer is free at once
            // and a purge cannot remove it.
            lineByte_ = txBuffer_.front();
            txBuffer_.pop_front();
        }
        txBusy_ = true;
        // Back to back with a character that ended at this instant the line
        // keeps its exact rate; now is that end rounded up to the microsecond.
        const double start = CeilMicros(txEnd_) >= now ? txEnd_ : static_cast<double>(now);
        // At 9600 baud, a character ending at 1041.67 is handled at 1042, yet the next ends at
        // 2083.33 rather than 2083.67.
        txEnd_ = start + CharTimeLocked();
        return true;
    }
    // A read whose time is up, by its total or by the gap after a byte.
    if (read_.overlapped) {
        const uint32_t interval = timeouts_.ReadIntervalTimeout;
        // The interval counts only once the read has a byte, so without a total limit a read waits
        // for its first byte indefinitely.
        if ((read_.timed && read_.deadline <= now) ||
            (read_.done > 0 && interval != 0 && interval != kMaxDword && IntervalDueLocked() <= now)) {
            CompleteLocked(&read_, kStatusTimeout);
            return true;
        }
    }
    return false;
}

void DeviceImpl::FeedReadLocked() {
    if (!read_.overlapped) return;
    // Takes only what still fits; done marks both the count and the place where the next byte
    // goes.
    read_.done += TakeInputLocked(read_.buffer + read_.done, read_.length - read_.done);
    if (read_.done == read_.length || (read_.endsAtFirstByte && read_.done > 0)) {
        CompleteLocked(&read_, kStatusSuccess);
    }
}

namespace {

std::map<std::string, std::unique_ptr<DeviceImpl>>& DevicesLocked() {
    // Allocated once and not destroyed at exit, so devices stay usable while other statics are
    // torn down. The map's order by name makes every walk over the devices repeatable.
    static auto* devices = new std::map<std::string, std::unique_ptr<DeviceImpl>>;
    return *devices;
}

}  // namespace

// The profile CreateDevice gives to new devices; those that exist already keep their own.
DeviceProfile& RunProfileLocked() {
    static DeviceProfile profile;
    return profile;
}

bool DevicesNextEventLocked(uint64_t* when) {
    bool any = false;
    for (auto& entry : DevicesLocked()) {
        uint64_t t = 0;
        if (entry.second->NextEventLocked(&t) && (!any || t < *when)) {
            *when = t;
            any = true;
        }
    }
    return any;
}

void DevicesProcessLocked(uint64_t now) {
    for (auto& entry : DevicesLocked()) entry.second->ProcessLocked(now);
}

PortObj* OpenPortOfLocked(const Device* device) {
    // The cast relies on every Device being a DeviceImpl, as those made by CreateDevice are.
    return static_cast<const DeviceImpl*>(device)->PortLocked();
}

DeviceImpl* DeviceNamedLocked(const std::string& name) {
    auto it = DevicesLocked().find(name);
    return it == DevicesLocked().end() ? nullptr : it->second.get();
}

void ResetDevicesLocked() {
    ResetRemovalsLocked();
    // Destroys the devices, so pointers from CreateDevice and FindDevice must not be used
    // afterwards.
    DevicesLocked().clear();
}

// Gives text such as "read on COM3", or an empty string when no pending or deferred transfer uses
// the event.
std::string DescribeTransferEventLocked(const EventObj* event) {
    for (auto& entry : DevicesLocked()) {
        const char* what = nullptr;
        if (entry.second->IsTransferEventLocked(event, &what)) return std::string(what) + " on " + entry.first;
    }
    return {};
}

std::string DescribeTransferInLocked(const void* begin, size_t size) {
    const auto from = reinterpret_cast<uintptr_t>(begin);
    for (auto& entry : DevicesLocked()) {
        const char* what = nullptr;
        if (entry.second->UsesMemoryLocked(from, from + size, &what)) {
            return std::string(what) + " on " + entry.first;
        }
    }
    return {};
}

}  // namespace detail

using namespace detail;

Device* CreateDevice(const std::string& portName) {
    Lock lock(KernelLock());
    auto& slot = DevicesLocked()[portName];
    // An existing device is returned as it is, with its settings, history and profile.
    if (!slot) slot = std::make_unique<DeviceImpl>(portName, RunProfileLocked());
    return slot.get();
}

Device* FindDevice(const std::string& portName) {
    Lock lock(KernelLock());
    auto it = DevicesLocked().find(portName);
    return it == DevicesLocked().end() ? nullptr : it->second.get();
}

double CharMicros(const plat::DCB& dcb) {
    // One start bit, the data bits, an optional parity bit and the stop bits: 8 data bits with
    // parity and one stop bit make 11 bits, about 572.92 microseconds at 19200 baud.
    double bits = 1.0 + dcb.ByteSize + (dcb.Parity != plat::NOPARITY ? 1.0 : 0.0);
    bits += dcb.StopBits == plat::ONESTOPBIT ? 1.0 : dcb.StopBits == 1 ? 1.5 : 2.0;
    // The fallback avoids a division by zero for a DCB that was never filled in.
    const double baud = dcb.BaudRate ? dcb.BaudRate : 9600.0;
    return bits * 1e6 / baud;
}

}  // namespace sim
