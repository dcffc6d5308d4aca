// The simulated serial device as the kernel's serial calls drive it; not for tests or the library.
//
// Its test controls (sim::Device) take the kernel lock; everything else is
// called with it held.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/kernel_state.h"

namespace sim::detail {

// The settings of a port nobody has set up yet.
plat::DCB DefaultDcb();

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
    EventObj* syncDone = nullptr;  // a synchronous handle's call waits on it
    uintptr_t status = 0;          // the ending, while its completion is still to come
    const char* what = "write";
};

class DeviceImpl final : public Device {
public:
    DeviceImpl(std::string name, const DeviceProfile& profile) : name_(std::move(name)), profile_(profile) {}

    // ---- test controls (public interface) ----
    void SetCts(bool on) override;
    void SetDsr(bool on) override;
    bool Dtr() const override;
    bool Rts() const override;
    void Send(const std::string& bytes, uint32_t gapMs) override;
    void InjectErrors(uint32_t ceFlags) override;
    void SetEcho(bool on) override;
    std::vector<OutputByte> Output() const override;
    std::string OutputText() const override;
    std::vector<WriteCall> Writes() const override;
    std::vector<LineChange> LineHistory() const override;
    std::vector<CommStateCall> CommStateHistory() const override;
    void ClearHistory() override;
    bool IsOpen() const override;
    uint32_t OpenCount() const override;
    plat::DCB CommState() const override;
    plat::COMMTIMEOUTS Timeouts() const override;
    uint32_t InQueue() const override;
    uint32_t OutQueue() const override;
    uint32_t BufferedInput() const override;
    void FailNth(Fault op, uint64_t n, uint32_t error) override;
    void SetProfile(const DeviceProfile& profile) override;
    DeviceProfile Profile() const override;

    // ---- the serial calls' side ----
    const std::string& Name() const { return name_; }
    PortObj* PortLocked() const { return port_; }  // the open port, or null

    // Counts the call for the global and the per-device fault arming.
    bool ShouldFailLocked(Fault op, uint32_t* error);
    // Counts the call for this device's fault arming only.
    bool DeviceArmFiresLocked(Fault op, uint32_t* error);

    void OpenLocked(PortObj* port);
    void CloseLocked();

    bool GetStateLocked(plat::DCB* dcb) const;
    bool SetStateLocked(const plat::DCB& dcb);
    void SetupLocked(uint32_t in, uint32_t out);
    void SetTimeoutsLocked(const plat::COMMTIMEOUTS& t);
    bool EscapeLocked(uint32_t function);
    // The lines as the port last learnt them: profile_.modemStatusDelayMicros ago.
    uint32_t ModemStatusLocked();
    void ClearErrorsLocked(uint32_t* errors, plat::COMSTAT* status);
    // Returns at once: the aborted transfers end a moment later, when the
    // kernel next looks at the device, as the driver completes them from its
    // own context.
    void PurgeLocked(uint32_t flags);

    // True when the read ended at once; false with the transfer running.
    bool ReadLocked(uint8_t* buffer, uint32_t length, plat::OVERLAPPED* ov, EventObj* event,
                    EventObj* syncDone, uint32_t* transferred);
    bool WriteLocked(const uint8_t* data, uint32_t length, plat::OVERLAPPED* ov, EventObj* event,
                     EventObj* syncDone, uint32_t* transferred);

    // ---- the kernel's side ----
    // A running transfer whose buffer or OVERLAPPED lies in [begin, end).
    bool UsesMemoryLocked(uintptr_t begin, uintptr_t end, const char** what) const;
    bool IsTransferEventLocked(const EventObj* e, const char** what) const;
    // Earliest instant at which something happens on this line.
    bool NextEventLocked(uint64_t* when) const;
    void ProcessLocked(uint64_t now);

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

    double CharTimeLocked() const;
    void SetLine(bool* line, bool on);
    void RecordLineLocked(const char* what, bool on);
    void SetOwnLineLocked(bool* line, const char* what, bool on);
    void ScheduleInputLocked(const std::string& bytes, double start);
    uint32_t TakeInputLocked(uint8_t* buffer, uint32_t length);
    // Whether the flow-control lines the DCB names let output move.
    bool FlowAllowsLocked() const;
    void CompleteLocked(Transfer* t, uintptr_t status);
    void DeliverDeferredLocked();
    void AbortReadLocked();
    // later: the completion comes when the kernel next looks at the device.
    void FinishWriteLocked(uintptr_t status, uint64_t now, bool later = false);
    uint64_t IntervalDueLocked() const;
    bool LineMaySendLocked() const;
    // One thing that is due at now; false when nothing is.
    bool StepLocked(uint64_t now);
    void FeedReadLocked();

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
    uint32_t pendingErrors_ = 0;
    DeviceProfile profile_;
    // Changes of CTS/DSR not yet seen by GetCommModemStatus: (when, status).
    std::deque<std::pair<uint64_t, uint32_t>> lineLog_;
    uint32_t seenStatus_ = plat::MS_CTS_ON | plat::MS_DSR_ON;

    std::deque<Incoming> input_;  // on the wire towards the port
    double inputEnd_ = 0;         // when the last scheduled character arrives
    std::deque<uint8_t> rx_;      // arrived, not yet read
    uint64_t lastArrival_ = 0;
    Transfer read_;
    std::deque<Transfer> pendingWrites_;  // WriteFile transfers not yet ended, the one going out first
    bool txBusy_ = false;
    double txEnd_ = 0;  // when the character on the line (or the last one) ends
    std::deque<uint8_t> txBuffer_;  // taken from writes, not yet on the line (profile_.txBufferBytes)
    uint8_t lineByte_ = 0;          // the buffered byte on the line
    bool inWriteCall_ = false;      // WriteFile is running
    std::deque<Transfer> deferred_;  // ended, completion still to come

    std::vector<OutputByte> output_;
    std::vector<WriteCall> writeCalls_;  // every WriteFile call since the history was cleared
    std::vector<LineChange> lineHistory_;
    std::vector<CommStateCall> stateHistory_;
    std::map<Fault, Arm> arms_;
};

// The device of that name, or null.
DeviceImpl* DeviceNamedLocked(const std::string& name);

}  // namespace sim::detail
