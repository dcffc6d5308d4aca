// plat:: over the real Win32 API: one call each, nothing of our own.
//
// platform.h comes first so that its constants and records are parsed before
// <windows.h> turns names like INFINITE or CreateEvent into macros. After
// <windows.h> only the Win32 spellings are used here; the few macros that
// collide with our function names are undefined below.
#include "platform/platform.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>

static const ::HKEY kLocalMachine = HKEY_LOCAL_MACHINE;
#undef HKEY_LOCAL_MACHINE
#undef CreateEvent
#undef CreateMutex
#undef CreateFile
#undef RegCreateKeyEx
#undef RegOpenKeyEx
#undef RegSetValueEx
#undef RegQueryValueEx
#undef RegDeleteValue
#undef GetFileAttributes
#undef DeleteFile
#undef MoveFileEx

// The records are handed to Win32 by reinterpret_cast: prove they are the same.
static_assert(sizeof(DWORD) == sizeof(uint32_t), "DWORD out-parameters are uint32_t");
// Arrays of handles and pointers to keys cross the boundary too, so the widths must agree in the
// build at hand: 4 bytes in a 32-bit one, 8 in a 64-bit one.
static_assert(sizeof(plat::Handle) == sizeof(HANDLE), "handles");
static_assert(sizeof(plat::HKEY) == sizeof(::HKEY), "registry keys");

// The size alone would not reveal two swapped fields of equal width, such as XonLim and XoffLim,
// so the offsets are compared as well.
static_assert(sizeof(plat::DCB) == sizeof(::DCB), "DCB size");
static_assert(offsetof(plat::DCB, DCBlength) == offsetof(::DCB, DCBlength), "DCB");
static_assert(offsetof(plat::DCB, BaudRate) == offsetof(::DCB, BaudRate), "DCB");
// Windows declares this word as bit-fields, to which offsetof cannot be applied. Its place is
// derived instead: BaudRate lies at 4 and takes 4 bytes, so flags must lie at 8.
static_assert(offsetof(plat::DCB, flags) == offsetof(::DCB, BaudRate) + sizeof(DWORD),
              "DCB bit-field word follows BaudRate");
static_assert(offsetof(plat::DCB, wReserved) == offsetof(::DCB, wReserved), "DCB");
static_assert(offsetof(plat::DCB, XonLim) == offsetof(::DCB, XonLim), "DCB");
static_assert(offsetof(plat::DCB, XoffLim) == offsetof(::DCB, XoffLim), "DCB");
static_assert(offsetof(plat::DCB, ByteSize) == offsetof(::DCB, ByteSize), "DCB");
static_assert(offsetof(plat::DCB, Parity) == offsetof(::DCB, Parity), "DCB");
static_assert(offsetof(plat::DCB, StopBits) == offsetof(::DCB, StopBits), "DCB");
static_assert(offsetof(plat::DCB, XonChar) == offsetof(::DCB, XonChar), "DCB");
static_assert(offsetof(plat::DCB, XoffChar) == offsetof(::DCB, XoffChar), "DCB");
static_assert(offsetof(plat::DCB, ErrorChar) == offsetof(::DCB, ErrorChar), "DCB");
static_assert(offsetof(plat::DCB, EofChar) == offsetof(::DCB, EofChar), "DCB");
static_assert(offsetof(plat::DCB, EvtChar) == offsetof(::DCB, EvtChar), "DCB");
static_assert(offsetof(plat::DCB, wReserved1) == offsetof(::DCB, wReserved1), "DCB");

// The system writes its lock state straight into the caller's record; a smaller one would let it
// overwrite whatever follows.
static_assert(sizeof(plat::CRITICAL_SECTION) == sizeof(::CRITICAL_SECTION), "CRITICAL_SECTION size");
static_assert(offsetof(plat::CRITICAL_SECTION, DebugInfo) == offsetof(::CRITICAL_SECTION, DebugInfo),
              "CRITICAL_SECTION");
static_assert(offsetof(plat::CRITICAL_SECTION, LockCount) == offsetof(::CRITICAL_SECTION, LockCount),
              "CRITICAL_SECTION");
static_assert(offsetof(plat::CRITICAL_SECTION, RecursionCount) ==
                  offsetof(::CRITICAL_SECTION, RecursionCount), "CRITICAL_SECTION");
static_assert(offsetof(plat::CRITICAL_SECTION, OwningThread) ==
                  offsetof(::CRITICAL_SECTION, OwningThread), "CRITICAL_SECTION");
static_assert(offsetof(plat::CRITICAL_SECTION, LockSemaphore) ==
                  offsetof(::CRITICAL_SECTION, LockSemaphore), "CRITICAL_SECTION");
static_assert(offsetof(plat::CRITICAL_SECTION, SpinCount) == offsetof(::CRITICAL_SECTION, SpinCount),
              "CRITICAL_SECTION");

static_assert(sizeof(plat::COMMTIMEOUTS) == sizeof(::COMMTIMEOUTS), "COMMTIMEOUTS size");
static_assert(offsetof(plat::COMMTIMEOUTS, ReadIntervalTimeout) ==
                  offsetof(::COMMTIMEOUTS, ReadIntervalTimeout), "COMMTIMEOUTS");
static_assert(offsetof(plat::COMMTIMEOUTS, ReadTotalTimeoutMultiplier) ==
                  offsetof(::COMMTIMEOUTS, ReadTotalTimeoutMultiplier), "COMMTIMEOUTS");
static_assert(offsetof(plat::COMMTIMEOUTS, ReadTotalTimeoutConstant) ==
                  offsetof(::COMMTIMEOUTS, ReadTotalTimeoutConstant), "COMMTIMEOUTS");
static_assert(offsetof(plat::COMMTIMEOUTS, WriteTotalTimeoutMultiplier) ==
                  offsetof(::COMMTIMEOUTS, WriteTotalTimeoutMultiplier), "COMMTIMEOUTS");
static_assert(offsetof(plat::COMMTIMEOUTS, WriteTotalTimeoutConstant) ==
                  offsetof(::COMMTIMEOUTS, WriteTotalTimeoutConstant), "COMMTIMEOUTS");

// The first word of COMSTAT is made of bit-fields and cannot be checked by name; the size and the
// offsets of the two counts pin it down.
static_assert(sizeof(plat::COMSTAT) == sizeof(::COMSTAT), "COMSTAT size");
static_assert(offsetof(plat::COMSTAT, cbInQue) == offsetof(::COMSTAT, cbInQue), "COMSTAT");
static_assert(offsetof(plat::COMSTAT, cbOutQue) == offsetof(::COMSTAT, cbOutQue), "COMSTAT");

static_assert(sizeof(plat::BY_HANDLE_FILE_INFORMATION) == sizeof(::BY_HANDLE_FILE_INFORMATION),
              "BY_HANDLE_FILE_INFORMATION size");
static_assert(offsetof(plat::BY_HANDLE_FILE_INFORMATION, dwFileAttributes) ==
                  offsetof(::BY_HANDLE_FILE_INFORMATION, dwFileAttributes), "file information");
static_assert(offsetof(plat::BY_HANDLE_FILE_INFORMATION, nFileSizeLow) ==
                  offsetof(::BY_HANDLE_FILE_INFORMATION, nFileSizeLow), "file information");
static_assert(offsetof(plat::BY_HANDLE_FILE_INFORMATION, nFileIndexLow) ==
                  offsetof(::BY_HANDLE_FILE_INFORMATION, nFileIndexLow), "file information");

// The system goes on using this record after ReadFile or WriteFile has returned, so it must be the
// caller's own and not a translated temporary.
static_assert(sizeof(plat::OVERLAPPED) == sizeof(::OVERLAPPED), "OVERLAPPED size");
static_assert(offsetof(plat::OVERLAPPED, Internal) == offsetof(::OVERLAPPED, Internal), "OVERLAPPED");
static_assert(offsetof(plat::OVERLAPPED, InternalHigh) == offsetof(::OVERLAPPED, InternalHigh),
              "OVERLAPPED");
static_assert(offsetof(plat::OVERLAPPED, Offset) == offsetof(::OVERLAPPED, Offset), "OVERLAPPED");
static_assert(offsetof(plat::OVERLAPPED, OffsetHigh) == offsetof(::OVERLAPPED, OffsetHigh),
              "OVERLAPPED");
static_assert(offsetof(plat::OVERLAPPED, hEvent) == offsetof(::OVERLAPPED, hEvent), "OVERLAPPED");

namespace {
::DCB* Win(plat::DCB* dcb) { return reinterpret_cast<::DCB*>(dcb); }
::DCB* Win(const plat::DCB* dcb) { return const_cast<::DCB*>(reinterpret_cast<const ::DCB*>(dcb)); }
::COMMTIMEOUTS* Win(const plat::COMMTIMEOUTS* t) {
    // SetCommTimeouts takes a non-const pointer although it only reads the record.
    return const_cast<::COMMTIMEOUTS*>(reinterpret_cast<const ::COMMTIMEOUTS*>(t));
}
::COMSTAT* Win(plat::COMSTAT* s) { return reinterpret_cast<::COMSTAT*>(s); }
::OVERLAPPED* Win(plat::OVERLAPPED* o) { return reinterpret_cast<::OVERLAPPED*>(o); }
::CRITICAL_SECTION* Win(plat::CRITICAL_SECTION* c) { return reinterpret_cast<::CRITICAL_SECTION*>(c); }
// The locks are held for a few list or field operations: a waiter spins this
// many rounds before it sleeps in the kernel.
constexpr DWORD kSectionSpinCount = 1000;
// DWORD is unsigned long and uint32_t usually unsigned int: values convert by themselves, pointers
// need the cast.
DWORD* Win(uint32_t* n) { return reinterpret_cast<DWORD*>(n); }
::HKEY Win(plat::HKEY key) { return static_cast<::HKEY>(key); }
::PHKEY Win(plat::HKEY* key) { return reinterpret_cast<::PHKEY>(key); }
}  // namespace

namespace plat {

// The macro of this name would expand inside the declaration, so its value was saved in
// kLocalMachine before the #undef. Being defined earlier in the same file, kLocalMachine is also
// initialised first.
const HKEY HKEY_LOCAL_MACHINE = kLocalMachine;

Handle CreateEvent() { return ::CreateEventA(nullptr, TRUE, FALSE, nullptr); }
Handle CreateAutoResetEvent() { return ::CreateEventA(nullptr, FALSE, FALSE, nullptr); }
bool SetEvent(Handle event) { return ::SetEvent(event) != FALSE; }
bool ResetEvent(Handle event) { return ::ResetEvent(event) != FALSE; }

// The caller does not own the new mutex. A name that already exists yields a handle to that same
// mutex, and null makes an unnamed one.
Handle CreateMutex(const char* name) { return ::CreateMutexA(nullptr, FALSE, name); }
bool ReleaseMutex(Handle mutex) { return ::ReleaseMutex(mutex) != FALSE; }
// Ranks matter to the simulation kernel, which aborts on a wrong order; Windows has no such
// notion.
void SetLockRank(Handle, int, const char*) {}

bool InitializeCriticalSection(CRITICAL_SECTION* section) {
    return ::InitializeCriticalSectionAndSpinCount(Win(section), kSectionSpinCount) != FALSE;
}
void EnterCriticalSection(CRITICAL_SECTION* section) { ::EnterCriticalSection(Win(section)); }
void LeaveCriticalSection(CRITICAL_SECTION* section) { ::LeaveCriticalSection(Win(section)); }
void DeleteCriticalSection(CRITICAL_SECTION* section) { ::DeleteCriticalSection(Win(section)); }
void SetLockRank(CRITICAL_SECTION*, int, const char*) {}

bool CloseHandle(Handle object) { return ::CloseHandle(object) != FALSE; }

// WAIT_ABANDONED passes through unchanged: the caller then owns the mutex, but its last owner
// ended without releasing it.
uint32_t WaitForSingleObject(Handle object, uint32_t timeoutMs) {
    return ::WaitForSingleObject(object, timeoutMs);
}
uint32_t WaitForMultipleObjects(uint32_t count, const Handle* objects, uint32_t timeoutMs) {
    // FALSE waits for any one object. The result gives the lowest signalled index: with objects 1
    // and 2 both set, it is WAIT_OBJECT_0 + 1.
    return ::WaitForMultipleObjects(count, objects, FALSE, timeoutMs);
}

// ThreadRoutine is __stdcall, takes one pointer and returns 32 bits: the same
// call as LPTHREAD_START_ROUTINE, spelled with uint32_t instead of DWORD.
Handle CreateThread(ThreadRoutine routine, void* argument) {
    // The thread starts at once with the default stack size. Closing the returned handle does not
    // end it.
    return ::CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(routine), argument,
                          0, nullptr);
}
bool GetExitCodeThread(Handle thread, uint32_t* exitCode) {
    return ::GetExitCodeThread(thread, Win(exitCode)) != FALSE;
}

uint32_t GetTickCount() { return ::GetTickCount(); }
void Sleep(uint32_t ms) { ::Sleep(ms); }
uint32_t GetLastError() { return ::GetLastError(); }
uint32_t GetCurrentThreadId() { return ::GetCurrentThreadId(); }
uint32_t GetCurrentProcessId() { return ::GetCurrentProcessId(); }
uint64_t QueryPerformanceCounter() {
    LARGE_INTEGER count;
    ::QueryPerformanceCounter(&count);
    return static_cast<uint64_t>(count.QuadPart);
}
uint64_t QueryPerformanceFrequency() {
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<uint64_t>(frequency.QuadPart);
}

Handle CreateFile(const char* path, uint32_t access, uint32_t shareMode, uint32_t creation,
                  uint32_t flags) {
    HANDLE file = ::CreateFileA(path, access, shareMode, nullptr, creation, flags, nullptr);
    // CreateFileA reports failure as INVALID_HANDLE_VALUE, unlike the other creating calls; with
    // this mapping null means failure for all of them.
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}
bool GetCommState(Handle port, DCB* dcb) { return ::GetCommState(port, Win(dcb)) != FALSE; }
bool SetCommState(Handle port, const DCB* dcb) { return ::SetCommState(port, Win(dcb)) != FALSE; }
bool SetupComm(Handle port, uint32_t inQueue, uint32_t outQueue) {
    return ::SetupComm(port, inQueue, outQueue) != FALSE;
}
bool SetCommTimeouts(Handle port, const COMMTIMEOUTS* timeouts) {
    return ::SetCommTimeouts(port, Win(timeouts)) != FALSE;
}
bool EscapeCommFunction(Handle port, uint32_t function) {
    return ::EscapeCommFunction(port, function) != FALSE;
}
bool GetCommModemStatus(Handle port, uint32_t* modemStatus) {
    return ::GetCommModemStatus(port, Win(modemStatus)) != FALSE;
}
bool ClearCommError(Handle port, uint32_t* errors, COMSTAT* status) {
    // Reading the error flags also clears them, so the caller that gets them is the only one to
    // see them.
    return ::ClearCommError(port, Win(errors), Win(status)) != FALSE;
}
bool PurgeComm(Handle port, uint32_t flags) { return ::PurgeComm(port, flags) != FALSE; }
bool ReadFile(Handle port, void* buffer, uint32_t length, uint32_t* transferred,
              OVERLAPPED* overlapped) {
    // On an overlapped port, false with ERROR_IO_PENDING means that the read is running. The
    // buffer and the OVERLAPPED must then stay in place until it has ended.
    return ::ReadFile(port, buffer, length, Win(transferred), Win(overlapped)) != FALSE;
}
bool WriteFile(Handle port, const void* buffer, uint32_t length, uint32_t* transferred,
               OVERLAPPED* overlapped) {
    return ::WriteFile(port, buffer, length, Win(transferred), Win(overlapped)) != FALSE;
}
bool GetOverlappedResult(Handle port, OVERLAPPED* overlapped, uint32_t* transferred, bool wait) {
    // Without wait, a transfer still running gives false with ERROR_IO_INCOMPLETE, which is not a
    // failure of the transfer.
    return ::GetOverlappedResult(port, Win(overlapped), Win(transferred), wait ? TRUE : FALSE) !=
           FALSE;
}

uint32_t GetFileAttributes(const char* path) { return ::GetFileAttributesA(path); }
uint32_t GetFileType(Handle file) { return ::GetFileType(file); }
bool GetFileInformationByHandle(Handle file, BY_HANDLE_FILE_INFORMATION* info) {
    return ::GetFileInformationByHandle(
               file, reinterpret_cast<::LPBY_HANDLE_FILE_INFORMATION>(info)) != FALSE;
}
bool DeleteFile(const char* path) { return ::DeleteFileA(path) != FALSE; }
bool MoveFileEx(const char* from, const char* to, uint32_t flags) {
    return ::MoveFileExA(from, to, flags) != FALSE;
}
// Found at run time: Windows before Vista (the XP-based systems of many
// tills) has no such call, and an import of it would keep the DLL from
// loading there. Without it the call fails and the caller waits as before.
bool CancelSynchronousIo(Handle thread) {
    using Cancel = BOOL(WINAPI*)(HANDLE);
    static const Cancel cancel = reinterpret_cast<Cancel>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "CancelSynchronousIo")));
    if (!cancel) {
        ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return false;
    }
    return cancel(thread) != FALSE;
}

int32_t RegCreateKeyEx(HKEY root, const char* subKey, uint32_t options, uint32_t access,
                       HKEY* result) {
    // Registry calls return their error code directly, 0 for success, and do not report through
    // GetLastError.
    return ::RegCreateKeyExA(Win(root), subKey, 0, nullptr, options, access, nullptr, Win(result),
                             nullptr);
}
int32_t RegOpenKeyEx(HKEY root, const char* subKey, uint32_t options, uint32_t access,
                     HKEY* result) {
    return ::RegOpenKeyExA(Win(root), subKey, options, access, Win(result));
}
int32_t RegSetValueEx(HKEY key, const char* name, uint32_t type, const void* data,
                      uint32_t size) {
    // For string types, size must count the terminating null.
    return ::RegSetValueExA(Win(key), name, 0, type, static_cast<const BYTE*>(data), size);
}
int32_t RegQueryValueEx(HKEY key, const char* name, uint32_t* type, void* data, uint32_t* size) {
    // size works both ways: the buffer's capacity going in, the value's length coming out. When
    // the buffer is too small, the result is ERROR_MORE_DATA and size holds the length needed.
    return ::RegQueryValueExA(Win(key), name, nullptr, Win(type), static_cast<BYTE*>(data),
                              Win(size));
}
int32_t RegDeleteValue(HKEY key, const char* name) { return ::RegDeleteValueA(Win(key), name); }
int32_t RegCloseKey(HKEY key) { return ::RegCloseKey(Win(key)); }

bool IsBadReadPtr(const void* address, size_t size) {
    // True means that some of the range cannot be read; a size of 0 gives false.
    return ::IsBadReadPtr(address, size) != FALSE;
}

// The block is not zeroed, and null signals failure. It belongs to the process heap, so it must go
// back through Free and not through delete or the C library's free.
void* Allocate(size_t size) { return ::HeapAlloc(::GetProcessHeap(), 0, size); }
void Free(void* block) {
    if (block) ::HeapFree(::GetProcessHeap(), 0, block);
}

}  // namespace plat
