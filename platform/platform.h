// The Win32 services the library relies on, with Win32 semantics, declared once.
//
// Two implementations exist: platform/win32/ forwards each call to the real
// API, platform/sim/ is the simulation kernel used by tests, the demo and the
// benchmarks. Nothing above this layer includes <windows.h> or a POSIX header,
// so the driver and channel code reads the same in both builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#if defined(_WIN32)
#define PLAT_STDCALL __stdcall
#else
#define PLAT_STDCALL
#endif

namespace plat {

using Handle = void*;  // a kernel object; null is "no object"

// ---- Records that keep the Win32 layout ---------------------------------

// Bits of DCB::flags, the Win32 bit-field word.
enum : uint32_t {
    DCB_fBinary = 0x1,
    DCB_fParity = 0x2,
    DCB_fOutxCtsFlow = 0x4,
    DCB_fOutxDsrFlow = 0x8,
    DCB_fDtrControlLow = 0x10,   // fDtrControl is two bits; ENABLE is 1
    DCB_fDtrControlHigh = 0x20,
    DCB_fDsrSensitivity = 0x40,
    DCB_fTXContinueOnXoff = 0x80,
    DCB_fOutX = 0x100,
    DCB_fInX = 0x200,
    DCB_fErrorChar = 0x400,
    DCB_fNull = 0x800,
    DCB_fRtsControlLow = 0x1000,  // fRtsControl is two bits; ENABLE is 1
    DCB_fRtsControlHigh = 0x2000,
    DCB_fAbortOnError = 0x4000,
    DCB_fDummy2Mask = 0xFFFF8000u,
};

struct DCB {
    uint32_t DCBlength;
    uint32_t BaudRate;
    uint32_t flags;
    uint16_t wReserved;
    uint16_t XonLim;
    uint16_t XoffLim;
    uint8_t ByteSize;
    uint8_t Parity;
    uint8_t StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    uint16_t wReserved1;
};
static_assert(sizeof(DCB) == 28, "DCB keeps the Win32 layout");

struct COMMTIMEOUTS {
    uint32_t ReadIntervalTimeout;
    uint32_t ReadTotalTimeoutMultiplier;
    uint32_t ReadTotalTimeoutConstant;
    uint32_t WriteTotalTimeoutMultiplier;
    uint32_t WriteTotalTimeoutConstant;
};

struct COMSTAT {
    uint32_t flags;  // fCtsHold .. fTxim bit-fields
    uint32_t cbInQue;
    uint32_t cbOutQue;
};

struct OVERLAPPED {
    uintptr_t Internal;
    uintptr_t InternalHigh;
    uint32_t Offset;
    uint32_t OffsetHigh;
    Handle hEvent;
};

// An event for OVERLAPPED::hEvent with its low bit set: the transfer then
// queues no completion packet, which a handle bound to no completion port
// never needs, and the system is spared preparing one. Every call takes it
// as the event itself (a handle's two low bits are ignored). Null stays null.
inline Handle WithoutCompletionNotice(Handle event) {
    return event ? reinterpret_cast<Handle>(reinterpret_cast<uintptr_t>(event) | 1u) : nullptr;
}

// ---- Constants ----------------------------------------------------------

constexpr uint32_t INFINITE = 0xFFFFFFFFu;
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_ABANDONED_0 = 0x80;
constexpr uint32_t WAIT_TIMEOUT = 0x102;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;

constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_MORE_DATA = 234;
constexpr uint32_t ERROR_IO_PENDING = 997;
constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
constexpr uint32_t ERROR_GEN_FAILURE = 31;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr uint32_t ERROR_LOCK_VIOLATION = 33;
constexpr uint32_t ERROR_FILE_EXISTS = 80;
constexpr uint32_t ERROR_DISK_FULL = 112;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t ERROR_NOT_FOUND = 1168;

constexpr uint32_t GENERIC_READ = 0x80000000u;
constexpr uint32_t GENERIC_WRITE = 0x40000000u;
constexpr uint32_t OPEN_EXISTING = 3;
constexpr uint32_t FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr uint32_t FILE_FLAG_OVERLAPPED = 0x40000000u;
constexpr uint32_t CREATE_NEW = 1;
// Opens a symbolic link, junction or mount point itself instead of what it
// points at.
constexpr uint32_t FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000u;
constexpr uint32_t FILE_SHARE_READ = 0x1;
constexpr uint32_t FILE_SHARE_WRITE = 0x2;
constexpr uint32_t FILE_SHARE_DELETE = 0x4;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr uint32_t FILE_TYPE_UNKNOWN = 0;
constexpr uint32_t FILE_TYPE_DISK = 1;
constexpr uint32_t FILE_TYPE_CHAR = 2;
constexpr uint32_t MOVEFILE_REPLACE_EXISTING = 0x1;

constexpr uint32_t SETRTS = 3;
constexpr uint32_t CLRRTS = 4;
constexpr uint32_t SETDTR = 5;
constexpr uint32_t CLRDTR = 6;

constexpr uint32_t MS_CTS_ON = 0x10;
constexpr uint32_t MS_DSR_ON = 0x20;

constexpr uint32_t CE_RXOVER = 0x1;
constexpr uint32_t CE_OVERRUN = 0x2;
constexpr uint32_t CE_RXPARITY = 0x4;
constexpr uint32_t CE_FRAME = 0x8;
constexpr uint32_t CE_BREAK = 0x10;
constexpr uint32_t CE_IOE = 0x400;
constexpr uint32_t CE_MODE = 0x8000;

constexpr uint32_t PURGE_TXABORT = 0x1;
constexpr uint32_t PURGE_RXABORT = 0x2;
constexpr uint32_t PURGE_TXCLEAR = 0x4;
constexpr uint32_t PURGE_RXCLEAR = 0x8;

constexpr uint8_t NOPARITY = 0;
constexpr uint8_t ONESTOPBIT = 0;
constexpr uint8_t TWOSTOPBITS = 2;

// Registry.
using HKEY = void*;
extern const HKEY HKEY_LOCAL_MACHINE;  // (HKEY)0x80000002, as in Win32
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
// A 64-bit Windows process sees HKLM\Software as 64-bit programs do; what
// 32-bit programs wrote there is in the other view, which this flag opens.
constexpr uint32_t KEY_WOW64_32KEY = 0x0200;
#if defined(_WIN64)
constexpr bool REGISTRY_HAS_32BIT_VIEW = true;
#else
constexpr bool REGISTRY_HAS_32BIT_VIEW = false;
#endif

// ---- Kernel objects -----------------------------------------------------

// Unnamed, manual-reset, not signalled. Null when it cannot be created.
Handle CreateEvent();
// The same, auto-reset: a wait that it ends unsets it again, and of several
// waiters only one is let go.
Handle CreateAutoResetEvent();
bool SetEvent(Handle event);
bool ResetEvent(Handle event);

// Unnamed when name is null, else shared by every user of the name (across
// processes on Win32, across drivers in the simulation). Not owned at
// creation; re-entrant for its owner; an owner that ends without releasing
// leaves it abandoned. Null when it cannot be created.
Handle CreateMutex(const char* name);
bool ReleaseMutex(Handle mutex);

// ---- Locks of one process ------------------------------------------------

// Win32's CRITICAL_SECTION, in its layout. Re-entrant for its owner; taken
// and given back without a kernel call unless another thread holds it or
// waits for it. It cannot be waited for together with other objects, and an
// owner that ends without leaving it leaves it held for good.
struct CRITICAL_SECTION {
    void* DebugInfo;
    int32_t LockCount;
    int32_t RecursionCount;
    Handle OwningThread;
    Handle LockSemaphore;
    uintptr_t SpinCount;
};

// False when it cannot be set up; it is then neither used nor deleted.
bool InitializeCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);

// Debug annotation: the mutex's place in the lock order (a lower rank is taken
// first) and a name for reports. The simulation kernel fails a test that
// takes a lower rank while holding a higher one; the Win32 build ignores it.
void SetLockRank(Handle mutex, int rank, const char* name);
void SetLockRank(CRITICAL_SECTION* section, int rank, const char* name);

bool CloseHandle(Handle object);

// WAIT_OBJECT_0, WAIT_ABANDONED_0, WAIT_TIMEOUT or WAIT_FAILED.
uint32_t WaitForSingleObject(Handle object, uint32_t timeoutMs);
// Any one of count (1..3) objects: WAIT_OBJECT_0 + i for the lowest signalled
// index i, WAIT_ABANDONED_0 + i for an abandoned mutex, WAIT_TIMEOUT,
// WAIT_FAILED. Only the reported object is acquired.
uint32_t WaitForMultipleObjects(uint32_t count, const Handle* objects, uint32_t timeoutMs);

using ThreadRoutine = uint32_t(PLAT_STDCALL*)(void* argument);
// The handle is signalled when the routine returns; its return value is the
// thread's exit code. Null when the thread cannot be started.
Handle CreateThread(ThreadRoutine routine, void* argument);
bool GetExitCodeThread(Handle thread, uint32_t* exitCode);

uint32_t GetTickCount();
void Sleep(uint32_t ms);
uint32_t GetLastError();

// For the field trace: who and when, finer than the tick count. The counter
// runs at QueryPerformanceFrequency() per second (the simulation's at one
// per microsecond of kernel time).
uint32_t GetCurrentThreadId();
uint32_t GetCurrentProcessId();
uint64_t QueryPerformanceCounter();
uint64_t QueryPerformanceFrequency();

// ---- Serial port --------------------------------------------------------

// Null (not INVALID_HANDLE_VALUE) on failure; GetLastError tells why.
Handle CreateFile(const char* path, uint32_t access, uint32_t shareMode, uint32_t creation,
                  uint32_t flags);
bool GetCommState(Handle port, DCB* dcb);
bool SetCommState(Handle port, const DCB* dcb);
bool SetupComm(Handle port, uint32_t inQueue, uint32_t outQueue);
bool SetCommTimeouts(Handle port, const COMMTIMEOUTS* timeouts);
bool EscapeCommFunction(Handle port, uint32_t function);
bool GetCommModemStatus(Handle port, uint32_t* modemStatus);
bool ClearCommError(Handle port, uint32_t* errors, COMSTAT* status);
bool PurgeComm(Handle port, uint32_t flags);
// Overlapped transfers: true when complete at once, else false with
// GetLastError ERROR_IO_PENDING while the transfer runs.
bool ReadFile(Handle port, void* buffer, uint32_t length, uint32_t* transferred,
              OVERLAPPED* overlapped);
bool WriteFile(Handle port, const void* buffer, uint32_t length, uint32_t* transferred,
               OVERLAPPED* overlapped);
bool GetOverlappedResult(Handle port, OVERLAPPED* overlapped, uint32_t* transferred, bool wait);

// ---- Files on a disk (the field trace's) ----------------------------------

// CreateFile opens them too, by a path that is not "\\.\"; WriteFile with
// a null OVERLAPPED writes one synchronously, at its end.
struct FILETIME {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
};

struct BY_HANDLE_FILE_INFORMATION {
    uint32_t dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    uint32_t dwVolumeSerialNumber;
    uint32_t nFileSizeHigh;
    uint32_t nFileSizeLow;
    uint32_t nNumberOfLinks;
    uint32_t nFileIndexHigh;
    uint32_t nFileIndexLow;
};
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52, "keeps the Win32 layout");

// INVALID_FILE_ATTRIBUTES when there is nothing at path. A symbolic link is
// not followed: its own attributes, FILE_ATTRIBUTE_REPARSE_POINT among them.
uint32_t GetFileAttributes(const char* path);
// FILE_TYPE_DISK for a file on a disk, FILE_TYPE_CHAR for a port or a device
// such as NUL.
uint32_t GetFileType(Handle file);
bool GetFileInformationByHandle(Handle file, BY_HANDLE_FILE_INFORMATION* info);
// On Windows a symbolic link is deleted itself; under Wine 8 its target is
// deleted instead and the link stays. Never on a name someone else may
// have planted a link at: MoveFileEx onto it replaces a link itself.
bool DeleteFile(const char* path);
// With MOVEFILE_REPLACE_EXISTING, whatever is at `to` (a link itself, never
// its target) is replaced; a folder there refuses it.
bool MoveFileEx(const char* from, const char* to, uint32_t flags);
// Ends the synchronous I/O a thread is blocked in (a write to a share that
// stopped answering), which then fails with ERROR_OPERATION_ABORTED; false
// with ERROR_NOT_FOUND when the thread is in none at the moment, and with
// ERROR_CALL_NOT_IMPLEMENTED on a Windows that has no such call (before Vista).
bool CancelSynchronousIo(Handle thread);

// ---- Registry (each returns ERROR_SUCCESS or a Win32 error code) --------

int32_t RegCreateKeyEx(HKEY root, const char* subKey, uint32_t options, uint32_t access,
                       HKEY* result);
int32_t RegOpenKeyEx(HKEY root, const char* subKey, uint32_t options, uint32_t access,
                     HKEY* result);
int32_t RegSetValueEx(HKEY key, const char* name, uint32_t type, const void* data,
                      uint32_t size);
// data may be null to learn type and size only.
int32_t RegQueryValueEx(HKEY key, const char* name, uint32_t* type, void* data, uint32_t* size);
int32_t RegDeleteValue(HKEY key, const char* name);
int32_t RegCloseKey(HKEY key);

// ---- Memory -------------------------------------------------------------

// Whether the size bytes at address can all be read; never faults.
bool IsBadReadPtr(const void* address, size_t size);

// Every allocation of the library goes through here, so the simulation can
// make the n-th one fail and count what is held. Null when memory is lacking.
void* Allocate(size_t size);
void Free(void* block);

template <typename T, typename... Args>
T* New(Args&&... args) {
    void* block = Allocate(sizeof(T));
    return block ? new (block) T(std::forward<Args>(args)...) : nullptr;
}

template <typename T>
void Delete(T* object) {
    if (object) {
        object->~T();
        Free(object);
    }
}

}  // namespace plat
