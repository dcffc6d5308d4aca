// Fault injection: the n-th call of a kind fails, counted from its arming.
//
// The counters have their own lock, taken last: the registry calls ShouldFail
// under its own lock, the serial calls under the kernel lock.
#include <mutex>

#include "platform/sim/kernel_state.h"

namespace sim {
namespace {

// Keeps a running call count for each fault kind and, when armed, the count at which one call is
// to fail. FailNth arms a kind; ShouldFail counts each call put to it and, at the armed count,
// hands out the stored error and disarms the kind. Counting goes on with nothing armed, so Calls
// can tell how many calls a run makes before one is chosen to fail.
constexpr size_t kKinds = static_cast<size_t>(Fault::Count_);

struct FaultState {
    std::mutex lock;
    uint64_t calls[kKinds] = {};
    uint64_t failAt[kKinds] = {};  // value of calls[] at which the armed failure fires; 0 none
    uint32_t error[kKinds] = {};
    uint64_t fired = 0;
};

FaultState& State() {
    static FaultState* state = new FaultState;  // never destroyed: used by exiting threads
    return *state;
}

// Turns every value outside the table, Count_ included, into kKinds, which callers must test for
// before they index an array.
size_t Index(Fault kind) {
    size_t i = static_cast<size_t>(kind);
    return i < kKinds ? i : kKinds;
}

}  // namespace

const char* FaultName(Fault kind) {
    static const char* const names[] = {
        "Allocation",      "CreateEvent",        "CreateMutex",      "CreateThread",
        "CreateFile",      "GetCommState",       "SetCommState",     "SetupComm",
        "SetCommTimeouts", "EscapeCommFunction", "GetCommModemStatus", "ClearCommError",
        "PurgeComm",       "ReadFile",           "WriteFile",        "GetOverlappedResult",
        "RegCreateKeyEx",  "RegOpenKeyEx",       "RegSetValueEx",    "RegQueryValueEx",
        "RegDeleteValue",
    };
    static_assert(sizeof(names) / sizeof(names[0]) == kKinds, "a name for every fault kind");
    size_t i = Index(kind);
    return i < kKinds ? names[i] : "?";
}

void FailNth(Fault kind, uint64_t n, uint32_t error) {
    size_t i = Index(kind);
    if (i == kKinds) return;
    FaultState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // The target is absolute: after 5 calls, n = 2 stores 7, so the 6th call passes and the 7th
    // fails. Arming again replaces an earlier target, and n = 0 disarms.
    s.failAt[i] = n ? s.calls[i] + n : 0;
    s.error[i] = error ? error : detail::DefaultFaultError(kind);
}

void DisarmAll() {
    FaultState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto& at : s.failAt) at = 0;
}

uint64_t Calls(Fault kind) {
    size_t i = Index(kind);
    if (i == kKinds) return 0;
    FaultState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.calls[i];
}

uint64_t FaultsFired() {
    FaultState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.fired;
}

namespace detail {

// Stands in when FailNth is given error 0, so an injected failure never carries ERROR_SUCCESS by
// way of that argument.
uint32_t DefaultFaultError(Fault kind) {
    switch (kind) {
    case Fault::Allocation:
    case Fault::CreateEvent:
    case Fault::CreateMutex:
    case Fault::CreateThread:
        return plat::ERROR_NOT_ENOUGH_MEMORY;
    case Fault::RegCreateKeyEx:
    case Fault::RegOpenKeyEx:
    case Fault::RegSetValueEx:
    case Fault::RegQueryValueEx:
    case Fault::RegDeleteValue:
        return plat::ERROR_ACCESS_DENIED;
    default:
        return plat::ERROR_GEN_FAILURE;
    }
}

bool ShouldFail(Fault kind, uint32_t* error) {
    size_t i = Index(kind);
    if (i == kKinds) return false;
    FaultState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Counted before the comparison, so that n = 1 hits the very next call.
    ++s.calls[i];
    if (s.failAt[i] == 0 || s.calls[i] != s.failAt[i]) return false;
    s.failAt[i] = 0;
    ++s.fired;
    // Written only when the call is to fail, so a caller may preset its variable, as CreateEvent
    // does with ERROR_NOT_ENOUGH_MEMORY.
    if (error) *error = s.error[i];
    return true;
}

// Adds a failure to the total without counting a call or touching what is armed.
void NoteFaultFired() {
    FaultState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.fired;
}

void ResetFaults() {
    FaultState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    for (size_t i = 0; i < kKinds; ++i) {
        s.calls[i] = 0;
        s.failAt[i] = 0;
        s.error[i] = 0;
    }
    s.fired = 0;
}

}  // namespace detail
}  // namespace sim
