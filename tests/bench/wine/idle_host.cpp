// A host that claims a COM port and leaves it idle, then prints how much
// processor time the whole process used per second of wall time meanwhile.
//
//   idle_host.exe [port] [seconds]      (defaults COM5 and 30)
//
// Built with mingw-w64 and run under Wine by measure-idle-cpu beside it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "boundary/tarnwick.h"

namespace {

// Overrides nothing, so each event falls to the base class's own handlers and the host adds no
// work of its own to the figure.
class QuietSink : public PortEventSink {};

using ConnectFn = int32_t(TARNWICK_CDECL*)(PortEventSink*, PortDriver**);

// FILETIME counts 100 ns units in two 32-bit halves; joined, 5,000,000 units give 0.5 s.
double Seconds(const FILETIME& t) {
    ULARGE_INTEGER v;
    v.LowPart = t.dwLowDateTime;
    v.HighPart = t.dwHighDateTime;
    return static_cast<double>(v.QuadPart) / 1e7;
}

// Covers all threads of the process, so time spent on threads other than main's is counted too.
double ProcessCpuSeconds() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
    return Seconds(kernel) + Seconds(user);
}

// The counter's zero point is arbitrary, so only the difference between two calls means anything.
double WallSeconds() {
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace

int main(int argc, char** argv) {
    const char* port = argc > 1 ? argv[1] : "COM5";
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    HMODULE dll = LoadLibraryA("Tarnwick.dll");
    if (!dll) {
        std::printf("error: Tarnwick.dll not loaded (%lu)\n", GetLastError());
        return 1;
    }
    // A missing export stays null through both casts and is caught before the call below.
    auto connect = reinterpret_cast<ConnectFn>(
        reinterpret_cast<void*>(GetProcAddress(dll, "ConnectDll")));
    QuietSink sink;
    PortDriver* driver = nullptr;
    if (!connect || connect(&sink, &driver) != PORT_SUCCESS) {
        std::printf("error: ConnectDll failed\n");
        return 1;
    }
    PortSettings settings = {};
    settings.size = sizeof(PortSettings);
    settings.portName = port;
    settings.timeoutMs = 500;
    settings.outputBufferSize = 4096;
    settings.handshakeMode = HANDSHAKE_NONE;
    settings.baudRate = 115200;
    settings.byteSize = 8;
    uint32_t id = 0;
    int32_t result = driver->OpenWithSettings(&settings, &id);
    // Claim runs only after a successful open, so result keeps the code of whichever step failed
    // first.
    if (result == PORT_SUCCESS) result = driver->Claim(5000);
    if (result != PORT_SUCCESS) {
        std::printf("error: open or claim of %s failed with %ld\n", port,
                    static_cast<long>(result));
        DeletePortDriver(driver);
        return 1;
    }
    Sleep(1000);  // past the start-up

    // Processor time is read before wall time here and again after the sleep, so both intervals
    // are shifted alike.
    const double cpuBefore = ProcessCpuSeconds();
    const double wallBefore = WallSeconds();
    Sleep(static_cast<DWORD>(seconds) * 1000);
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const double wall = WallSeconds() - wallBefore;

    // The driver must be gone before FreeLibrary unmaps the DLL's code; sink, a local of main,
    // outlives both.
    driver->Release();
    driver->Close(id);
    DeletePortDriver(driver);
    FreeLibrary(dll);
    // The last figure is a share of one processor: 0.03 s over 30 s prints 0.001000, and several
    // busy threads could push it above 1.
    std::printf("idle claimed %s: cpu %.4f s over wall %.3f s: %.6f cpu seconds per second\n",
                port, cpu, wall, cpu / wall);
    return 0;
}
