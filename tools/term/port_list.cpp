// --list: probing each COM port and judging each configured device by OpenDevice's rules.
#include "tools/term/port_list.h"

#include <algorithm>
#include <cstdio>

#include "channel/claim_mutex.h"
#include "driver/device_config.h"
#include "driver/trace_config.h"
#include "platform/platform.h"
#include "tools/term/code_names.h"
#include "tools/term/session.h"

namespace term {
namespace {

// Builds the --list report as one string. ListPortsAndDevices walks the far end's port candidates
// and then its configured devices; each port goes through ProbePort, and each device through
// DescribeDevice, which calls ProbePort in turn when asked to probe. ProbePort looks at the claim
// mutex before it touches the port itself. Nothing is remembered between calls, so an answer holds
// only for the moment it was taken. The "missing" text doubles as a signal: ProbePort returns it
// and the port list compares against it.
const char kMissing[] = "missing";

const char* TypeName(uint32_t type) {
    switch (type) {
        case plat::REG_NONE: return "REG_NONE";
        case plat::REG_SZ: return "REG_SZ";
        case plat::REG_EXPAND_SZ: return "REG_EXPAND_SZ";
        case plat::REG_BINARY: return "REG_BINARY";
        case plat::REG_DWORD: return "REG_DWORD";
        case plat::REG_MULTI_SZ: return "REG_MULTI_SZ";
    }
    return "another type";
}

// The wording for ERROR_MORE_DATA presumes that the failed read expected a 4-byte value.
std::string Win32ErrorText(int32_t error) {
    if (error == static_cast<int32_t>(plat::ERROR_FILE_NOT_FOUND)) return "it does not exist";
    if (error == static_cast<int32_t>(plat::ERROR_MORE_DATA)) return "it is larger than 4 bytes";
    if (error == static_cast<int32_t>(plat::ERROR_ACCESS_DENIED)) return "access is denied";
    return "Win32 error " + std::to_string(error);
}

// portText is read for NotAPortName alone, but must not be null then: "LPT1" gives "Port" is
// "LPT1", no port name from COM1 to COM99.
std::string ProblemText(const tarnwick::ConfigProblem& p, const char* portText) {
    using P = tarnwick::ConfigProblem;
    // Kinds such as NoKey need no value name, so a null one becomes an empty string here.
    const std::string value = p.value ? std::string("\"") + p.value + "\"" : std::string();
    switch (p.kind) {
        case P::None: return "";
        case P::NoMemory: return "no memory to read it";
        case P::NoKey: return "the key cannot be opened: " + Win32ErrorText(p.error);
        case P::Unreadable: return value + " cannot be read: " + Win32ErrorText(p.error);
        case P::WrongType:
            // Needs a non-null value name. "Port" is the one value expected as text; any other is
            // said to need REG_DWORD.
            return value + " is " + TypeName(p.type) + ", not " +
                   (std::string(p.value) == "Port" ? "REG_SZ" : "REG_DWORD");
        case P::TooShort:
            return value + " holds " + std::to_string(p.size) +
                   " bytes; a port name needs at least 3";
        case P::OutOfRange:
            return value + " is " + std::to_string(p.number) + ", above " +
                   std::to_string(p.limit);
        case P::NotAPortName:
            return value + " is \"" + portText + "\", no port name from COM1 to COM99";
    }
    return "";
}

}  // namespace

std::string DescribeTrace(const char* deviceName) {
    tarnwick::TraceConfig config;
    tarnwick::ReadTraceConfig(deviceName, &config);
    using C = tarnwick::TraceConfig;
    const std::string key = config.source == C::DEVICE ? "the device's key" : "the library's key";
    if (config.problem) return "off: " + std::string(config.problem) + " (" + key + ")";
    if (!config.on) {
        return config.source == C::NONE ? "off" : "off: \"TraceFolder\" is empty (" + key + ")";
    }
    std::string text = "on (" + key + "): folder " + config.folder + ", files of at most " +
                       std::to_string(config.limitKiB) + " KiB, " +
                       (config.withData ? "data bytes too" : "data lengths only");
    // The session's own rule: the files go only into a real folder.
    const uint32_t attributes = plat::GetFileAttributes(config.folder);
    if (attributes == plat::INVALID_FILE_ATTRIBUTES ||
        !(attributes & plat::FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & plat::FILE_ATTRIBUTE_REPARSE_POINT)) {
        text += "; but the folder is missing or no real folder, so no file is written";
    }
    return text;
}

std::string DescribeDevice(const std::string& name, bool probe) {
    tarnwick::DeviceConfig config;
    bool accepted = tarnwick::ReadDeviceConfig(name.c_str(), &config, nullptr);
    // The open's own step: the name must be one it accepts.
    if (accepted && !tarnwick::IsPortName(config.portText)) {
        config.problem.kind = tarnwick::ConfigProblem::NotAPortName;
        config.problem.value = "Port";
        accepted = false;
    }
    std::string text;
    if (accepted) {
        // Indexed by the handshake number without a check here, so an accepted configuration must
        // hold 0, 1 or 2, in this order.
        static const char* const kWatched[] = {"no other line", "CTS", "DSR"};
        text = DescribeSettings(config.settings) + "; every handle also watches " +
               kWatched[config.handshake];
        if (probe) text += "; port " + ProbePort(config.portText);
    } else {
        text = "refused (OpenDevice gives PORT_E_CONFIG): " +
               ProblemText(config.problem, config.portText ? config.portText : "");
    }
    tarnwick::FreeDeviceConfig(&config);
    return text;
}

std::string ProbePort(const std::string& portName) {
    const std::string mutexName = tarnwick::CLAIM_MUTEX_PREFIX + portName;
    // If the mutex cannot be created, the answer comes from opening the port alone.
    if (plat::Handle claim = plat::CreateMutex(mutexName.c_str())) {
        // Taken for an instant only when nobody holds it.
        const uint32_t wait = plat::WaitForSingleObject(claim, 0);
        const bool held = wait == plat::WAIT_TIMEOUT;
        // An abandoned mutex also passes to the waiting thread, so it must be released just like
        // one taken normally; after a time-out there is nothing to release.
        if (wait == plat::WAIT_OBJECT_0 || wait == plat::WAIT_ABANDONED_0) plat::ReleaseMutex(claim);
        plat::CloseHandle(claim);
        if (held) return "in use: claimed through Tarnwick.dll";
    }
    // Windows needs the device prefix from COM10 upwards; it works for COM1 to COM9 too.
    const std::string path = "\\\\.\\" + portName;
    // Share mode 0 asks for the port exclusively, so one that is already open fails with
    // ERROR_ACCESS_DENIED.
    plat::Handle port = plat::CreateFile(path.c_str(), plat::GENERIC_READ | plat::GENERIC_WRITE, 0,
                                         plat::OPEN_EXISTING, 0);
    if (port) {
        plat::CloseHandle(port);
        return "free: can be opened";
    }
    // Read straight after the failed open, before another call can replace the error.
    const uint32_t error = plat::GetLastError();
    if (error == plat::ERROR_ACCESS_DENIED) return "in use: another program has it open";
    if (error == plat::ERROR_FILE_NOT_FOUND) return kMissing;
    return "cannot be opened: Win32 error " + std::to_string(error);
}

std::string ListPortsAndDevices(const FarEnd& farEnd) {
    std::string text = "COM ports (" + farEnd.PortSource() + "):\n";
    size_t shown = 0;
    for (const PortCandidate& port : farEnd.PortCandidates()) {
        const std::string state = ProbePort(port.name);
        if (port.listedAs.empty() && state == kMissing) continue;
        char name[16];
        std::snprintf(name, sizeof name, "  %-6s ", port.name.c_str());
        text += name + state;
        if (!port.listedAs.empty()) text += "  (" + port.listedAs + ")";
        text += "\n";
        ++shown;
    }
    if (!shown) text += "  none\n";
    text += std::string("Field trace of every port (HKEY_LOCAL_MACHINE\\") +
            tarnwick::LIBRARY_CONFIG_KEY + "): " + DescribeTrace(nullptr) + "\n";
    text += std::string("Configured devices (HKEY_LOCAL_MACHINE\\") + tarnwick::DEVICE_CONFIG_BASE +
            "):\n";
    std::vector<std::string> devices = farEnd.ConfiguredDevices();
    if (devices.empty()) text += "  none\n";
    for (const std::string& device : devices) {
        text += "  " + device + ": " + DescribeDevice(device, true) + "\n";
        text += "    field trace: " + DescribeTrace(device.c_str()) + "\n";
    }
    return text;
}

}  // namespace term
