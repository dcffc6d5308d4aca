// A host of Tarnwick.dll built the way real hosts are: for Microsoft's C++ ABI
// (clang --target=i686-pc-windows-msvc, or x86_64-pc-windows-msvc for the x64
// DLL), with PortDriver and PortEventSink
// taking the plain `virtual ~...()` of include/tarnwick.h. A driver deleted
// here goes through slot 0 as Microsoft's scalar deleting destructor; every
// other call lands in the slot that the header's order gives it. If the DLL
// laid its vtables out the GCC way, these calls would hit the wrong slots.
//
// No C runtime: a few kernel32/advapi32 imports, our own entry point.
//
// It reads one command per line on stdin and answers with one line each;
// events from the library's threads come as "ev ..." lines in between:
//
//   connect [null]               -> connect rc=R driver=D untouched=U distinct=X
//   use D                        switch the current driver
//   open PORT BAUD BITS PARITY STOP MODE TIMEOUT OUTBUF [SIZE]
//                                -> open rc=R id=I
//   opennull                     -> open rc=R id=I      (null settings)
//   opendev NAME                 -> opendev rc=R id=I
//   close ID | release
//   claim MS                     -> claim rc=R ms=ELAPSED
//   write ID USER FLAGS DATA     DATA: hex bytes, or n:COUNT for COUNT bytes
//   clear KIND USER ID
//   get PROP ID                  -> get rc=R value=V
//   set PROP VALUE ID
//   delete                       delete the current driver (slot 0)
//   churn N                      N times ConnectDll and delete -> churn rc=R
//   register | unregister        DllRegisterServer / DllUnregisterServer
//   regquery [VIEW]              -> regquery rc=R type=T size=S data=TEXT
//   regdelkey [VIEW]             delete the registration key
//                                VIEW: 32 or 64, the registry view asked for
//                                (KEY_WOW64_32KEY or _64KEY); none: the process's own
//   rawopen PATH                 -> rawopen ok | rawopen error=E (CreateFileA)
//   exports                      -> exports connect=C register=R unregister=U empty=E
//   handles                      -> handles rc=R count=N   (this process's, from the
//                                   system handle table)
//   mem                          -> mem rc=R working=KB private=KB peak=KB
//   pid                          -> pid pid=P   (the Windows process id)
//   sleep MS | exit
//
//   ev D data HEX | ev D commerror CODE | ev D line STATUS ID
//   ev D output RESULT FLAGS USER BYTES ID | ev D destroyed (the sink's slot 0)
//   late D ...                   an event on a deleted driver's sink
#include "include/tarnwick.h"

typedef unsigned long DWORD;
typedef int BOOL;
typedef void* HANDLE;
typedef decltype(sizeof 0) SIZE_T;

extern "C" {
__declspec(dllimport) HANDLE __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(HANDLE module, const char* name);
__declspec(dllimport) HANDLE __stdcall GetStdHandle(DWORD which);
__declspec(dllimport) BOOL __stdcall WriteFile(HANDLE file, const void* data, DWORD size,
                                               DWORD* written, void* overlapped);
__declspec(dllimport) BOOL __stdcall ReadFile(HANDLE file, void* data, DWORD size, DWORD* got,
                                              void* overlapped);
__declspec(dllimport) HANDLE __stdcall CreateFileA(const char* path, DWORD access, DWORD share,
                                                   void* security, DWORD creation, DWORD flags,
                                                   HANDLE templ);
__declspec(dllimport) BOOL __stdcall CloseHandle(HANDLE object);
__declspec(dllimport) DWORD __stdcall GetLastError();
__declspec(dllimport) DWORD __stdcall GetTickCount();
__declspec(dllimport) void __stdcall Sleep(DWORD ms);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) void __stdcall InitializeCriticalSection(void* section);
__declspec(dllimport) void __stdcall EnterCriticalSection(void* section);
__declspec(dllimport) void __stdcall LeaveCriticalSection(void* section);
__declspec(dllimport) long __stdcall RegOpenKeyExA(HANDLE root, const char* path, DWORD options,
                                                   DWORD access, HANDLE* key);
__declspec(dllimport) long __stdcall RegQueryValueExA(HANDLE key, const char* name,
                                                      DWORD* reserved, DWORD* type, void* data,
                                                      DWORD* size);
__declspec(dllimport) long __stdcall RegCloseKey(HANDLE key);
__declspec(dllimport) long __stdcall RegDeleteKeyExA(HANDLE root, const char* path, DWORD view,
                                                     DWORD reserved);
__declspec(dllimport) HANDLE __stdcall GetCurrentProcess();
__declspec(dllimport) DWORD __stdcall GetCurrentProcessId();
__declspec(dllimport) long __stdcall NtQuerySystemInformation(DWORD what, void* data, DWORD size,
                                                              DWORD* needed);
__declspec(dllimport) BOOL __stdcall K32GetProcessMemoryInfo(HANDLE process, void* counters,
                                                             DWORD size);
}

// What clang may call on its own, and what the sinks' vtables refer to.
extern "C" void* memset(void* to, int value, SIZE_T size) {
    auto* p = static_cast<unsigned char*>(to);
    while (size--) *p++ = static_cast<unsigned char>(value);
    return to;
}
extern "C" void* memcpy(void* to, const void* from, SIZE_T size) {
    auto* d = static_cast<unsigned char*>(to);
    auto* s = static_cast<const unsigned char*>(from);
    while (size--) *d++ = *s++;
    return to;
}
extern "C" int _purecall() { ExitProcess(90); }
// Nothing runs global constructors here (that is the C runtime's job), so
// objects with a vtable are built by placement new in HostMain.
void* operator new(SIZE_T, void* place) noexcept { return place; }
void operator delete(void*) {}  // the sinks live in static storage
void operator delete(void*, SIZE_T) {}

namespace {

// Sign-extended to the width of a pointer, as the SDK defines it.
HANDLE LocalMachine() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-0x7FFFFFFE)); }

// The view a command names: 32 or 64, or the process's own for none.
DWORD View(const char* word) {
    if (word[0] == '3' && word[1] == '2') return 0x0200;  // KEY_WOW64_32KEY
    if (word[0] == '6' && word[1] == '4') return 0x0100;  // KEY_WOW64_64KEY
    return 0;
}
const char kRegistrationKey[] = "Software\\TRELK\\OPOS\\LineWarden1.0";

// ---- output: whole lines, one writer at a time --------------------------

struct alignas(8) CriticalSection {
    char storage[sizeof(void*) == 8 ? 40 : 24];
};
CriticalSection outLock;
char outBuf[4096];
unsigned outLen;

void Flush() {
    DWORD written = 0;
    if (outLen) WriteFile(GetStdHandle(static_cast<DWORD>(-11)), outBuf, outLen, &written, nullptr);
    outLen = 0;
}
void Put(char c) {
    if (outLen == sizeof outBuf) Flush();
    outBuf[outLen++] = c;
}
void Put(const char* s) {
    while (*s) Put(*s++);
}
void PutUnsigned(uint32_t v) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) Put(digits[--n]);
}
void PutInt(int32_t v) {
    if (v < 0) {
        Put('-');
        PutUnsigned(0u - static_cast<uint32_t>(v));
    } else {
        PutUnsigned(static_cast<uint32_t>(v));
    }
}
void PutField(const char* name, int32_t v) {
    Put(' ');
    Put(name);
    Put('=');
    PutInt(v);
}
void PutHex(const uint8_t* data, uint32_t count) {
    static const char digits[] = "0123456789abcdef";
    for (uint32_t i = 0; i < count; ++i) {
        Put(digits[data[i] >> 4]);
        Put(digits[data[i] & 15]);
    }
}
void Begin() { EnterCriticalSection(&outLock); }
void End() {
    Put('\n');
    Flush();
    LeaveCriticalSection(&outLock);
}

// ---- the sinks ----------------------------------------------------------

class Sink : public PortEventSink {
public:
    // The library must never end the host's sink: if it called slot 0, the
    // test would see this line.
    ~Sink() override {
        Head("destroyed");
        End();
    }
    void OnDataReceived(const uint8_t* data, uint32_t count, uint32_t reserved) override {
        Head("data");
        PutHex(data, count);
        if (reserved) PutField("reserved", static_cast<int32_t>(reserved));
        End();
    }
    void OnCommError(uint32_t code, uint32_t reserved) override {
        Head("commerror");
        PutUnsigned(code);
        if (reserved) PutField("reserved", static_cast<int32_t>(reserved));
        End();
    }
    void OnLineStatus(uint32_t status, uint32_t handleId) override {
        Head("line");
        PutUnsigned(status);
        Put(' ');
        PutUnsigned(handleId);
        End();
    }
    void OnOutputComplete(uint32_t result, uint32_t flags, int32_t userValue, uint32_t bytesSent,
                          uint32_t handleId) override {
        Head("output");
        PutUnsigned(result);
        Put(' ');
        PutUnsigned(flags);
        Put(' ');
        PutInt(userValue);
        Put(' ');
        PutUnsigned(bytesSent);
        Put(' ');
        PutUnsigned(handleId);
        End();
    }

    int index = 0;
    volatile bool deleted = false;

private:
    void Head(const char* kind) {
        Begin();
        Put(deleted ? "late " : "ev ");
        PutInt(index);
        Put(' ');
        Put(kind);
        Put(' ');
    }
};

constexpr int kMaxDrivers = 8;
alignas(Sink) unsigned char sinkStorage[kMaxDrivers][sizeof(Sink)];
Sink* sinks[kMaxDrivers];
PortDriver* drivers[kMaxDrivers];
int driverCount;
int current = -1;

using ConnectFn = int32_t(__cdecl*)(PortEventSink*, PortDriver**);
using RegisterFn = int32_t(__stdcall*)();
ConnectFn connectDll;
RegisterFn registerServer;
RegisterFn unregisterServer;
HANDLE library;

// ---- input --------------------------------------------------------------

char line[8192];
char* cursor;

bool ReadLine() {
    static char inBuf[4096];
    static DWORD inLen, inPos;
    unsigned n = 0;
    for (;;) {
        if (inPos == inLen) {
            inPos = inLen = 0;
            if (!ReadFile(GetStdHandle(static_cast<DWORD>(-10)), inBuf, sizeof inBuf, &inLen,
                          nullptr) ||
                inLen == 0)
                return n > 0;
        }
        char c = inBuf[inPos++];
        if (c == '\n') break;
        if (c != '\r' && n + 1 < sizeof line) line[n++] = c;
    }
    line[n] = 0;
    cursor = line;
    return true;
}

const char* Word() {
    while (*cursor == ' ') ++cursor;
    const char* start = cursor;
    while (*cursor && *cursor != ' ') ++cursor;
    if (*cursor) *cursor++ = 0;
    return start;
}

bool Same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

int32_t Number() {
    const char* w = Word();
    bool negative = *w == '-';
    if (negative) ++w;
    uint32_t v = 0;
    if (w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
        for (w += 2; *w; ++w) {
            char c = *w;
            uint32_t d = c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0';
            v = v * 16 + d;
        }
    } else {
        for (; *w >= '0' && *w <= '9'; ++w) v = v * 10 + static_cast<uint32_t>(*w - '0');
    }
    return static_cast<int32_t>(negative ? 0u - v : v);
}

uint8_t payload[8192];

uint32_t Payload() {
    const char* w = Word();
    if (w[0] == 'n' && w[1] == ':') {
        cursor = const_cast<char*>(w + 2);
        uint32_t count = static_cast<uint32_t>(Number());
        if (count > sizeof payload) count = sizeof payload;
        for (uint32_t i = 0; i < count; ++i) payload[i] = static_cast<uint8_t>('A' + i % 26);
        return count;
    }
    uint32_t n = 0;
    auto nibble = [](char c) -> uint8_t {
        return static_cast<uint8_t>(c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0');
    };
    while (w[0] && w[1] && n < sizeof payload) {
        payload[n++] = static_cast<uint8_t>(nibble(w[0]) << 4 | nibble(w[1]));
        w += 2;
    }
    return n;
}

// ---- commands -----------------------------------------------------------

void Answer(const char* name, int32_t rc) {
    Begin();
    Put(name);
    PutField("rc", rc);
    End();
}

void AnswerWithId(const char* name, int32_t rc, uint32_t id) {
    Begin();
    Put(name);
    PutField("rc", rc);
    PutField("id", static_cast<int32_t>(id));
    End();
}

PortDriver* Current() { return current >= 0 ? drivers[current] : nullptr; }

void Connect() {
    bool withSink = !Same(Word(), "null");
    PortDriver* const untouched = reinterpret_cast<PortDriver*>(0x5A5A5A5A);
    PortDriver* driver = untouched;
    int slot = driverCount < kMaxDrivers ? driverCount : kMaxDrivers - 1;
    sinks[slot]->index = slot;
    int32_t rc = connectDll(withSink ? sinks[slot] : nullptr, &driver);
    bool distinct = true;
    if (rc == PORT_SUCCESS) {
        for (int i = 0; i < driverCount; ++i) distinct = distinct && drivers[i] != driver;
        drivers[slot] = driver;
        current = slot;
        if (driverCount < kMaxDrivers) ++driverCount;
    }
    Begin();
    Put("connect");
    PutField("rc", rc);
    PutField("driver", rc == PORT_SUCCESS ? slot : -1);
    PutField("untouched", driver == untouched);
    PutField("distinct", distinct);
    End();
}

void Open(bool nullSettings) {
    static char port[32];
    PortSettings s = {};
    if (!nullSettings) {
        const char* name = Word();
        unsigned i = 0;
        for (; name[i] && i + 1 < sizeof port; ++i) port[i] = name[i];
        port[i] = 0;
        s.size = sizeof(PortSettings);
        s.portName = port;
        s.baudRate = static_cast<uint32_t>(Number());
        s.byteSize = static_cast<uint8_t>(Number());
        s.parity = static_cast<uint8_t>(Number());
        s.stopBits = static_cast<uint8_t>(Number());
        s.handshakeMode = static_cast<uint32_t>(Number());
        s.timeoutMs = static_cast<uint32_t>(Number());
        s.outputBufferSize = static_cast<uint32_t>(Number());
        if (*cursor) s.size = static_cast<uint32_t>(Number());
    }
    uint32_t id = 0xEEEEEEEEu;
    int32_t rc = Current()->OpenWithSettings(nullSettings ? nullptr : &s, &id);
    AnswerWithId("open", rc, id);
}

void Delete() {
    PortDriver* driver = Current();
    delete driver;  // slot 0: the scalar deleting destructor, flags 1
    sinks[current]->deleted = true;
    drivers[current] = nullptr;
    Answer("delete", 0);
}

// Connects and deletes drivers, N times, for the test to watch the process's
// memory: a deleting destructor that ignored its flags would leak each one.
void Churn() {
    uint32_t n = static_cast<uint32_t>(Number());
    int32_t rc = PORT_SUCCESS;
    for (uint32_t i = 0; i < n && rc == PORT_SUCCESS; ++i) {
        PortDriver* driver = nullptr;
        rc = connectDll(sinks[kMaxDrivers - 1], &driver);
        if (rc == PORT_SUCCESS) delete driver;
    }
    Answer("churn", rc);
}

void RegQuery() {
    HANDLE key = nullptr;
    DWORD type = 0, size = 0;
    char data[64] = {};
    long rc = RegOpenKeyExA(LocalMachine(), kRegistrationKey, 0, 0x20019 /*KEY_READ*/ | View(Word()),
                            &key);
    if (rc == 0) {
        size = sizeof data - 1;
        rc = RegQueryValueExA(key, "COM", nullptr, &type, data, &size);
        RegCloseKey(key);
        if (rc != 0) size = 0;
    }
    Begin();
    Put("regquery");
    PutField("rc", rc);
    PutField("type", static_cast<int32_t>(type));
    PutField("size", static_cast<int32_t>(size));
    Put(" data=");
    Put(data);
    End();
}

void RawOpen() {
    const char* path = Word();
    HANDLE h = CreateFileA(path, 0xC0000000u, 0, nullptr, 3 /*OPEN_EXISTING*/, 0xC0000000u,
                           nullptr);
    Begin();
    Put("rawopen");
    if (h == reinterpret_cast<HANDLE>(-1)) {
        PutField("error", static_cast<int32_t>(GetLastError()));
    } else {
        Put(" ok");
        CloseHandle(h);
    }
    End();
}

void Exports() {
    Begin();
    Put("exports");
    PutField("connect", GetProcAddress(library, reinterpret_cast<const char*>(1)) ==
                            GetProcAddress(library, "ConnectDll"));
    PutField("register", GetProcAddress(library, reinterpret_cast<const char*>(5)) ==
                             GetProcAddress(library, "DllRegisterServer"));
    PutField("unregister", GetProcAddress(library, reinterpret_cast<const char*>(6)) ==
                               GetProcAddress(library, "DllUnregisterServer"));
    PutField("empty", !GetProcAddress(library, reinterpret_cast<const char*>(2)) &&
                          !GetProcAddress(library, reinterpret_cast<const char*>(3)) &&
                          !GetProcAddress(library, reinterpret_cast<const char*>(4)) &&
                          !GetProcAddress(library, reinterpret_cast<const char*>(7)));
    End();
}

// For a soak to compare the process before and after many cycles. Wine 8's
// GetProcessHandleCount succeeds with a count of 0, so the handles are counted
// in the system's handle table (SystemHandleInformation), which Wine fills in
// from the wineserver. The reply's rc is the NTSTATUS of the query.
struct HandleEntry {
    DWORD ownerPid;
    unsigned char objectType, flags;
    unsigned short value;
    void* object;
    DWORD access;
};
alignas(8) unsigned char handleTable[1 << 20];

void Handles() {
    DWORD needed = 0;
    const long status = NtQuerySystemInformation(16 /*SystemHandleInformation*/, handleTable,
                                                 sizeof handleTable, &needed);
    int32_t count = -1;
    if (status == 0) {
        const DWORD entries = *reinterpret_cast<const DWORD*>(handleTable);
        const auto* entry = reinterpret_cast<const HandleEntry*>(handleTable + sizeof(void*));
        const DWORD self = GetCurrentProcessId();
        count = 0;
        for (DWORD i = 0; i < entries; ++i) count += entry[i].ownerPid == self;
    }
    Begin();
    Put("handles");
    PutField("rc", static_cast<int32_t>(status));
    PutField("count", count);
    End();
}

void Memory() {
    // PROCESS_MEMORY_COUNTERS: two DWORDs, then sizes as wide as a pointer.
    struct {
        DWORD cb, pageFaults;
        SIZE_T peakWorkingSet, workingSet, peakPagedPool, pagedPool, peakNonPagedPool,
            nonPagedPool, pagefile, peakPagefile;
    } counters = {};
    counters.cb = sizeof counters;
    const BOOL ok = K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    Begin();
    Put("mem");
    PutField("rc", ok ? 0 : static_cast<int32_t>(GetLastError()));
    PutField("working", static_cast<int32_t>(counters.workingSet / 1024));
    PutField("private", static_cast<int32_t>(counters.pagefile / 1024));
    PutField("peak", static_cast<int32_t>(counters.peakWorkingSet / 1024));
    End();
}

bool NeedDriver(const char* command) {
    if (Current()) return true;
    Begin();
    Put(command);
    Put(" nodriver");
    End();
    return false;
}

void Execute(const char* command) {
    if (Same(command, "connect")) return Connect();
    if (Same(command, "use")) {
        int d = Number();
        if (d >= 0 && d < driverCount) current = d;
        return Answer("use", 0);
    }
    if (Same(command, "register")) return Answer("register", registerServer());
    if (Same(command, "unregister")) return Answer("unregister", unregisterServer());
    if (Same(command, "regquery")) return RegQuery();
    if (Same(command, "regdelkey")) {
        return Answer("regdelkey", RegDeleteKeyExA(LocalMachine(), kRegistrationKey, View(Word()), 0));
    }
    if (Same(command, "rawopen")) return RawOpen();
    if (Same(command, "exports")) return Exports();
    if (Same(command, "churn")) return Churn();
    if (Same(command, "handles")) return Handles();
    if (Same(command, "mem")) return Memory();
    if (Same(command, "sleep")) {
        Sleep(static_cast<DWORD>(Number()));
        return Answer("sleep", 0);
    }
    if (Same(command, "pid")) {
        Begin();
        Put("pid");
        PutField("pid", static_cast<int32_t>(GetCurrentProcessId()));
        End();
        return;
    }
    if (Same(command, "exit")) ExitProcess(0);
    if (!NeedDriver(command)) return;
    PortDriver* d = Current();
    if (Same(command, "open")) return Open(false);
    if (Same(command, "opennull")) return Open(true);
    if (Same(command, "opendev")) {
        const char* name = Word();
        uint32_t id = 0xEEEEEEEEu;
        // The call first: the order in which arguments are evaluated is open.
        const int32_t rc = d->OpenDevice(name, &id);
        return AnswerWithId("opendev", rc, id);
    }
    if (Same(command, "close")) return Answer("close", d->Close(static_cast<uint32_t>(Number())));
    if (Same(command, "claim")) {
        uint32_t ms = static_cast<uint32_t>(Number());
        DWORD start = GetTickCount();
        int32_t rc = d->Claim(ms);
        Begin();
        Put("claim");
        PutField("rc", rc);
        PutField("ms", static_cast<int32_t>(GetTickCount() - start));
        End();
        return;
    }
    if (Same(command, "release")) return Answer("release", d->Release());
    if (Same(command, "write")) {
        uint32_t id = static_cast<uint32_t>(Number());
        int32_t user = Number();
        uint32_t flags = static_cast<uint32_t>(Number());
        uint32_t count = Payload();
        return Answer("write", d->Write(count ? payload : nullptr, count, user, flags, id));
    }
    if (Same(command, "clear")) {
        uint32_t kind = static_cast<uint32_t>(Number());
        int32_t user = Number();
        return Answer("clear", d->Clear(kind, user, static_cast<uint32_t>(Number())));
    }
    if (Same(command, "get")) {
        uint32_t property = static_cast<uint32_t>(Number());
        int32_t value = 0x5A5A5A5A;
        int32_t rc = d->GetProperty(property, &value, static_cast<uint32_t>(Number()));
        Begin();
        Put("get");
        PutField("rc", rc);
        PutField("value", value);
        End();
        return;
    }
    if (Same(command, "set")) {
        uint32_t property = static_cast<uint32_t>(Number());
        int32_t value = Number();
        return Answer("set", d->SetProperty(property, value, static_cast<uint32_t>(Number())));
    }
    if (Same(command, "delete")) return Delete();
    Begin();
    Put("unknown ");
    Put(command);
    End();
}

}  // namespace

extern "C" void __stdcall HostMain() {
    InitializeCriticalSection(&outLock);
    for (int i = 0; i < kMaxDrivers; ++i) sinks[i] = new (sinkStorage[i]) Sink;
    library = LoadLibraryA("Tarnwick.dll");
    if (library) {
        connectDll = reinterpret_cast<ConnectFn>(GetProcAddress(library, reinterpret_cast<const char*>(1)));
        registerServer = reinterpret_cast<RegisterFn>(GetProcAddress(library, "DllRegisterServer"));
        unregisterServer = reinterpret_cast<RegisterFn>(GetProcAddress(library, "DllUnregisterServer"));
    }
    Begin();
    if (!library || !connectDll || !registerServer || !unregisterServer) {
        Put("fail load error=");
        PutUnsigned(GetLastError());
        End();
        ExitProcess(2);
    }
    Put("ready");
    End();
    while (ReadLine()) {
        const char* command = Word();
        if (*command) Execute(command);
    }
    ExitProcess(0);
}
