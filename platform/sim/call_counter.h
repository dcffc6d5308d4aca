// The simulation kernel's tally of platform calls, for the benchmarks: every
// call of a kernel object or a serial port, by kind and by the thread that
// made it, and every acquisition of each mutex. Under Wine each of these is
// a round trip to the server and on Windows a system call, so their number
// per operation is the library's cost per operation on any machine.
//
// Off until switched on: the tests never pay for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/sim_kernel.h"

namespace sim {

enum class Call : uint8_t {
    CreateEvent,
    SetEvent,
    ResetEvent,
    CreateMutex,
    ReleaseMutex,
    CloseHandle,
    // WaitForSingleObject/WaitForMultipleObjects, told apart by what they
    // wait for: a single mutex (taking a lock), a single object with no
    // time-out (a look at an event), a single object that may block, and
    // two or three objects.
    WaitMutex,
    WaitPoll,
    WaitOne,
    WaitMany,
    // A critical section: user mode, unless the taker had to wait or the
    // one who gives it back wakes a waiter.
    EnterCriticalSection,
    EnterCriticalSectionWaited,
    LeaveCriticalSection,
    LeaveCriticalSectionWoke,
    Sleep,
    CreateThread,
    GetExitCodeThread,
    GetTickCount,  // user mode on Windows and under Wine: no round trip
    CreateFile,
    GetCommState,
    SetCommState,
    SetupComm,
    SetCommTimeouts,
    EscapeCommFunction,
    GetCommModemStatus,
    ClearCommError,
    PurgeComm,
    ReadFile,
    WriteFile,
    // A result already there is read from the OVERLAPPED in user mode; one
    // that had to be waited for is a wait on its event.
    GetOverlappedResultDone,
    GetOverlappedResultWaited,
    // Files on a disk (the field trace's); CreateFile, WriteFile and
    // CloseHandle on a file count as those calls.
    GetFileAttributes,
    GetFileType,
    GetFileInformationByHandle,
    DeleteFile,
    MoveFileEx,
    Count_
};
constexpr size_t kCallKinds = static_cast<size_t>(Call::Count_);

const char* CallName(Call kind);
// Whether the call reaches the kernel (the Wine server) on Win32.
bool IsRoundTrip(Call kind);
// The kind of a serial call, as fault injection names it.
Call CallOfSerial(Fault kind);

struct ThreadCalls {
    std::string thread;  // the kernel's name for it
    uint64_t counts[kCallKinds] = {};
    uint64_t Total(bool roundTripsOnly = true) const;
};

// Switching on (or off) also clears every tally.
void CountCalls(bool on);
void ResetCallCounts();
// One entry per thread that made a counted call since the tallies were
// cleared, in the order of their first call.
std::vector<ThreadCalls> CallCounts();

// Calls the calling thread makes during its life are not counted: the
// benchmark's own waits and signals, which are no cost of the library.
class UncountedScope {
public:
    UncountedScope();
    ~UncountedScope();
    UncountedScope(const UncountedScope&) = delete;
    UncountedScope& operator=(const UncountedScope&) = delete;

private:
    bool was_;
};

struct LockTally {
    uint64_t serial = 0;  // the mutex's creation number since Reset
    std::string name;     // its rank name, else its object name, else empty
    int rank = -1;        // -1 when unranked
    uint64_t acquisitions = 0;  // every wait that took it, re-entries included
    uint64_t reentries = 0;     // of those, by its owner
    std::vector<std::string> threads;  // every thread that took it, first taker first
};
// Every mutex taken since the tallies were cleared, in creation order.
std::vector<LockTally> LockCounts();

namespace detail {

struct Object;
struct MutexObj;
struct ThreadRec;

// The kernel's side, each under the kernel lock.
// Whether the calling thread's calls are counted now: the callers below look
// first, so that a kernel call made with the tally off does no more work.
bool CountingLocked();
void CountCallLocked(Call kind, const ThreadRec* caller);
void CountWaitLocked(uint32_t count, Object* const* objects, uint32_t timeoutMs,
                     const ThreadRec* caller);
void CountLockTakenLocked(const MutexObj* mutex, const ThreadRec* taker, bool reentry);
// For kernel files without the caller's record at hand (defined in kernel.cpp).
void CountCallHereLocked(Call kind);

}  // namespace detail
}  // namespace sim
