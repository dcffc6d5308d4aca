// Simulated serial devices: the far end of a null-modem cable, and the
// plat:: serial calls that talk to them.
//
// Everything runs on kernel time under the kernel lock. Bytes take the
// character time of the port's current settings; output moves only while the
// flow-control lines the DCB names are on; reads and writes end by the
// COMMTIMEOUTS rules of a Win32 serial driver. A transfer ends by filling in
// its OVERLAPPED and setting its event, which wakes the waiter through the
// kernel like any other SetEvent.
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "platform/sim/call_counter.h"
#include "platform/sim/kernel_state.h"

namespace sim {
namespace detail {

constexpr uint32_t kDefaultQueueBytes = 4096;
constexpr uint32_t kMaxDword = 0xFFFFFFFFu;

plat::DCB DefaultDcb() {
    plat::DCB dcb{};
    dcb.DCBlength = sizeof(plat::DCB);
    dcb.BaudRate = 9600;
    dcb.flags = plat::DCB_fBinary;
    dcb.ByteSize = 8;
    dcb.Parity = plat::NOPARITY;
    dcb.StopBits = plat::ONESTOPBIT;
    return dcb;
}

uint64_t CeilMicros(double t) { return t <= 0 ? 0 : static_cast<uint64_t>(std::ceil(t - 1e-6)); }

struct Transfer {
    plat::OVERLAPPED* overlapped = nullptr;
    EventObj* event = nullptr;  // referenced while the transfer runs
    uint8_t* buffer = nullptr;  // reads write here, writes read from here
    uint32_t length = 0;
    uint32_t done = 0;
    bool timed = false;
    uint64_t totalMicros = 0;  // the total time-out, counted from the start of the transfer
    uint64_t deadline = 0;
    bool endsAtFirstByte = false;  // a read with MAXDWORD interval and multiplier
};

class DeviceImpl final : public Device {
public:
    explicit DeviceImpl(std::string name) : name_(std::move(name)) {}

    // ---- test controls (public interface) ----
    void SetCts(bool on) override { SetLine(&cts_, on); }
    void SetDsr(bool on) override { SetLine(&dsr_, on); }
    bool Dtr() const override {
        Lock lock(KernelLock());
        return dtr_;
    }
    bool Rts() const override {
        Lock lock(KernelLock());
        return rts_;
    }
    void Send(const std::string& bytes, uint32_t gapMs) override {
        Lock lock(KernelLock());
        const double idleFrom = std::max(static_cast<double>(NowLocked()), inputEnd_);
        ScheduleInputLocked(bytes, idleFrom + gapMs * 1000.0);
        ProcessLocked(NowLocked());
        KickClockLocked(lock);
    }
    void InjectErrors(uint32_t ceFlags) override {
        Lock lock(KernelLock());
        pendingErrors_ |= ceFlags;
    }
    void SetEcho(bool on) override {
        Lock lock(KernelLock());
        echo_ = on;
    }
    std::vector<OutputByte> Output() const override {
        Lock lock(KernelLock());
        return output_;
    }
    std::string OutputText() const override {
        Lock lock(KernelLock());
        std::string text;
        for (const OutputByte& b : output_) text += static_cast<char>(b.value);
        return text;
    }
    std::vector<WriteCall> Writes() const override {
        Lock lock(KernelLock());
        return writes_;
    }
    std::vector<LineChange> LineHistory() const override {
        Lock lock(KernelLock());
        return lineHistory_;
    }
    std::vector<CommStateCall> CommStateHistory() const override {
        Lock lock(KernelLock());
        return stateHistory_;
    }
    void ClearHistory() override {
        Lock lock(KernelLock());
        output_.clear();
        writes_.clear();
        lineHistory_.clear();
        stateHistory_.clear();
    }
    bool IsOpen() const override {
        Lock lock(KernelLock());
        return port_ != nullptr;
    }
    uint32_t OpenCount() const override {
        Lock lock(KernelLock());
        return openCount_;
    }
    plat::DCB CommState() const override {
        Lock lock(KernelLock());
        return dcb_;
    }
    plat::COMMTIMEOUTS Timeouts() const override {
        Lock lock(KernelLock());
        return timeouts_;
    }
    uint32_t InQueue() const override {
        Lock lock(KernelLock());
        return inQueue_;
    }
    uint32_t OutQueue() const override {
        Lock lock(KernelLock());
        return outQueue_;
    }
    uint32_t BufferedInput() const override {
        Lock lock(KernelLock());
        return static_cast<uint32_t>(rx_.size());
    }
    void FailNth(Fault op, uint64_t n, uint32_t error) override {
        Lock lock(KernelLock());
        Arm& arm = arms_[op];
        arm.calls = 0;
        arm.failAt = n;
        arm.error = error ? error : plat::ERROR_GEN_FAILURE;
    }

    // ---- kernel side ----
    const std::string& Name() const { return name_; }
    PortObj* Port() const { return port_; }

    // Counts the call for the global and the per-device fault arming.
    bool ShouldFailLocked(Fault op, uint32_t* error) {
        uint32_t global = plat::ERROR_GEN_FAILURE;
        if (ShouldFail(op, &global)) {
            *error = global;
            return true;
        }
        return DeviceArmFiresLocked(op, error);
    }

    // Counts the call for this device's fault arming only.
    bool DeviceArmFiresLocked(Fault op, uint32_t* error) {
        *error = plat::ERROR_GEN_FAILURE;
        auto it = arms_.find(op);
        if (it == arms_.end() || it->second.failAt == 0) return false;
        if (++it->second.calls != it->second.failAt) return false;
        it->second.failAt = 0;
        *error = it->second.error;
        NoteFaultFired();
        return true;
    }

    void OpenLocked(PortObj* port) {
        port_ = port;
        ++openCount_;
        rx_.clear();
        pendingErrors_ = 0;
        stateSet_ = false;
    }

    void CloseLocked() {
        AbortReadLocked();
        while (!writes_q_.empty()) FinishWriteLocked(kStatusCancelled, NowLocked());
        port_ = nullptr;
        SetOwnLine(&dtr_, "DTR", false);
        SetOwnLine(&rts_, "RTS", false);
        dcb_ = DefaultDcb();
    }

    bool GetState(plat::DCB* dcb) const {
        *dcb = dcb_;
        return true;
    }

    bool SetState(const plat::DCB& dcb) {
        if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > 4 ||
            dcb.StopBits > 2) {
            SetLastErrorCode(plat::ERROR_INVALID_PARAMETER);
            return false;
        }
        stateHistory_.push_back({NowLocked(), dcb});
        // The lines follow a control field when it changes (or at the first
        // set-up after an open), as a serial driver applies its hand-flow
        // settings; settings that keep the field leave the lines as they are.
        const uint32_t dtrControl = (dcb.flags / plat::DCB_fDtrControlLow) & 3;
        const uint32_t rtsControl = (dcb.flags / plat::DCB_fRtsControlLow) & 3;
        const bool dtrChanged = !stateSet_ || dtrControl != ((dcb_.flags / plat::DCB_fDtrControlLow) & 3);
        const bool rtsChanged = !stateSet_ || rtsControl != ((dcb_.flags / plat::DCB_fRtsControlLow) & 3);
        dcb_ = dcb;
        stateSet_ = true;
        if (dtrChanged) SetOwnLine(&dtr_, "DTR", dtrControl == 1);
        if (rtsChanged) SetOwnLine(&rts_, "RTS", rtsControl == 1);
        ProcessLocked(NowLocked());
        return true;
    }

    void Setup(uint32_t in, uint32_t out) {
        inQueue_ = in;
        outQueue_ = out;
    }

    void SetTimeouts(const plat::COMMTIMEOUTS& t) { timeouts_ = t; }

    bool Escape(uint32_t function) {
        switch (function) {
        case plat::SETDTR: SetOwnLine(&dtr_, "DTR", true); return true;
        case plat::CLRDTR: SetOwnLine(&dtr_, "DTR", false); return true;
        case plat::SETRTS: SetOwnLine(&rts_, "RTS", true); return true;
        case plat::CLRRTS: SetOwnLine(&rts_, "RTS", false); return true;
        default: SetLastErrorCode(plat::ERROR_INVALID_PARAMETER); return false;
        }
    }

    uint32_t ModemStatus() const {
        return (cts_ ? plat::MS_CTS_ON : 0) | (dsr_ ? plat::MS_DSR_ON : 0);
    }

    void ClearErrors(uint32_t* errors, plat::COMSTAT* status) {
        if (errors) *errors = pendingErrors_;
        pendingErrors_ = 0;
        if (status) {
            status->flags = 0;
            const bool waiting = !writes_q_.empty();
            if (waiting && (dcb_.flags & plat::DCB_fOutxCtsFlow) && !cts_) status->flags |= 1u;  // fCtsHold
            if (waiting && (dcb_.flags & plat::DCB_fOutxDsrFlow) && !dsr_) status->flags |= 2u;  // fDsrHold
            status->cbInQue = static_cast<uint32_t>(rx_.size());
            uint32_t out = 0;
            for (const Transfer& w : writes_q_) out += w.length - w.done;
            status->cbOutQue = out;
        }
    }

    void Purge(uint32_t flags) {
        if (flags & plat::PURGE_TXABORT) {
            while (!writes_q_.empty()) FinishWriteLocked(kStatusCancelled, NowLocked());
        }
        if (flags & plat::PURGE_RXABORT) AbortReadLocked();
        if (flags & plat::PURGE_RXCLEAR) rx_.clear();
    }

    // True when the read ended at once; false with the transfer running.
    bool Read(uint8_t* buffer, uint32_t length, plat::OVERLAPPED* ov, EventObj* event, uint32_t* transferred) {
        ProcessLocked(NowLocked());
        if (read_.overlapped) {
            SetLastErrorCode(plat::ERROR_INVALID_PARAMETER);
            return false;
        }
        const plat::COMMTIMEOUTS& t = timeouts_;
        const bool immediate = t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 &&
                               t.ReadTotalTimeoutConstant == 0;
        // The one combination in which MAXDWORD means "return as soon as a byte is there".
        const bool firstByte = t.ReadIntervalTimeout == kMaxDword &&
                               t.ReadTotalTimeoutMultiplier == kMaxDword &&
                               t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != kMaxDword;
        if (immediate || rx_.size() >= length || (firstByte && !rx_.empty())) {
            uint32_t n = TakeInput(buffer, length);
            if (transferred) *transferred = n;
            ov->Internal = kStatusSuccess;
            ov->InternalHigh = n;
            if (event) SetEventLocked(event);
            return true;
        }
        read_ = Transfer{};
        read_.overlapped = ov;
        read_.event = event;
        read_.buffer = buffer;
        read_.length = length;
        read_.endsAtFirstByte = firstByte;
        const uint64_t total =
            firstByte ? t.ReadTotalTimeoutConstant
                      : uint64_t{t.ReadTotalTimeoutMultiplier} * length + t.ReadTotalTimeoutConstant;
        read_.timed = total != 0;
        read_.deadline = NowLocked() + total * 1000;
        if (event) {
            AddRefLocked(event);
            ResetEventLocked(event);
        }
        ov->Internal = kStatusPending;
        ov->InternalHigh = 0;
        read_.done = TakeInput(buffer, length);
        // Bytes taken from the buffer start the interval timer, as a byte arriving would.
        if (read_.done) lastArrival_ = NowLocked();
        if (transferred) *transferred = 0;
        SetLastErrorCode(plat::ERROR_IO_PENDING);
        return false;
    }

    bool Write(const uint8_t* data, uint32_t length, plat::OVERLAPPED* ov, EventObj* event, uint32_t* transferred) {
        ProcessLocked(NowLocked());
        writes_.push_back({NowLocked(), length});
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
        w.buffer = const_cast<uint8_t*>(data);
        w.length = length;
        const uint64_t total =
            uint64_t{timeouts_.WriteTotalTimeoutMultiplier} * length + timeouts_.WriteTotalTimeoutConstant;
        w.timed = total != 0;
        w.totalMicros = total * 1000;
        // A write's time-out runs from when it reaches the line, not while it queues behind another.
        w.deadline = NowLocked() + w.totalMicros;
        if (event) {
            AddRefLocked(event);
            ResetEventLocked(event);
        }
        ov->Internal = kStatusPending;
        ov->InternalHigh = 0;
        writes_q_.push_back(w);
        ProcessLocked(NowLocked());
        if (transferred) *transferred = 0;
        SetLastErrorCode(plat::ERROR_IO_PENDING);
        return false;
    }

    // A running transfer whose buffer or OVERLAPPED lies in [begin, end).
    bool UsesMemory(uintptr_t begin, uintptr_t end, const char** what) const {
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
        for (const Transfer& w : writes_q_) {
            if (uses(w)) {
                *what = "write";
                return true;
            }
        }
        return false;
    }

    bool IsTransferEvent(const EventObj* e, const char** what) const {
        if (read_.overlapped && read_.event == e) {
            *what = "read";
            return true;
        }
        for (const Transfer& w : writes_q_) {
            if (w.event == e) {
                *what = "write";
                return true;
            }
        }
        return false;
    }

    // Earliest instant at which something happens on this line.
    bool NextEvent(uint64_t* when) const {
        bool any = false;
        auto consider = [&](uint64_t t) {
            if (!any || t < *when) *when = t;
            any = true;
        };
        if (!input_.empty()) consider(CeilMicros(input_.front().arrival));
        if (txBusy_) consider(CeilMicros(txEnd_));
        if (!writes_q_.empty() && writes_q_.front().timed) consider(writes_q_.front().deadline);
        if (read_.overlapped) {
            if (read_.timed) consider(read_.deadline);
            if (read_.done > 0 && timeouts_.ReadIntervalTimeout != 0 &&
                timeouts_.ReadIntervalTimeout != kMaxDword) {
                consider(lastArrival_ + uint64_t{timeouts_.ReadIntervalTimeout} * 1000);
            }
        }
        return any;
    }

    void ProcessLocked(uint64_t now) {
        // Repeat until nothing more happens at this instant: a byte that ends
        // lets the next one start, an echo schedules input, and so on.
        for (int guard = 0; guard < 1 << 20; ++guard) {
            if (!StepLocked(now)) return;
        }
    }

    void ResetLocked() {
        input_.clear();
        rx_.clear();
    }

private:
    struct Arm {
        uint64_t calls = 0;
        uint64_t failAt = 0;
        uint32_t error = 0;
    };
    struct Incoming {
        double arrival;
        uint8_t value;
    };

    double CharTime() const { return CharMicros(dcb_); }

    void SetLine(bool* line, bool on) {
        Lock lock(KernelLock());
        *line = on;
        ProcessLocked(NowLocked());
        KickClockLocked(lock);
    }

    void RecordLine(const char* what, bool on) { lineHistory_.push_back({NowLocked(), what, on}); }

    void SetOwnLine(bool* line, const char* what, bool on) {
        if (*line == on) return;
        *line = on;
        RecordLine(what, on);
    }

    void ScheduleInputLocked(const std::string& bytes, double start) {
        double t = std::max(start, inputEnd_);
        const double c = CharTime();
        for (unsigned char b : bytes) {
            t += c;
            input_.push_back({t, b});
        }
        inputEnd_ = t;
    }

    uint32_t TakeInput(uint8_t* buffer, uint32_t length) {
        uint32_t n = 0;
        while (n < length && !rx_.empty()) {
            buffer[n++] = rx_.front();
            rx_.pop_front();
        }
        return n;
    }

    bool FlowAllows() const {
        if ((dcb_.flags & plat::DCB_fOutxCtsFlow) && !cts_) return false;
        if ((dcb_.flags & plat::DCB_fOutxDsrFlow) && !dsr_) return false;
        return true;
    }

    void CompleteLocked(Transfer* t, uintptr_t status) {
        t->overlapped->Internal = status;
        t->overlapped->InternalHigh = t->done;
        if (t->event) {
            SetEventLocked(t->event);
            ReleaseRefLocked(t->event);
        }
        t->overlapped = nullptr;
        t->event = nullptr;
    }

    void AbortReadLocked() {
        if (read_.overlapped) CompleteLocked(&read_, kStatusCancelled);
    }

    void FinishWriteLocked(uintptr_t status, uint64_t now) {
        Transfer w = writes_q_.front();
        writes_q_.pop_front();
        if (status != kStatusSuccess && txBusy_) {
            // The byte on the line is cut off and does not count.
            txBusy_ = false;
            txEnd_ = static_cast<double>(now);
        }
        if (!writes_q_.empty()) writes_q_.front().deadline = now + writes_q_.front().totalMicros;
        CompleteLocked(&w, status);
    }

    // One thing that is due at now; false when nothing is.
    bool StepLocked(uint64_t now) {
        // A character that finished arriving.
        if (!input_.empty() && CeilMicros(input_.front().arrival) <= now) {
            Incoming in = input_.front();
            input_.pop_front();
            if (port_) {
                const uint32_t limit = inQueue_ ? inQueue_ : kDefaultQueueBytes;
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
            Transfer& w = writes_q_.front();
            const uint8_t value = w.buffer[w.done++];
            output_.push_back({value, now});
            if (echo_) ScheduleInputLocked(std::string(1, static_cast<char>(value)), txEnd_);
            if (w.done == w.length) FinishWriteLocked(kStatusSuccess, now);
            return true;
        }
        // A write whose time is up.
        if (!writes_q_.empty() && writes_q_.front().timed && writes_q_.front().deadline <= now) {
            FinishWriteLocked(kStatusTimeout, now);
            return true;
        }
        // The next character may start.
        if (!txBusy_ && !writes_q_.empty() && FlowAllows()) {
            txBusy_ = true;
            // Back to back with a character that ended at this instant the line
            // keeps its exact rate; now is that end rounded up to the microsecond.
            const double start = CeilMicros(txEnd_) >= now ? txEnd_ : static_cast<double>(now);
            txEnd_ = start + CharTime();
            return true;
        }
        // A read whose time is up, by its total or by the gap after a byte.
        if (read_.overlapped) {
            const uint32_t interval = timeouts_.ReadIntervalTimeout;
            if ((read_.timed && read_.deadline <= now) ||
                (read_.done > 0 && interval != 0 && interval != kMaxDword &&
                 lastArrival_ + uint64_t{interval} * 1000 <= now)) {
                CompleteLocked(&read_, kStatusTimeout);
                return true;
            }
        }
        return false;
    }

    void FeedReadLocked() {
        if (!read_.overlapped) return;
        read_.done += TakeInput(read_.buffer + read_.done, read_.length - read_.done);
        if (read_.done == read_.length || (read_.endsAtFirstByte && read_.done > 0)) {
            CompleteLocked(&read_, kStatusSuccess);
        }
    }

    std::string name_;
    PortObj* port_ = nullptr;
    uint32_t openCount_ = 0;
    plat::DCB dcb_ = DefaultDcb();
    plat::COMMTIMEOUTS timeouts_{};
    uint32_t inQueue_ = 0;
    uint32_t outQueue_ = 0;
    bool cts_ = true;
    bool dsr_ = true;
    bool dtr_ = false;
    bool rts_ = false;
    bool echo_ = false;
    bool stateSet_ = false;  // SetCommState called since the open
    uint32_t pendingErrors_ = 0;

    std::deque<Incoming> input_;  // on the wire towards the port
    double inputEnd_ = 0;         // when the last scheduled character arrives
    std::deque<uint8_t> rx_;      // arrived, not yet read
    uint64_t lastArrival_ = 0;
    Transfer read_;
    std::deque<Transfer> writes_q_;
    bool txBusy_ = false;
    double txEnd_ = 0;  // when the character on the line (or the last one) ends

    std::vector<OutputByte> output_;
    std::vector<WriteCall> writes_;
    std::vector<LineChange> lineHistory_;
    std::vector<CommStateCall> stateHistory_;
    std::map<Fault, Arm> arms_;
};

namespace {

std::map<std::string, std::unique_ptr<DeviceImpl>>& Devices() {
    static auto* devices = new std::map<std::string, std::unique_ptr<DeviceImpl>>;
    return *devices;
}

uint64_t& CallsOnNoPortLocked() {
    static uint64_t calls = 0;
    return calls;
}

}  // namespace

bool DevicesNextEventLocked(uint64_t* when) {
    bool any = false;
    for (auto& entry : Devices()) {
        uint64_t t = 0;
        if (entry.second->NextEvent(&t) && (!any || t < *when)) {
            *when = t;
            any = true;
        }
    }
    return any;
}

void DevicesProcessLocked(uint64_t now) {
    for (auto& entry : Devices()) entry.second->ProcessLocked(now);
}

void ClosePortLocked(PortObj* port) {
    if (port->device && port->device->Port() == port) port->device->CloseLocked();
    port->device = nullptr;
}

void ResetDevicesLocked() {
    Devices().clear();
    CallsOnNoPortLocked() = 0;
}

std::string DescribeTransferEventLocked(const EventObj* event) {
    for (auto& entry : Devices()) {
        const char* what = nullptr;
        if (entry.second->IsTransferEvent(event, &what)) return std::string(what) + " on " + entry.first;
    }
    return {};
}

std::string DescribeTransferInLocked(const void* begin, size_t size) {
    const auto from = reinterpret_cast<uintptr_t>(begin);
    for (auto& entry : Devices()) {
        const char* what = nullptr;
        if (entry.second->UsesMemory(from, from + size, &what)) {
            return std::string(what) + " on " + entry.first;
        }
    }
    return {};
}

}  // namespace detail

using namespace detail;

Device* CreateDevice(const std::string& portName) {
    Lock lock(KernelLock());
    auto& slot = Devices()[portName];
    if (!slot) slot = std::make_unique<DeviceImpl>(portName);
    return slot.get();
}

Device* FindDevice(const std::string& portName) {
    Lock lock(KernelLock());
    auto it = Devices().find(portName);
    return it == Devices().end() ? nullptr : it->second.get();
}

double CharMicros(const plat::DCB& dcb) {
    double bits = 1.0 + dcb.ByteSize + (dcb.Parity != plat::NOPARITY ? 1.0 : 0.0);
    bits += dcb.StopBits == plat::ONESTOPBIT ? 1.0 : dcb.StopBits == 1 ? 1.5 : 2.0;
    const double baud = dcb.BaudRate ? dcb.BaudRate : 9600.0;
    return bits * 1e6 / baud;
}

uint64_t CallsOnNoPort() {
    Lock lock(KernelLock());
    return CallsOnNoPortLocked();
}

}  // namespace sim

// ---- plat:: serial calls -----------------------------------------------------------

namespace plat {

using namespace sim::detail;

namespace {

// The device of an open port handle, or null with ERROR_INVALID_HANDLE.
DeviceImpl* DeviceOf(Handle port) {
    Object* o = LookupLocked(port);
    if (!o || o->kind != Kind::Port || !static_cast<PortObj*>(o)->device) {
        ++CallsOnNoPortLocked();
        SetLastErrorCode(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<PortObj*>(o)->device;
}

EventObj* EventOf(Handle h) {
    Object* o = LookupLocked(h);
    return o && o->kind == Kind::Event ? static_cast<EventObj*>(o) : nullptr;
}

#define SIM_SERIAL_CALL(op)                        \
    Lock lock(KernelLock());                       \
    CountCallHereLocked(sim::CallOfSerial(op));    \
    DeviceImpl* device = DeviceOf(port);           \
    if (!device) return false;                     \
    uint32_t error = 0;                            \
    if (device->ShouldFailLocked(op, &error)) {    \
        SetLastErrorCode(error);                   \
        return false;                              \
    }

}  // namespace

Handle CreateFile(const char* path, uint32_t access, uint32_t, uint32_t, uint32_t) {
    uint32_t error = ERROR_GEN_FAILURE;
    if (sim::detail::ShouldFail(sim::Fault::CreateFile, &error)) {
        SetLastErrorCode(error ? error : ERROR_GEN_FAILURE);
        return nullptr;
    }
    Lock lock(KernelLock());
    CountCallHereLocked(sim::Call::CreateFile);
    static const char kPrefix[] = "\\\\.\\";
    if (!path || std::strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) {
        SetLastErrorCode(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    auto it = Devices().find(path + sizeof kPrefix - 1);
    if (it == Devices().end()) {
        SetLastErrorCode(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    DeviceImpl* device = it->second.get();
    if (device->DeviceArmFiresLocked(sim::Fault::CreateFile, &error)) {
        SetLastErrorCode(error);
        return nullptr;
    }
    if (device->Port() || (access & (GENERIC_READ | GENERIC_WRITE)) == 0) {
        SetLastErrorCode(device->Port() ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* port = new PortObj;
    port->device = device;
    Handle handle = NewHandleLocked(port);
    device->OpenLocked(port);
    SetLastErrorCode(ERROR_SUCCESS);
    return handle;
}

bool GetCommState(Handle port, DCB* dcb) {
    SIM_SERIAL_CALL(sim::Fault::GetCommState)
    if (!dcb) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    return device->GetState(dcb);
}

bool SetCommState(Handle port, const DCB* dcb) {
    SIM_SERIAL_CALL(sim::Fault::SetCommState)
    if (!dcb) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    return device->SetState(*dcb);
}

bool SetupComm(Handle port, uint32_t inQueue, uint32_t outQueue) {
    SIM_SERIAL_CALL(sim::Fault::SetupComm)
    device->Setup(inQueue, outQueue);
    return true;
}

bool SetCommTimeouts(Handle port, const COMMTIMEOUTS* timeouts) {
    SIM_SERIAL_CALL(sim::Fault::SetCommTimeouts)
    if (!timeouts) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    device->SetTimeouts(*timeouts);
    return true;
}

bool EscapeCommFunction(Handle port, uint32_t function) {
    SIM_SERIAL_CALL(sim::Fault::EscapeCommFunction)
    return device->Escape(function);
}

bool GetCommModemStatus(Handle port, uint32_t* modemStatus) {
    SIM_SERIAL_CALL(sim::Fault::GetCommModemStatus)
    if (!modemStatus) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    *modemStatus = device->ModemStatus();
    return true;
}

bool ClearCommError(Handle port, uint32_t* errors, COMSTAT* status) {
    SIM_SERIAL_CALL(sim::Fault::ClearCommError)
    device->ClearErrors(errors, status);
    return true;
}

bool PurgeComm(Handle port, uint32_t flags) {
    SIM_SERIAL_CALL(sim::Fault::PurgeComm)
    device->Purge(flags);
    return true;
}

bool ReadFile(Handle port, void* buffer, uint32_t length, uint32_t* transferred, OVERLAPPED* overlapped) {
    SIM_SERIAL_CALL(sim::Fault::ReadFile)
    if (!overlapped || (!buffer && length)) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    return device->Read(static_cast<uint8_t*>(buffer), length, overlapped, EventOf(overlapped->hEvent),
                        transferred);
}

bool WriteFile(Handle port, const void* buffer, uint32_t length, uint32_t* transferred,
               OVERLAPPED* overlapped) {
    SIM_SERIAL_CALL(sim::Fault::WriteFile)
    if (!overlapped || (!buffer && length)) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    return device->Write(static_cast<const uint8_t*>(buffer), length, overlapped,
                         EventOf(overlapped->hEvent), transferred);
}

bool GetOverlappedResult(Handle port, OVERLAPPED* overlapped, uint32_t* transferred, bool wait) {
    Lock lock(KernelLock());
    CountCallHereLocked(wait && overlapped && overlapped->Internal == kStatusPending
                            ? sim::Call::GetOverlappedResultWaited
                            : sim::Call::GetOverlappedResultDone);
    // The result lives in the OVERLAPPED and the wait is on its event, so a
    // transfer that closing the port ended stays readable; only the fault
    // arming needs the device.
    Object* object = LookupLocked(port);
    if (object && object->kind == Kind::Port && static_cast<PortObj*>(object)->device) {
        uint32_t error = 0;
        if (static_cast<PortObj*>(object)->device->ShouldFailLocked(sim::Fault::GetOverlappedResult,
                                                                    &error)) {
            SetLastErrorCode(error);
            return false;
        }
    }
    if (!overlapped) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (overlapped->Internal == kStatusPending) {
        if (!wait) {
            SetLastErrorCode(kErrorIoIncomplete);
            return false;
        }
        EventObj* event = EventOf(overlapped->hEvent);
        if (!event) {
            SetLastErrorCode(ERROR_INVALID_HANDLE);
            return false;
        }
        // One wait, as Win32 makes it: an event that somebody else set ends it
        // with the transfer still running, which then reads as a success with
        // the count so far (none).
        Object* objects[1] = {event};
        if (WaitObjectsLocked(lock, 1, objects, INFINITE) == WAIT_FAILED) return false;
    }
    if (transferred) *transferred = static_cast<uint32_t>(overlapped->InternalHigh);
    if (overlapped->Internal == kStatusCancelled) {
        SetLastErrorCode(ERROR_OPERATION_ABORTED);
        return false;
    }
    return true;
}

}  // namespace plat
