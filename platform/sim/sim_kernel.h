// Test controls of the simulation kernel.
//
// The kernel implements platform.h on Linux with a virtual clock: kernel time
// moves only while every thread known to the kernel (threads started through
// plat::CreateThread, and test threads that attach) is blocked in a kernel
// wait or sleep; it then jumps to the earliest pending deadline (a timed
// wait, a sleep, or a serial device's next event). When every known thread
// is blocked and nothing is pending, the kernel reports a deadlock (every
// thread's wait, with owners) and aborts instead of hanging. Taking a mutex
// of lower lock rank while holding one of higher rank aborts at once with
// both names, and so does a plat::Free of memory that a running overlapped
// transfer still uses, with the transfer's name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/device_profile.h"

namespace sim {

// ---- Kernel lifecycle and clock -----------------------------------------

// A fresh kernel: time 0 (tick count tickBase), no objects, no devices, an
// empty registry, no fault armed, counters zero. Call only while no kernel
// thread runs.
void Reset(uint32_t tickBase = 1000);

// Kernel time in microseconds since Reset; GetTickCount is tickBase + Now()/1000.
uint64_t NowMicros();
inline uint64_t NowMs() { return NowMicros() / 1000; }

// Closes object once kernel time has moved on by afterMs, as Windows closes a
// dead process's handles only when its last thread is gone: the mutexes its
// threads owned are abandoned as each thread ends, and its port is still
// open exclusively for a moment after that. Reset drops closes not yet due.
void CloseHandleLater(plat::Handle object, uint32_t afterMs);

// A virtual-time guard: a run that reaches this much kernel time since Reset
// aborts with a report, so a wait that never ends cannot spin forever.
void SetTimeLimitMs(uint64_t limitMs);

// The coarse timer of a Windows that nobody asked for a finer resolution:
// Sleep, timed waits and serial time-outs end at the first 15.625 ms tick at
// or after their due time, and GetTickCount moves in whole ticks. Off after
// Reset unless the run's defaults say otherwise.
constexpr uint64_t kCoarseTickMicros = 15625;
void SetCoarseTimer(bool on);

// How a critical section passes on when its owner leaves it while threads
// wait for it. HandOff (the default, which recorded schedules were made
// under): the oldest waiter owns it as the owner leaves. Unfair, as Windows
// has it: leaving frees the section and wakes one waiter, and any thread that
// enters before that waiter runs takes it, the leaver itself included; the
// woken waiter that finds it taken waits again. In serialized mode the
// schedule decides who comes first, so a waiter may lose many times in a row.
enum class LockModel { HandOff, Unfair };
void SetLockModel(LockModel model);  // until the next Reset

// Settings that every Reset of this process starts from: the profile of the
// devices CreateDevice makes, whether the timer is coarse and how critical
// sections pass on. A test binary sets them once, before its tests run, to
// run a suite under a driver profile.
void SetRunDefaults(const DeviceProfile& profile, bool coarseTimer,
                    LockModel lockModel = LockModel::HandOff);

// Makes the calling thread known to the clock for the scope's life: time does
// not move while it runs outside a kernel wait.
class ThreadScope {
public:
    explicit ThreadScope(const char* name);
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;
};

// What the kernel does on a deadlock, a lock-rank violation or a time-limit
// overrun after printing its report to stderr. Default: std::abort(). When a
// handler returns from a deadlock or time-limit report, every blocked wait of
// a known thread ends with WAIT_FAILED, so that the run can unwind; the
// refused wait of a rank violation fails too.
void SetFatalHandler(std::function<void(const std::string& report)> handler);

// ---- Accounting (leak checks) -------------------------------------------

int64_t LiveAllocations();  // blocks from plat::Allocate not yet freed
int64_t LiveBytes();
int64_t PeakBytes();
int64_t LiveHandles();      // kernel objects (events, mutexes, threads, ports, keys) not closed
int64_t LiveThreads();      // kernel threads that have not yet ended
// Blocked waits and sleeps that have ended, on every thread, since the process
// started (Reset leaves it running: take differences).
uint64_t Wakeups();

// Runs on the probing thread at each plat::IsBadReadPtr, before the probe:
// there a test changes memory as another thread of a host might while the
// library reads it. Reset removes it.
void SetReadProbeHook(std::function<void(const void* address, size_t size)> hook);

// Runs on the calling thread after each LeaveCriticalSection, outside the
// kernel lock, with the section's rank name and whether the caller gave it
// up (not just one of its re-entries): there a test lets another thread run
// before the caller's next step, as an OS may, at a place that no kernel call
// marks. Reset removes it.
void SetLeaveHook(std::function<void(const char* lockName, bool released)> hook);

// ---- Fault injection ----------------------------------------------------

enum class Fault {
    Allocation,
    CreateEvent,
    CreateMutex,
    CreateThread,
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
    GetOverlappedResult,
    RegCreateKeyEx,
    RegOpenKeyEx,
    RegSetValueEx,
    RegQueryValueEx,
    RegDeleteValue,
    Count_  // number of kinds
};
const char* FaultName(Fault kind);

// The n-th call of kind (1-based, counted from this arming) fails; 0 disarms.
// A failed creation returns null, a failed allocation null, a failed serial
// call false with GetLastError ERROR_GEN_FAILURE, a failed registry call
// ERROR_ACCESS_DENIED. Rearming replaces the previous arming of that kind.
void FailNth(Fault kind, uint64_t n, uint32_t error = 0);
void DisarmAll();
// Calls of kind seen since Reset (failed ones included).
uint64_t Calls(Fault kind);
// Faults that have actually fired since Reset.
uint64_t FaultsFired();

// ---- Serial devices (the far end of a null-modem cable) -----------------

struct OutputByte {
    uint8_t value;
    uint64_t micros;  // kernel time at which the byte finished on the line
};

struct WriteCall {
    uint64_t micros;  // kernel time of the WriteFile call
    uint32_t length;  // bytes asked for
};

struct LineChange {
    uint64_t micros;
    const char* what;  // "DTR", "RTS"
    bool on;
};

struct CommStateCall {
    uint64_t micros;
    plat::DCB dcb;
};

class Device {
public:
    virtual ~Device() = default;

    // Lines the port sees (driven by the device).
    virtual void SetCts(bool on) = 0;
    virtual void SetDsr(bool on) = 0;
    // Lines the port drives, as the device sees them.
    virtual bool Dtr() const = 0;
    virtual bool Rts() const = 0;

    // Bytes the device sends, starting gapMs after the end of what it sent
    // before (or after now, if it is idle), at the port's line rate.
    virtual void Send(const std::string& bytes, uint32_t gapMs = 0) = 0;
    // Error flags (CE_*) that the port's next ClearCommError returns.
    virtual void InjectErrors(uint32_t ceFlags) = 0;
    // The device sends back every byte it receives.
    virtual void SetEcho(bool on) = 0;

    virtual std::vector<OutputByte> Output() const = 0;
    virtual std::string OutputText() const = 0;
    virtual std::vector<WriteCall> Writes() const = 0;
    virtual std::vector<LineChange> LineHistory() const = 0;
    virtual std::vector<CommStateCall> CommStateHistory() const = 0;
    virtual void ClearHistory() = 0;

    virtual bool IsOpen() const = 0;
    virtual uint32_t OpenCount() const = 0;  // successful CreateFile calls so far
    virtual plat::DCB CommState() const = 0;
    virtual plat::COMMTIMEOUTS Timeouts() const = 0;
    virtual uint32_t InQueue() const = 0;   // SetupComm values
    virtual uint32_t OutQueue() const = 0;
    virtual uint32_t BufferedInput() const = 0;  // bytes received, not yet read

    // Makes the n-th call (1-based, from now) of a serial operation on this
    // device fail with error; 0 disarms.
    virtual void FailNth(Fault op, uint64_t n, uint32_t error = plat::ERROR_GEN_FAILURE) = 0;

    virtual void SetProfile(const DeviceProfile& profile) = 0;
    virtual DeviceProfile Profile() const = 0;
};

// A device reachable under "\\.\" + portName, with the run's profile. Both
// CTS and DSR start on. A fresh device reads 9600 8N1 with DTR and RTS
// enabled and XON/XOFF 0x11/0x13; its settings then stay as the last user
// left them, across closes and opens.
// The kernel owns it until Reset.
Device* CreateDevice(const std::string& portName);
Device* FindDevice(const std::string& portName);

// Kernel time one character takes on the line with these settings.
double CharMicros(const plat::DCB& dcb);

// Serial calls made since Reset with a handle that is no open port (null,
// closed, or another kind of object); each failed with ERROR_INVALID_HANDLE.
uint64_t CallsOnNoPort();

// ---- Registry -----------------------------------------------------------

// Key paths are written as in .reg files: "HKEY_LOCAL_MACHINE\Software\...".
struct RegValue {
    uint32_t type;
    std::vector<uint8_t> data;
};

// Imports Registry Editor text ("Windows Registry Editor Version 5.00" or
// "REGEDIT4"): [key] and [-key] sections, "name"=, @=, "text", dword:,
// hex:, hex(n): with continuation lines, and "name"=- deletions.
bool ImportReg(const std::string& text, std::string* error = nullptr);
void SetRegValue(const std::string& keyPath, const std::string& name, uint32_t type,
                 const std::vector<uint8_t>& data);
void SetRegString(const std::string& keyPath, const std::string& name, const std::string& text);
void SetRegDword(const std::string& keyPath, const std::string& name, uint32_t value);
void DeleteRegValue(const std::string& keyPath, const std::string& name);
void DeleteRegKey(const std::string& keyPath);  // with its subkeys
bool RegKeyExists(const std::string& keyPath);
bool GetRegValue(const std::string& keyPath, const std::string& name, RegValue* value);
// Opening or creating a key at or under keyPath with any of these access
// bits fails with ERROR_ACCESS_DENIED.
void DenyRegAccess(const std::string& keyPath, uint32_t accessMask);
int64_t OpenRegKeys();     // registry handles not yet closed
uint64_t RegCloseCalls();  // RegCloseKey calls since Reset

// ---- Files on a disk ----------------------------------------------------

// An in-memory file system behind CreateFile (a path that is not "\\.\"),
// WriteFile, GetFileAttributes, GetFileType, GetFileInformationByHandle,
// DeleteFile and MoveFileEx, with Windows' rules: names are compared
// without regard to case, "\\" and "/" both separate, drive roots
// ("C:") always exist. A symbolic link met inside a path is followed; at
// the path's end only CreateFile OPEN_EXISTING without
// FILE_FLAG_OPEN_REPARSE_POINT follows it. CreateFile has CREATE_NEW (which
// fails with ERROR_FILE_EXISTS when anything, a link included, has the
// name, as Windows and Wine's open(O_CREAT | O_EXCL) do) and OPEN_EXISTING;
// share modes are enforced. Reset empties it.
void CreateFolder(const std::string& path);  // with its parents
// A file with this content, as another program would leave it; its folder
// must exist.
void PlantFile(const std::string& path, const std::string& content);
// A symbolic link at path to target (a file, a folder, or nothing yet).
void PlantLink(const std::string& path, const std::string& target);
// Whether something is at path (a link not followed), and a file's content.
bool PathExists(const std::string& path);
bool FileContent(const std::string& path, std::string* content);
// The names in a folder, sorted, lower case.
std::vector<std::string> FolderEntries(const std::string& path);
// Creating, deleting or renaming anything in the folder fails with
// ERROR_ACCESS_DENIED, as for a user without write rights there.
void DenyFolderWrites(const std::string& path);
// From now, the disk takes this many more bytes; a write that does not fit
// writes nothing and fails with ERROR_DISK_FULL. UINT64_MAX (the default)
// is no limit.
void SetDiskSpace(uint64_t bytes);
// Another program's hold on a file: Range, a lock on its bytes
// (LockFileEx), makes every write fail with ERROR_LOCK_VIOLATION; Open, an
// open without sharing, makes opening, deleting and renaming it fail with
// ERROR_SHARING_VIOLATION.
enum class FileHold { None, Range, Open };
void HoldFile(const std::string& path, FileHold hold);
int64_t OpenFiles();  // file handles not closed
// A share that stops answering: from now, a write to a file at or under
// path ("" for every file) waits, until ReleaseFileWrites lets it and the
// ones after it go on, or plat::CancelSynchronousIo on its thread ends it
// with ERROR_OPERATION_ABORTED, having written nothing. LetHeldFileWritesGo
// lets the writes waiting now go on and holds the next ones, as a share
// that answers slowly.
void BlockFileWrites(const std::string& path);
void LetHeldFileWritesGo();
void ReleaseFileWrites();
uint32_t HeldFileWrites();  // writes waiting now

// ---- Serialized mode (seeded interleavings) -------------------------------

// In serialized mode at most one known thread runs at a time, and every
// kernel call (waits, event and mutex operations, sleeps, thread creation and
// end, serial and registry calls, the tick count) is a scheduling point where
// a seeded strategy chooses, among the known threads that can run, the one
// that goes on. The clock still moves only when none can run. The seed and
// the strategy define the run: the same ones give the same interleaving,
// step for step, as long as every thread that touches shared state is known
// and each joins at a fixed point of the run (a kernel thread when it is
// created; a test thread when its ThreadScope begins: start test threads one
// at a time and let each register before the next, as HostThread does). A
// test thread takes its turn at its first kernel call; SchedulingPoint()
// makes one before it touches shared state.
//
// A known thread that blocks outside the kernel (on a lock of its own, in a
// join, spinning on memory) would hold every other thread back: a watchdog on
// real time names it, prints the schedule and the step, and aborts.
struct Schedule {
    enum class Strategy { Random, Pct };
    Strategy strategy = Strategy::Random;  // Random: uniform among the threads that can run
    uint64_t seed = 1;
    // PCT: random thread priorities, the highest that can run goes on, and
    // depth - 1 change points, spread over the first `horizon` choices,
    // where the running thread's priority drops below all others.
    uint32_t depth = 3;
    uint64_t horizon = 1000;
};
// "random:<seed>" or "pct:<depth>:<horizon>:<seed>", as ParseSchedule reads it.
std::string ScheduleText(const Schedule& schedule);
bool ParseSchedule(const std::string& text, Schedule* schedule);

// Serialized mode on, from the caller's next kernel call; call after Reset,
// while no kernel thread runs. Reset turns it off.
void Serialize(const Schedule& schedule);

struct ScheduleFigures {
    uint64_t steps = 0;    // scheduling points passed
    uint64_t choices = 0;  // of those, the ones with more than one thread able to run
    uint64_t hash = 0;     // of the threads chosen and held, step by step
    uint64_t holds = 0;    // threads held back that could have run, until the clock stepped
};
ScheduleFigures ScheduleSoFar();

// Kernel time the calling thread has spent held back by the schedule: a
// bound on how long a call may take leaves it out, as the OS's, not the
// code's, delay.
uint64_t HeldMicros();

// A kernel call that only lets the schedule choose who goes on.
void SchedulingPoint();

// Real time the thread with the turn may run without a kernel call before
// the watchdog aborts (default 30 s).
void SetWatchdogSeconds(unsigned seconds);

}  // namespace sim
