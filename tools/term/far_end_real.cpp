// The far end against the real DLL: hardware on a real COM port, which the
// console cannot drive; the port's time is the wall clock.
#include "tools/term/far_end.h"
#include "tools/term/interrupt.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "driver/device_config.h"

// After platform.h, whose names its macros would rename.
#include <windows.h>

namespace term {

namespace {

// COMn names sort by number, not as text.
bool ByNumber(const PortCandidate& a, const PortCandidate& b) {
    // Skips the three letters of "COM" and compares the rest as a number, so COM9 comes before
    // COM10. It relies on AddPort letting in only names of at least four characters that begin
    // with COM.
    return std::atoi(a.name.c_str() + 3) < std::atoi(b.name.c_str() + 3);
}

void AddPort(std::vector<PortCandidate>* ports, const std::string& name, const std::string& how) {
    // The length test comes first, so a bare "COM" with no number is dropped too and ByNumber
    // always has something to read after the prefix.
    if (name.size() < 4 || name.compare(0, 3, "COM") != 0) return;
    for (PortCandidate& port : *ports) {
        // A port found by both searches stays one entry and its origins are joined, as in
        // "SERIALCOMM x; name -> y". An empty how adds nothing, so it cannot blank or pad what is
        // already noted.
        if (port.name == name) {
            if (!how.empty()) port.listedAs += (port.listedAs.empty() ? "" : "; ") + how;
            return;
        }
    }
    ports->push_back({name, how});
}

// Every key at or under path that holds values, as device names relative
// to the configuration key.
void CollectDevices(HKEY root, const std::string& path, const std::string& name, int depth,
                    std::vector<std::string>* devices) {
    HKEY key = nullptr;
    // A key that cannot be opened ends this branch quietly; its siblings are still visited by the
    // caller.
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    DWORD subKeys = 0, values = 0;
    // The root has an empty name and is never listed itself. Below it a key counts when it has
    // values, or when it has no sub-keys either; a key with sub-keys but no values is only a step
    // on the path.
    if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                         nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
        !name.empty() && (values > 0 || subKeys == 0)) {
        devices->push_back(name);
    }
    // The root is depth 0, so keys down to depth 8 can be listed, but those at depth 8 are not
    // searched further.
    for (DWORD i = 0; depth < 8; ++i) {
        char sub[256];
        // Set anew on each pass, since the call overwrites it with the length of the name it
        // returned.
        DWORD size = sizeof sub;
        if (RegEnumKeyExA(key, i, sub, &size, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        // The path grows in full for opening the key, while the name stays relative to the root:
        // "A", then "A\B".
        CollectDevices(root, path + "\\" + sub, name.empty() ? sub : name + "\\" + sub,
                       depth + 1, devices);
    }
    RegCloseKey(key);
}

// The terminal is read on a thread of its own, with ReadFile rather than
// the C library, whose stream locks the exit would wait for: a Ctrl-C that
// came just before a read began would otherwise leave the session waiting
// for a line nobody types.
struct TerminalInput {
    CRITICAL_SECTION lock;
    HANDLE ready = nullptr;  // set while a whole line, or the end, is there
    std::string pending;
    bool ended = false;
};

DWORD WINAPI ReadTerminal(void* argument) {
    TerminalInput* input = static_cast<TerminalInput*>(argument);
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[512];
    DWORD got = 0;
    for (;;) {
        const bool read = ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0;
        EnterCriticalSection(&input->lock);
        if (read) input->pending.append(buffer, got);
        else input->ended = true;
        if (!read || input->pending.find('\n') != std::string::npos) SetEvent(input->ready);
        LeaveCriticalSection(&input->lock);
        if (!read) return 0;
    }
}

// Started at the first line asked for, and left to end with the process.
TerminalInput* Terminal() {
    static TerminalInput* input = [] {
        TerminalInput* made = new TerminalInput;
        InitializeCriticalSection(&made->lock);
        made->ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        const HANDLE thread = CreateThread(nullptr, 0, ReadTerminal, made, 0, nullptr);
        if (thread) {
            CloseHandle(thread);
        } else {
            made->ended = true;
        }
        return made;
    }();
    return input;
}

}  // namespace

struct FarEnd::Impl {};

bool FarEnd::Simulated() { return false; }

uint64_t FarEnd::NowMicros() {
    // The steady clock's starting point is arbitrary, so only differences between two readings
    // mean anything.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

std::string FarEnd::PortSource() const {
    return "HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM, and COM1 to COM99 opened";
}

std::vector<PortCandidate> FarEnd::PortCandidates() const {
    std::vector<PortCandidate> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        for (DWORD i = 0;; ++i) {
            char name[256];
            char data[64] = {};
            // One byte less than the zeroed buffer, so text stored without its terminator still
            // ends inside data.
            DWORD nameSize = sizeof name, dataSize = sizeof data - 1, type = 0;
            const LONG error = RegEnumValueA(key, i, name, &nameSize, nullptr, &type,
                                             reinterpret_cast<BYTE*>(data), &dataSize);
            if (error == ERROR_NO_MORE_ITEMS) break;
            // Skips this value only; the loop goes on to the next index.
            if (error != ERROR_SUCCESS || type != REG_SZ) continue;
            // The value's data is the port name, and the value's own name tells what it belongs
            // to.
            AddPort(&ports, data, std::string("SERIALCOMM ") + name);
        }
        RegCloseKey(key);
    }
    // Wine lists in SERIALCOMM, and knows as DOS device names, only the ports
    // it made itself; a port linked in by hand shows only when it is opened.
    // So every name is a candidate, and the probe drops those that are missing.
    for (int n = 1; n <= 99; ++n) {
        const std::string name = "COM" + std::to_string(n);
        char target[512];
        if (QueryDosDeviceA(name.c_str(), target, sizeof target)) {
            AddPort(&ports, name, std::string("name -> ") + target);
        } else {
            // The empty origin marks a name that is listed nowhere.
            AddPort(&ports, name, "");
        }
    }
    std::sort(ports.begin(), ports.end(), ByNumber);
    return ports;
}

std::vector<std::string> FarEnd::ConfiguredDevices() const {
    std::vector<std::string> devices;
    CollectDevices(HKEY_LOCAL_MACHINE, tarnwick::DEVICE_CONFIG_BASE, "", 0, &devices);
    std::sort(devices.begin(), devices.end());
    return devices;
}

std::vector<DeviceLineChange> FarEnd::DeviceLines() const { return {}; }
std::vector<DeviceByte> FarEnd::DeviceReceived() const { return {}; }

FarEnd::FarEnd() : impl_(nullptr) {}
FarEnd::~FarEnd() { delete impl_; }

void FarEnd::SeededOrder() {}

void FarEnd::GuardTime(uint32_t) {}

bool FarEnd::ImportRegistry(const std::string&, std::string* error) {
    *error = "the registry is the system's; import with regedit";
    return false;
}

bool FarEnd::ImportRegistryText(const std::string&, std::string* error) {
    return ImportRegistry(std::string(), error);
}

std::string FarEnd::RegistryPort(const std::string&) const { return ""; }
void FarEnd::CreateDevice(const std::string&, bool) {}

// True means there is no device, which is always so here; the device actions return the negation,
// and so false with this reason.
bool FarEnd::NoDevice(std::string* error) const {
    *error = "the device is real hardware; only the sim build simulates one";
    return true;
}

bool FarEnd::SetCts(bool, std::string* error) { return !NoDevice(error); }
bool FarEnd::SetDsr(bool, std::string* error) { return !NoDevice(error); }
bool FarEnd::Send(const std::string&, std::string* error) { return !NoDevice(error); }
bool FarEnd::InjectErrors(uint32_t, std::string* error) { return !NoDevice(error); }
bool FarEnd::SetEcho(bool, std::string* error) { return !NoDevice(error); }
bool FarEnd::Unplug(std::string* error) { return !NoDevice(error); }
bool FarEnd::Lines(std::string*, std::string* error) { return !NoDevice(error); }
bool FarEnd::Later(uint32_t, std::function<void()>, std::string* error) {
    return !NoDevice(error);
}

void FarEnd::Finish() {}
// In steps, so that Ctrl-C ends a long --wait.
void FarEnd::RunFor(uint32_t ms) {
    for (uint32_t left = ms; left > 0 && !Interrupted();) {
        const uint32_t step = left < 50 ? left : 50;
        plat::Sleep(step);
        left -= step;
    }
}

bool FarEnd::ReadLine(std::string* line) {
    TerminalInput* input = Terminal();
    for (;;) {
        if (Interrupted()) return false;
        EnterCriticalSection(&input->lock);
        const size_t end = input->pending.find('\n');
        const bool ended = input->ended;
        // The last line may have no line end.
        const bool got = end != std::string::npos || (ended && !input->pending.empty());
        if (got) {
            *line = input->pending.substr(0, end);
            input->pending.erase(0, end == std::string::npos ? std::string::npos : end + 1);
        }
        if (input->pending.find('\n') == std::string::npos && !input->ended) {
            ResetEvent(input->ready);
        }
        LeaveCriticalSection(&input->lock);
        if (got) {
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return true;
        }
        if (ended) return false;
        WaitForSingleObject(input->ready, 50);
    }
}

}  // namespace term
