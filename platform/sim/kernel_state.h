// Kernel state shared by the files of the simulation kernel; not for tests or the library.
//
// Everything here is guarded by KernelLock() unless it says otherwise.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/kernel_internal.h"
#include "platform/sim/scheduler.h"
#include "platform/sim/sim_kernel.h"

namespace sim::detail {

// The kernel lock. A function whose name ends in Locked is called with it
// held, and every function that needs it held is so named, in every file of
// the kernel and among the members of its objects alike. Only K(), S() and
// T() are exempt: they hand out the storage of the kernel, the scheduler and
// the tally, whose users hold the lock (and K() holds the lock itself).
std::mutex& KernelLock();
using Lock = std::unique_lock<std::mutex>;

constexpr uint32_t kStillActive = 259;        // STILL_ACTIVE, the exit code of a running thread
constexpr uint32_t kErrorNotOwner = 288;      // ERROR_NOT_OWNER
constexpr uint32_t kErrorAlreadyExists = 183; // ERROR_ALREADY_EXISTS
constexpr uint32_t kErrorIoIncomplete = 996;  // ERROR_IO_INCOMPLETE

// OVERLAPPED::Internal values, as the NT status codes Win32 stores there.
constexpr uintptr_t kStatusSuccess = 0;
constexpr uintptr_t kStatusTimeout = 0x102;   // a success code: serial time-outs end a transfer normally
constexpr uintptr_t kStatusPending = 0x103;
constexpr uintptr_t kStatusCancelled = 0xC0000120u;

enum class Kind : uint8_t { Event, Mutex, Thread, Port, File };

struct ThreadRec;

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
    uint64_t serial = 0;  // creation order since Reset, names the object in reports
    int refs = 0;         // open handles plus the kernel's own references
};

struct EventObj final : Object {
    EventObj() : Object(Kind::Event) {}
    bool signalled = false;
    bool autoReset = false;  // a wait it ends unsets it
};

struct MutexObj final : Object {
    MutexObj() : Object(Kind::Mutex) {}
    ThreadRec* owner = nullptr;
    uint32_t count = 0;  // recursion count of the owner
    bool abandoned = false;
    int handles = 0;     // a named mutex leaves the name table when this reaches 0
    std::string name;    // empty when unnamed
    bool ranked = false;
    int rank = 0;
    std::string rankName;
    // A critical section's: unlike a mutex it is not given up when its owner
    // ends, as on Windows, where it stays held for good.
    bool section = false;
    std::string endedOwner;  // the name of an owner that ended inside it
};

struct ThreadObj final : Object {
    ThreadObj() : Object(Kind::Thread) {}
    bool done = false;
    uint32_t exitCode = kStillActive;
    std::string name;
};

class DeviceImpl;
struct PortObj final : Object {
    PortObj() : Object(Kind::Port) {}
    DeviceImpl* device = nullptr;
    uint32_t access = 0;     // GENERIC_READ and GENERIC_WRITE as opened
    bool overlapped = true;  // FILE_FLAG_OVERLAPPED; else a synchronous handle
    // A synchronous handle makes one call at a time: the I/O manager holds
    // the file object's lock from a call's start to its end.
    bool busy = false;
    EventObj* idle = nullptr;  // set while not busy; kernel-owned, no handle
    EventObj* done = nullptr;  // set when the synchronous transfer ends
    // Non-zero once the device was unplugged under this handle: every serial
    // call on it fails with this error (removal.cpp).
    uint32_t removedError = 0;
};

// A blocked wait (or sleep). Lives on the waiting thread's stack; whoever
// satisfies it fills result and wakes it.
struct Waiter {
    ThreadRec* thread = nullptr;
    Object* objects[3] = {};
    uint32_t count = 0;  // 0 for Sleep
    bool timed = false;
    uint64_t deadline = 0;
    bool done = false;
    uint32_t result = plat::WAIT_FAILED;
    // An unfair critical section's waiter: woken when the section is left,
    // with kSectionLeft, but never handed it.
    bool retakes = false;
    std::condition_variable cv;
};
constexpr uint32_t kSectionLeft = 0x7FFF;

// Every OS thread that has called into the kernel has one.
struct ThreadRec {
    std::string name;
    bool kernelThread = false;  // started by plat::CreateThread
    bool known = false;         // counted by the clock
    int scopes = 0;             // nesting of sim::ThreadScope
    Waiter* waiting = nullptr;
    std::vector<MutexObj*> held;
    ThreadObj* object = nullptr;  // kernel threads only
    SchedSlot sched;              // serialized mode
};

// ---- services of kernel.cpp for the other kernel files --------------------

uint64_t NowLocked();
// Serialized mode holds a thread that could run back: the clock stops counting
// it (and may move at once), and counts it again when it is let go.
void HoldLocked(Lock& lock);
void UnholdLocked();
// When a timer due at micros fires: then, or at the next tick of a coarse timer.
uint64_t TimerDueLocked(uint64_t micros);
Object* LookupLocked(plat::Handle handle);  // null for a null, closed or foreign handle
plat::Handle NewHandleLocked(Object* object);
void AddRefLocked(Object* object);
void ReleaseRefLocked(Object* object);  // deletes the object at the last reference
void SetEventLocked(EventObj* event);
void ResetEventLocked(EventObj* event);
std::string DescribeObjectLocked(const Object* object);
std::string FormatTime(uint64_t micros);  // kernel time as reports give it, "12.345 ms"
void SetLastErrorCode(uint32_t error);
ThreadRec* CurrentThreadLocked();  // the caller's record, made on first use
const std::vector<ThreadRec*>& ThreadsLocked();
std::string ThreadDumpTextLocked();  // every known or waiting thread, as reports list them
// A kernel wait on resolved objects, as WaitForMultipleObjects makes it.
uint32_t WaitObjectsLocked(Lock& lock, uint32_t count, Object* const* objects, uint32_t timeoutMs);
// Lets time move on if every known thread is blocked; called when a test
// control (an unknown thread, typically) has just scheduled device activity.
void KickClockLocked(Lock& lock);
// Prints the report, then runs the fatal handler with the kernel lock released.
void FatalLocked(Lock& lock, const std::string& report);
void Fatal(const std::string& report);  // from outside the kernel lock

// ---- services of lock_order.cpp ---------------------------------------------

// False, after the fatal report, when a wait on objects would take a ranked
// mutex while self holds one of a higher rank.
bool CheckLockOrderLocked(Lock& lock, const ThreadRec* self, uint32_t count, Object* const* objects);

// ---- services of serial_device.cpp ----------------------------------------

// The profile CreateDevice gives (the run's default); outlives Reset.
DeviceProfile& RunProfileLocked();
bool DevicesNextEventLocked(uint64_t* when);
void DevicesProcessLocked(uint64_t now);
void ResetDevicesLocked();
// The port open on the device, or null.
PortObj* OpenPortOfLocked(const Device* device);
// What a kernel event stands for when a device transfer will set it ("read on COM3").
std::string DescribeTransferEventLocked(const EventObj* event);
// The transfer still running whose buffer or OVERLAPPED lies in the memory
// [begin, begin + size) ("write on COM3"); empty when there is none.
std::string DescribeTransferInLocked(const void* begin, size_t size);

// ---- services of serial_calls.cpp ------------------------------------------

// CloseHandle on a port: the device's port closes, and calls waiting on a
// synchronous handle wake to find it closed.
void ClosePortLocked(PortObj* port);
void ResetCallsOnNoPortLocked();

// ---- services of file_system.cpp ------------------------------------------

// Whether path names a file on a disk ("C:\\...", "\\\\server\\share\\..."), which
// CreateFile hands to the file system, rather than a device.
bool IsDiskPath(const char* path);
plat::Handle CreateDiskFile(const char* path, uint32_t access, uint32_t shareMode,
                            uint32_t creation, uint32_t flags);
// True when handle is an open file of the file system; the write is then made.
bool WriteDiskFileIfFile(plat::Handle handle, const void* buffer, uint32_t length,
                         uint32_t* transferred, const plat::OVERLAPPED* overlapped, bool* result);
// CloseHandle on a file.
void CloseFileLocked(Object* file);
void ResetFilesLocked();
// CancelSynchronousIo on a thread: its held file writes end; false when it
// has none.
bool CancelHeldWriteLocked(const ThreadObj* thread);

// ---- services of removal.cpp -----------------------------------------------

bool UnpluggedLocked(const Device* device);
void ResetRemovalsLocked();

// ---- services of faults.cpp and memory.cpp --------------------------------

void ResetFaults();
void NoteFaultFired();
uint32_t DefaultFaultError(Fault kind);
void ResetMemoryAccounting();
void ResetReadProbeHook();

}  // namespace sim::detail
