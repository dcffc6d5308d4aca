// The host's side of one driver: every PortDriver operation the console can
// make, each printed with its arguments and its result code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/tarnwick.h"
#include "tools/term/event_printer.h"
#include "tools/term/library.h"
#include "tools/term/options.h"

namespace term {

// "COM3 9600 bit/s, 8 data bits, parity none, stop bits 1, time-out 1000 ms,
// buffer 4096, HANDSHAKE_CTS"; the line alone without the handshake mode.
std::string DescribeSettings(const PortSettings& settings);
std::string DescribeLine(const PortSettings& settings);

// The console's line of each PortDriver call, as printed once it returned
// (live, or read back from a field trace): "what -> PORT_SUCCESS (after 3 ms)".
std::string CallText(const std::string& what, int32_t code, uint32_t tookMs);
// "Write 5 bytes "hello" user 1 flags none handle 1"; data null: the bytes
// are not known, only their number.
std::string WriteText(const uint8_t* data, size_t length, int32_t userValue, uint32_t flags,
                      uint32_t handleId);
std::string ClearText(uint32_t kind, int32_t userValue, uint32_t handleId);
// value null: none was read.
std::string GetPropertyText(uint32_t property, uint32_t handleId, const int32_t* value);
std::string SetPropertyText(uint32_t property, int32_t value);
// The settings OpenWithSettings gets from the options, with this handle's
// mode; portName points into options.
PortSettings SettingsFromOptions(const Options& options, uint32_t handshakeMode);

class Session {
public:
    Session(Console& console, Library& library, const Options& options, Timeline& timeline);
    // Whatever is still up is taken down in the host's order of use.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int32_t Connect();
    // The first handle, from the options' settings or device name.
    int32_t OpenFirst();
    // Another handle with the same line settings and its own mode.
    int32_t OpenAnother(uint32_t handshakeMode);
    int32_t Close(uint32_t handleId);
    int32_t Claim(uint32_t claimTimeoutMs);
    int32_t Release();
    // Writes on the current handle. Without ownUserValue the write carries the
    // next number of the session's own count, which then moves on, and
    // userValue is ignored; with it, userValue goes to the driver as given,
    // negative or not, and the count stays. The timeline pairs the write's
    // completion report with it by this value.
    int32_t Write(const std::string& bytes, uint32_t flags, bool ownUserValue, int32_t userValue);
    int32_t Clear(uint32_t kind, int32_t userValue, uint32_t handleId);
    int32_t Get(uint32_t property);
    int32_t GetAll();
    int32_t Set(uint32_t property, int32_t value);
    int32_t Register();
    int32_t Unregister();
    // Release if claimed, close every handle, delete the driver.
    void Teardown();

    // The handle that writes and line-status reads use.
    uint32_t currentHandle() const { return currentHandle_; }
    // The user value the next write without its own will carry.
    int32_t nextUserValue() const { return nextUserValue_; }
    Timeline& timeline() { return timeline_; }
    bool Use(uint32_t handleId);

private:
    int32_t Report(const std::string& what, int32_t code, uint32_t startTicks);
    // The levels a trace starts from once the port is claimed: each handle's
    // readiness and DTR/RTS, read through properties without printing.
    void NoteLevels();

    Console& console_;
    Library& library_;
    const Options& options_;
    Timeline& timeline_;
    EventPrinter printer_;
    PortDriver* driver_ = nullptr;
    std::vector<uint32_t> handles_;
    uint32_t currentHandle_ = 0;
    bool claimed_ = false;
    int32_t nextUserValue_ = 1;
};

}  // namespace term
