// What lies beyond the port. In the sim build that is a simulated device on
// the kernel's virtual clock, which the console can drive like the far end
// of a null-modem cable; against the real DLL it is real hardware, which the
// console cannot touch. Both builds run the port's time through here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace term {

// A COM port name to look at, and where the machine lists it; a name listed
// nowhere is shown only when it is found by opening it.
struct PortCandidate {
    std::string name;
    std::string listedAs;
};

// A change of one of the device's own lines (sim build), in port time.
struct DeviceLineChange {
    uint64_t micros;
    char line;  // 'C' CTS, 'D' DSR, 'T' DTR, 'R' RTS
    bool on;
};

// A byte as the device took it off the line (sim build), in port time.
struct DeviceByte {
    uint64_t micros;  // when its stop bit ended
    uint8_t value;
};

class FarEnd {
public:
    // Sim build: a fresh kernel, with the calling thread on its clock.
    FarEnd();
    ~FarEnd();
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    static bool Simulated();
    // Port time in microseconds: the kernel's in the sim build, else the
    // machine's steady clock.
    static uint64_t NowMicros();

    // Where the port list comes from, the ports in it in name order, and the
    // names of the configured devices (sub-keys of the device-configuration
    // key that hold values).
    std::string PortSource() const;
    std::vector<PortCandidate> PortCandidates() const;
    std::vector<std::string> ConfiguredDevices() const;
    // Every change of the device's CTS, DSR, DTR and RTS so far, its
    // starting levels first; empty where the device is real.
    std::vector<DeviceLineChange> DeviceLines() const;
    // Every byte the device has received, the far end's view of what the
    // port sent; empty where the device is real.
    std::vector<DeviceByte> DeviceReceived() const;

    // Sim build: from now on the threads run one at a time, in an order fixed
    // by a seed, so that the session is the same in every run (the demo's,
    // whose chart is the README's picture). Call before the library starts
    // any thread. Elsewhere nothing.
    void SeededOrder();

    // A scripted run that takes longer than ms of port time from now is
    // stopped with a report instead of running on.
    void GuardTime(uint32_t ms);

    bool ImportRegistry(const std::string& path, std::string* error);
    bool ImportRegistryText(const std::string& text, std::string* error);
    // The "Port" value of a device's registry configuration, or "".
    std::string RegistryPort(const std::string& deviceName) const;
    // Puts a device under the port name.
    void CreateDevice(const std::string& portName, bool echo);

    // Device actions; false with a reason when there is no device to drive.
    bool SetCts(bool on, std::string* error);
    bool SetDsr(bool on, std::string* error);
    bool Send(const std::string& bytes, std::string* error);
    bool InjectErrors(uint32_t ceFlags, std::string* error);
    bool SetEcho(bool on, std::string* error);
    bool Lines(std::string* text, std::string* error);
    // The adapter pulled out under the open port.
    bool Unplug(std::string* error);

    // Runs action on a thread of its own after ms of port time, so that it
    // can happen while the host thread waits inside an operation.
    bool Later(uint32_t ms, std::function<void()> action, std::string* error);
    // Waits for the delayed actions still pending; they may print, so this
    // comes before the console goes.
    void Finish();
    // Lets the port run for ms.
    void RunFor(uint32_t ms);
    // One line from the terminal, without its line end; false at the end of
    // input. The port keeps running meanwhile.
    bool ReadLine(std::string* line);

private:
    bool NoDevice(std::string* error) const;

    struct Impl;  // one per build: far_end_sim.cpp, far_end_real.cpp
    Impl* impl_;
};

}  // namespace term
