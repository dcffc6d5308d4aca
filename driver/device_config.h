// The registry configuration of a device: its key's port name, output buffer, time-out, handshake and line values.
// Read value by value, with the reason when one is refused. OpenDevice opens
// from it; tools that list the configured devices judge them with it, so both
// refuse the same values.
#pragma once

#include <atomic>
#include <cstdint>

#include "include/tarnwick.h"
#include "platform/platform.h"

namespace tarnwick {

constexpr const char* DEVICE_CONFIG_BASE = "Software\\OLEforRetail\\ServiceOPOS";

struct ConfigProblem {
    enum Kind {
        None,
        NoMemory,
        NoKey,        // the key cannot be opened; error holds the registry's code
        Unreadable,   // the value is missing or cannot be read; error holds the code
        WrongType,    // type holds the type found
        TooShort,     // "Port" shorter than 3 bytes; size holds its size
        OutOfRange,   // number holds the value, limit the largest accepted
        NotAPortName  // "Port" is no name from COM1 to COM99
    };
    Kind kind = None;
    const char* value = nullptr;  // name of the value refused; null for the key
    int32_t error = 0;
    uint32_t type = 0;
    uint32_t size = 0;
    uint32_t number = 0;
    uint32_t limit = 0;
};

struct DeviceConfig {
    // portName points at portText; every other field as OpenWithSettings takes it.
    PortSettings settings;
    char* portText = nullptr;  // from plat::Allocate; FreeDeviceConfig frees it
    uint32_t handshake = 0;    // "Handshake", the lines every handle then watches
    ConfigProblem problem;
};

// Reads the nine values of the device's key in their fixed order and stops at
// the first one refused (false, with config->problem saying which and why).
// The "Handshake" bits go into *handshakeMask, when it is given, the moment
// they are accepted, before any later value is read. The port name is not
// judged here: that is the open's step (IsPortName).
bool ReadDeviceConfig(const char* deviceName, DeviceConfig* config,
                      std::atomic<uint32_t>* handshakeMask);
void FreeDeviceConfig(DeviceConfig* config);

// A key under HKEY_LOCAL_MACHINE opened for reading: in the native view of
// the registry, or where it is missing there, in the 32-bit one (x64).
int32_t OpenConfigKey(const char* path, plat::HKEY* key);

// "COM1" to "COM99" as an open accepts it: the text must fit, NUL included,
// in PORT_NAME_MAX + 1 bytes.
constexpr uint32_t PORT_NAME_MAX = 5;
bool IsPortName(const char* text);

}  // namespace tarnwick
