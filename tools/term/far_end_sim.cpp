// The far end in the sim build: a simulated echo device on the kernel's
// virtual clock.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "driver/device_config.h"
#include "platform/sim/removal.h"
#include "platform/sim/sim_kernel.h"
#include "tools/term/far_end.h"
#include "tools/term/interrupt.h"

namespace term {
namespace {

// Ends in a backslash, so a device name can be appended directly, and a key that merely starts
// with the same letters does not match.
const std::string kDeviceConfigBase =
    std::string("HKEY_LOCAL_MACHINE\\") + tarnwick::DEVICE_CONFIG_BASE + "\\";

struct LaterAction {
    uint32_t ms;
    std::function<void()> action;
};

// Thread body for Later. It owns the LaterAction it is handed and frees it once the action has
// returned.
uint32_t PLAT_STDCALL RunLater(void* argument) {
    LaterAction* later = static_cast<LaterAction*>(argument);
    plat::Sleep(later->ms);
    later->action();
    delete later;
    return 0;
}

}  // namespace

struct FarEnd::Impl {
    sim::ThreadScope* scope = nullptr;
    sim::Device* device = nullptr;
    std::vector<plat::Handle> laterThreads;
    std::string pendingInput;
    bool inputEnded = false;
    // The device gives no reading of the lines it drives; they start on.
    bool cts = true;
    bool dsr = true;
    // Delayed actions change them on threads of their own.
    std::mutex linesLock;
    std::vector<DeviceLineChange> driven;
    bool dtrAtStart = false;
    bool rtsAtStart = false;
    // The guard against a stuck script, and the port time it ends at.
    uint64_t guardMs = 0;
    uint64_t limitMs = 0;
    // The keys of the .reg texts imported, in their order.
    std::vector<std::string> importedKeys;

    void Drive(char line, bool on) {
        std::lock_guard<std::mutex> lock(linesLock);
        // The time is taken under the lock, so entries from different threads stand in driven in
        // time order.
        driven.push_back({sim::NowMicros(), line, on});
        (line == 'C' ? cts : dsr) = on;
    }
};

namespace {

// "[HKEY_LOCAL_MACHINE\...]" section heads; "[-...]" deletes and is skipped.
void NoteKeys(const std::string& text, std::vector<std::string>* keys) {
    // Takes the text between the brackets, so "[A\B]" gives "A\B". Keys named twice are kept twice
    // here; ConfiguredDevices filters them.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 3 || line[0] != '[' || line[1] == '-' || line.back() != ']') continue;
        keys->push_back(line.substr(1, line.size() - 2));
    }
}

}  // namespace

bool FarEnd::Simulated() { return true; }

uint64_t FarEnd::NowMicros() { return sim::NowMicros(); }

std::string FarEnd::PortSource() const { return "the simulated devices"; }

std::vector<PortCandidate> FarEnd::PortCandidates() const {
    std::vector<PortCandidate> ports;
    for (int n = 1; n <= 99; ++n) {
        const std::string name = "COM" + std::to_string(n);
        // Counting up already gives name order, so nothing needs sorting.
        if (sim::FindDevice(name)) ports.push_back({name, "simulated device"});
    }
    return ports;
}

std::vector<std::string> FarEnd::ConfiguredDevices() const {
    std::vector<std::string> devices;
    const std::string& base = kDeviceConfigBase;
    for (const std::string& key : impl_->importedKeys) {
        // Besides dropping the base key itself, this keeps the comparison below from reading past
        // the end of a shorter key.
        if (key.size() <= base.size()) continue;
        // Registry key names ignore case, so a .reg text may spell the base path in any case.
        if (!std::equal(base.begin(), base.end(), key.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            continue;
        }
        const std::string name = key.substr(base.size());
        // A key noted at import may have been deleted by a later one, so the kernel is asked
        // whether it still exists.
        if (sim::RegKeyExists(key) &&
            std::find(devices.begin(), devices.end(), name) == devices.end()) {
            devices.push_back(name);
        }
    }
    std::sort(devices.begin(), devices.end());
    return devices;
}

std::vector<DeviceLineChange> FarEnd::DeviceLines() const {
    std::vector<DeviceLineChange> changes;
    if (!impl_->device) return changes;
    // CTS and DSR start on, matching the initial values in Impl; DTR and RTS start as CreateDevice
    // read them.
    changes.push_back({0, 'C', true});
    changes.push_back({0, 'D', true});
    changes.push_back({0, 'T', impl_->dtrAtStart});
    changes.push_back({0, 'R', impl_->rtsAtStart});
    {
        std::lock_guard<std::mutex> lock(impl_->linesLock);
        changes.insert(changes.end(), impl_->driven.begin(), impl_->driven.end());
    }
    for (const sim::LineChange& c : impl_->device->LineHistory()) {
        // The letter 'D' already stands for DSR in this list, so DTR becomes 'T'.
        changes.push_back({c.micros, c.what[0] == 'D' ? 'T' : 'R', c.on});
    }
    // The driven changes and the device's history are appended one after the other, so a driven
    // change at 500 may precede a history entry at 300 until sorted. A stable sort also keeps the
    // starting levels, at time 0 and added first, ahead of other changes at 0.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const DeviceLineChange& a, const DeviceLineChange& b) {
                         return a.micros < b.micros;
                     });
    return changes;
}

std::vector<DeviceByte> FarEnd::DeviceReceived() const {
    std::vector<DeviceByte> bytes;
    if (!impl_->device) return bytes;
    for (const sim::OutputByte& b : impl_->device->Output()) bytes.push_back({b.micros, b.value});
    return bytes;
}

FarEnd::FarEnd() : impl_(new Impl) {
    // The kernel is reset before the calling thread joins it, so the scope belongs to the fresh
    // one.
    sim::Reset();
    impl_->scope = new sim::ThreadScope("host");
}

FarEnd::~FarEnd() {
    // Delayed actions may still use this object and its Impl, so they must end before either the
    // scope or impl_ goes.
    Finish();
    delete impl_->scope;
    delete impl_;
}

// The line monitor polls on the same 10 ms grid as the commands' waits, so
// its look and a command's line change fall due at one instant; left to the
// machine's scheduler, which goes first moves a report by a poll (the demo's
// STATUS_NOT_READY came at 360, 420 or 460 ms). Not for every session: a
// long file sent makes millions of kernel calls at one instant, which the
// serialized kernel takes for a livelock.
// The seed is one whose session shows every kind of event; any kernel call
// added on the way moves the order, and the seed may need choosing again.
void FarEnd::SeededOrder() {
    sim::Schedule schedule;
    schedule.seed = 3;
    sim::Serialize(schedule);
}

void FarEnd::GuardTime(uint32_t ms) {
    impl_->guardMs = ms;
    impl_->limitMs = sim::NowMs() + ms;
    sim::SetTimeLimitMs(impl_->limitMs);
}

bool FarEnd::ImportRegistry(const std::string& path, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = path + ": cannot be read";
        return false;
    }
    std::stringstream text;
    text << file.rdbuf();
    std::string why;
    // The reason goes into a string of its own so that the path can be put in front of it.
    if (!ImportRegistryText(text.str(), &why)) {
        *error = path + ": " + why;
        return false;
    }
    return true;
}

bool FarEnd::ImportRegistryText(const std::string& text, std::string* error) {
    // Keys are noted only after the kernel has accepted the whole text.
    if (!sim::ImportReg(text, error)) return false;
    NoteKeys(text, &impl_->importedKeys);
    return true;
}

std::string FarEnd::RegistryPort(const std::string& deviceName) const {
    sim::RegValue value;
    if (!sim::GetRegValue(kDeviceConfigBase + deviceName, "Port", &value)) return "";
    std::string text(value.data.begin(), value.data.end());
    // Cuts at the first null byte, so the stored terminator does not become part of the port name;
    // without one the whole value is kept.
    return text.substr(0, text.find('\0'));
}

void FarEnd::CreateDevice(const std::string& portName, bool echo) {
    impl_->device = sim::CreateDevice(portName);
    impl_->device->SetEcho(echo);
    // Read right after creation, as the levels DeviceLines reports for time 0.
    impl_->dtrAtStart = impl_->device->Dtr();
    impl_->rtsAtStart = impl_->device->Rts();
}

bool FarEnd::NoDevice(std::string* error) const {
    if (impl_->device) return false;
    *error = "there is no simulated device (--no-device)";
    return true;
}

bool FarEnd::SetCts(bool on, std::string* error) {
    if (NoDevice(error)) return false;
    // The device gets the change first, then Drive records it for Lines and DeviceLines; a change
    // made on the device alone would be missing from both.
    impl_->device->SetCts(on);
    impl_->Drive('C', on);
    return true;
}

bool FarEnd::SetDsr(bool on, std::string* error) {
    if (NoDevice(error)) return false;
    impl_->device->SetDsr(on);
    impl_->Drive('D', on);
    return true;
}

bool FarEnd::Send(const std::string& bytes, std::string* error) {
    if (NoDevice(error)) return false;
    impl_->device->Send(bytes);
    return true;
}

bool FarEnd::InjectErrors(uint32_t ceFlags, std::string* error) {
    if (NoDevice(error)) return false;
    impl_->device->InjectErrors(ceFlags);
    return true;
}

bool FarEnd::SetEcho(bool on, std::string* error) {
    if (NoDevice(error)) return false;
    impl_->device->SetEcho(on);
    return true;
}

bool FarEnd::Unplug(std::string* error) {
    if (NoDevice(error)) return false;
    sim::Unplug(impl_->device);
    return true;
}

bool FarEnd::Lines(std::string* text, std::string* error) {
    if (NoDevice(error)) return false;
    sim::Device* d = impl_->device;
    // Held so that CTS and DSR are not read while a delayed action is changing them. DTR, RTS and
    // the open state come from the device itself.
    std::lock_guard<std::mutex> lock(impl_->linesLock);
    *text = std::string("DTR ") + (d->Dtr() ? "on" : "off") + ", RTS " + (d->Rts() ? "on" : "off") +
            ", CTS " + (impl_->cts ? "on" : "off") + ", DSR " + (impl_->dsr ? "on" : "off") +
            (d->IsOpen() ? ", port open" : ", port closed");
    return true;
}

bool FarEnd::Later(uint32_t ms, std::function<void()> action, std::string* error) {
    // On the heap because it must outlive this call. The new thread takes ownership; only when no
    // thread starts is it freed here.
    LaterAction* later = new LaterAction{ms, std::move(action)};
    plat::Handle thread = plat::CreateThread(&RunLater, later);
    if (!thread) {
        delete later;
        *error = "no thread for the delayed action";
        return false;
    }
    // The list has no lock, so Later must not be called from within a delayed action, while Finish
    // may be walking it.
    impl_->laterThreads.push_back(thread);
    return true;
}

void FarEnd::Finish() {
    for (plat::Handle thread : impl_->laterThreads) {
        plat::WaitForSingleObject(thread, plat::INFINITE);
        plat::CloseHandle(thread);
    }
    // Emptied so that a second call, such as the destructor's after an explicit Finish, does not
    // wait on closed handles.
    impl_->laterThreads.clear();
}

void FarEnd::RunFor(uint32_t ms) {
    // A script is stuck when a call never returns, not when its own steps
    // (a long wait, a large file on a slow line) take their time: each
    // step's waiting moves the guard on.
    if (impl_->guardMs && sim::NowMs() + ms + impl_->guardMs > impl_->limitMs) {
        impl_->limitMs = sim::NowMs() + ms + impl_->guardMs;
        sim::SetTimeLimitMs(impl_->limitMs);
    }
    plat::Sleep(ms);
}

bool FarEnd::ReadLine(std::string* line) {
    // Port time follows the wall clock while the terminal is quiet: the host
    // thread sits outside any kernel wait while it polls (so the virtual
    // clock stands still), then sleeps the wall time that passed.
    using Clock = std::chrono::steady_clock;
    for (;;) {
        if (Interrupted()) return false;
        const size_t end = impl_->pendingInput.find('\n');
        if (end != std::string::npos) {
            *line = impl_->pendingInput.substr(0, end);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            impl_->pendingInput.erase(0, end + 1);
            return true;
        }
        if (impl_->inputEnded) {
            if (impl_->pendingInput.empty()) return false;
            *line = impl_->pendingInput;
            impl_->pendingInput.clear();
            return true;
        }
        const Clock::time_point before = Clock::now();
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&input, 1, 20);
        if (ready > 0) {
            char buffer[512];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0) impl_->pendingInput.append(buffer, static_cast<size_t>(n));
            else impl_->inputEnded = true;
        } else if (ready < 0 && errno != EINTR) {
            impl_->inputEnded = true;
        }
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count();
        if (waited > 0) plat::Sleep(static_cast<uint32_t>(waited));
    }
}

}  // namespace term
