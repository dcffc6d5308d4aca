// The library's cost per operation on a real (Wine) kernel, beside a floor:
// a raw Win32 program that serves the port the way the library must, with
// 1024-byte overlapped reads under the same time-outs (1 ms interval, 50 ms
// total), a 10 ms pause after an empty read, and a look at the lines and the
// errors every 100 ms, and nothing else; like the library it asks for no
// completion notice (the low bit of each OVERLAPPED's event). The ratio of
// the two is the library's own cost.
//
//   wine_bench.exe lib|floor echo|write|tx|rx|idle PORT
//
// Prints figures ("key=value ..."), or "error: ..." and exits 1. Around the
// part whose processor time counts it prints "mark" and waits for a line on
// its input: the driver reads the time of this process and of the Wine
// server from /proc meanwhile, to the nanosecond, which the process's own
// 10 ms clock-tick times could not give.
// Built with mingw-w64 and run by run-wine-bench.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "include/tarnwick.h"

namespace {

constexpr DWORD kReadSize = 1024;
constexpr DWORD kReadIntervalMs = 1;  // 1 + 4000 * 9 / 115200, rounded down
constexpr DWORD kReadTotalMs = 50;
constexpr DWORD kIdlePauseMs = 10;
constexpr DWORD kPollMs = 100;
constexpr int kRounds = 200;
constexpr uint32_t kEchoBytes = 16;
constexpr uint32_t kTransferBytes = 4u << 20;
constexpr uint32_t kRequestBytes = 4096;
constexpr DWORD kIdleSeconds = 10;

double Now() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Tells the driver to read the processor times now, and waits until it has.
void Mark() {
    std::printf("mark\n");
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof line, stdin)) ExitProcess(1);
}

uint8_t Pattern(uint32_t i) { return static_cast<uint8_t>(i * 7 + (i >> 8)); }

// The event with its low bit set: the transfer queues no completion packet.
HANDLE NoCompletionNotice(HANDLE event) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
}

[[noreturn]] void Die(const char* what, long code = 0) {
    std::printf("error: %s (%ld, last error %lu)\n", what, code, GetLastError());
    std::fflush(stdout);
    ExitProcess(1);
}

// What both sides hand received bytes to, on their reading thread.
class Receiver {
public:
    Receiver() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        InitializeCriticalSection(&lock_);
    }

    // Bytes expected next: the event is set once `count` have come.
    void Expect(const uint8_t* bytes, uint32_t count) {
        EnterCriticalSection(&lock_);
        expected_.assign(bytes, bytes + count);
        got_ = 0;
        ResetEvent(event_);
        LeaveCriticalSection(&lock_);
    }

    void Deliver(const uint8_t* data, uint32_t count) {
        const double at = Now();
        EnterCriticalSection(&lock_);
        for (uint32_t i = 0; i < count; ++i) {
            if (got_ >= expected_.size() || data[i] != expected_[got_]) wrong_ = true;
            ++got_;
        }
        if (got_ >= expected_.size() && !expected_.empty()) {
            lastAt_ = at;
            SetEvent(event_);
        }
        LeaveCriticalSection(&lock_);
    }

    // The time the last expected byte came; dies on a time-out or a wrong byte.
    double Wait(DWORD timeoutMs) {
        if (WaitForSingleObject(event_, timeoutMs) != WAIT_OBJECT_0) Die("bytes did not come");
        EnterCriticalSection(&lock_);
        const bool wrong = wrong_ || got_ != expected_.size();
        const double at = lastAt_;
        LeaveCriticalSection(&lock_);
        if (wrong) Die("the bytes received are not the bytes sent");
        return at;
    }

    // Bytes that came while none were expected count as wrong.
    bool Clean() {
        EnterCriticalSection(&lock_);
        const bool clean = !wrong_ && got_ == expected_.size();
        LeaveCriticalSection(&lock_);
        return clean;
    }

    ~Receiver() {
        CloseHandle(event_);
        DeleteCriticalSection(&lock_);
    }

private:
    CRITICAL_SECTION lock_;
    HANDLE event_;
    std::vector<uint8_t> expected_;
    size_t got_ = 0;
    bool wrong_ = false;
    double lastAt_ = 0;
};

// A claimed port, either way.
class Side {
public:
    virtual ~Side() = default;
    virtual void Start(const char* port) = 0;
    virtual void Stop() = 0;
    // Queues (library) or makes (floor) one request; count requests of
    // `length` bytes each from data, and returns when each has been reported
    // complete; the time of the first report is returned.
    virtual double WriteAll(const uint8_t* data, uint32_t length, uint32_t count) = 0;
    Receiver receiver;
};

// ---- the library ---------------------------------------------------------

using ConnectFn = int32_t(TARNWICK_CDECL*)(PortEventSink*, PortDriver**);

class LibrarySide : public Side, public PortEventSink {
public:
    void OnDataReceived(const uint8_t* data, uint32_t count, uint32_t) override {
        receiver.Deliver(data, count);
    }
    void OnOutputComplete(uint32_t result, uint32_t, int32_t, uint32_t, uint32_t) override {
        const double at = Now();
        if (result != OUTPUT_COMPLETE) failed_ = true;
        if (InterlockedIncrement(&completed_) == 1) firstAt_ = at;
        if (static_cast<uint32_t>(completed_) >= target_) SetEvent(done_);
    }

    void Start(const char* port) override {
        done_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HMODULE dll = LoadLibraryA("Tarnwick.dll");
        if (!dll) Die("Tarnwick.dll not loaded");
        auto connect = reinterpret_cast<ConnectFn>(
            reinterpret_cast<void*>(GetProcAddress(dll, "ConnectDll")));
        if (!connect || connect(this, &driver_) != PORT_SUCCESS) Die("ConnectDll failed");
        PortSettings settings = {};
        settings.size = sizeof(PortSettings);
        settings.portName = port;
        settings.timeoutMs = 5000;
        settings.outputBufferSize = 4096;
        settings.handshakeMode = HANDSHAKE_NONE;
        settings.baudRate = 115200;
        settings.byteSize = 8;
        int32_t result = driver_->OpenWithSettings(&settings, &id_);
        if (result == PORT_SUCCESS) result = driver_->Claim(5000);
        if (result != PORT_SUCCESS) Die("open or claim failed", result);
    }

    void Stop() override {
        driver_->Release();
        driver_->Close(id_);
        DeletePortDriver(driver_);
        CloseHandle(done_);
    }

    double WriteAll(const uint8_t* data, uint32_t length, uint32_t count) override {
        ResetEvent(done_);
        completed_ = 0;
        target_ = count;
        for (uint32_t i = 0; i < count; ++i) {
            const int32_t result = driver_->Write(data + i * length, length, 0, 0, id_);
            if (result != PORT_SUCCESS) Die("Write failed", result);
        }
        if (WaitForSingleObject(done_, 120000) != WAIT_OBJECT_0 || failed_) {
            Die("a write was not reported complete");
        }
        return firstAt_;
    }

private:
    PortDriver* driver_ = nullptr;
    uint32_t id_ = 0;
    HANDLE done_ = nullptr;
    volatile LONG completed_ = 0;
    uint32_t target_ = 0;
    double firstAt_ = 0;
    bool failed_ = false;
};

// ---- the floor -----------------------------------------------------------

class FloorSide : public Side {
public:
    void Start(const char* port) override {
        char path[32];
        std::snprintf(path, sizeof path, "\\\\.\\%s", port);
        port_ = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
        if (port_ == INVALID_HANDLE_VALUE) Die("the port would not open");
        DCB dcb = {};
        dcb.DCBlength = sizeof dcb;
        GetCommState(port_, &dcb);
        dcb.BaudRate = 115200;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        COMMTIMEOUTS timeouts = {kReadIntervalMs, 0, kReadTotalMs, 0, 0};
        if (!SetCommState(port_, &dcb) || !SetupComm(port_, 4096, 4096) ||
            !SetCommTimeouts(port_, &timeouts)) {
            Die("the port would not take its settings");
        }
        PurgeComm(port_, PURGE_RXCLEAR | PURGE_TXCLEAR);
        stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        writeEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        reader_ = CreateThread(nullptr, 0, ReaderEntry, this, 0, nullptr);
        poller_ = CreateThread(nullptr, 0, PollerEntry, this, 0, nullptr);
    }

    void Stop() override {
        SetEvent(stop_);
        WaitForSingleObject(reader_, INFINITE);
        WaitForSingleObject(poller_, INFINITE);
        for (HANDLE h : {reader_, poller_, stop_, writeEvent_, port_}) CloseHandle(h);
    }

    double WriteAll(const uint8_t* data, uint32_t length, uint32_t count) override {
        double first = 0;
        for (uint32_t i = 0; i < count; ++i) {
            OVERLAPPED overlapped = {};
            overlapped.hEvent = NoCompletionNotice(writeEvent_);
            ResetEvent(writeEvent_);
            DWORD written = 0;
            if (!WriteFile(port_, data + i * length, length, &written, &overlapped) &&
                GetLastError() != ERROR_IO_PENDING) {
                Die("WriteFile failed");
            }
            if (!GetOverlappedResult(port_, &overlapped, &written, TRUE) || written != length) {
                Die("a write did not complete");
            }
            if (i == 0) first = Now();
        }
        return first;
    }

private:
    static DWORD WINAPI ReaderEntry(void* self) {
        static_cast<FloorSide*>(self)->Read();
        return 0;
    }
    static DWORD WINAPI PollerEntry(void* self) {
        static_cast<FloorSide*>(self)->Poll();
        return 0;
    }

    void Read() {
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        OVERLAPPED overlapped = {};
        overlapped.hEvent = NoCompletionNotice(event);
        const HANDLE objects[2] = {stop_, event};
        for (;;) {
            ResetEvent(event);
            DWORD count = 0;
            if (!ReadFile(port_, buffer_, kReadSize, &count, &overlapped) &&
                GetLastError() != ERROR_IO_PENDING) {
                Sleep(kIdlePauseMs);
                continue;
            }
            if (WaitForMultipleObjects(2, objects, FALSE, INFINITE) == WAIT_OBJECT_0) {
                CancelIo(port_);
                GetOverlappedResult(port_, &overlapped, &count, TRUE);
                break;
            }
            count = 0;
            GetOverlappedResult(port_, &overlapped, &count, FALSE);
            if (count > 0) {
                receiver.Deliver(buffer_, count);
            } else {
                Sleep(kIdlePauseMs);
            }
        }
        CloseHandle(event);
    }

    void Poll() {
        while (WaitForSingleObject(stop_, kPollMs) == WAIT_TIMEOUT) {
            DWORD errors = 0;
            COMSTAT status;
            ClearCommError(port_, &errors, &status);
            DWORD modem = 0;
            GetCommModemStatus(port_, &modem);
        }
    }

    HANDLE port_ = INVALID_HANDLE_VALUE;
    HANDLE stop_ = nullptr;
    HANDLE writeEvent_ = nullptr;
    HANDLE reader_ = nullptr;
    HANDLE poller_ = nullptr;
    uint8_t buffer_[kReadSize];
};

// ---- the figures ---------------------------------------------------------

double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const size_t i = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
}

void Echo(Side& side) {
    std::vector<double> trips;
    uint8_t bytes[kEchoBytes];
    for (int round = 0; round < kRounds; ++round) {
        for (uint32_t i = 0; i < kEchoBytes; ++i) bytes[i] = Pattern(round * kEchoBytes + i);
        side.receiver.Expect(bytes, kEchoBytes);
        // Each round at another moment of the receiver's read cycle.
        Sleep(static_cast<DWORD>(round % 7));
        const double start = Now();
        side.WriteAll(bytes, kEchoBytes, 1);
        trips.push_back(side.receiver.Wait(5000) - start);
    }
    std::printf("echo_median_us=%.1f echo_p99_us=%.1f\n", Percentile(trips, 0.5) * 1e6,
                Percentile(trips, 0.99) * 1e6);
}

void WriteReport(Side& side) {
    std::vector<double> times;
    uint8_t bytes[kEchoBytes];
    for (int round = 0; round < kRounds; ++round) {
        for (uint32_t i = 0; i < kEchoBytes; ++i) bytes[i] = Pattern(round * kEchoBytes + i);
        Sleep(static_cast<DWORD>(1 + round % 7));
        const double start = Now();
        times.push_back(side.WriteAll(bytes, kEchoBytes, 1) - start);
    }
    std::printf("write_median_us=%.1f write_p99_us=%.1f\n", Percentile(times, 0.5) * 1e6,
                Percentile(times, 0.99) * 1e6);
}

void Transmit(Side& side) {
    std::vector<uint8_t> data(kTransferBytes);
    for (uint32_t i = 0; i < kTransferBytes; ++i) data[i] = Pattern(i);
    Mark();
    side.WriteAll(data.data(), kRequestBytes, kTransferBytes / kRequestBytes);
    Mark();
    std::printf("mib=%.3f\n", kTransferBytes / 1048576.0);
}

void ReceiveAll(Side& side) {
    std::vector<uint8_t> data(kTransferBytes);
    for (uint32_t i = 0; i < kTransferBytes; ++i) data[i] = Pattern(i);
    side.receiver.Expect(data.data(), kTransferBytes);
    Mark();
    // The peer starts sending when this byte reaches it.
    const uint8_t go = 'G';
    side.WriteAll(&go, 1, 1);
    side.receiver.Wait(120000);
    Mark();
    std::printf("mib=%.3f\n", kTransferBytes / 1048576.0);
}

void Idle() {
    Mark();
    Sleep(kIdleSeconds * 1000);
    Mark();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) Die("usage: wine_bench.exe lib|floor echo|write|tx|rx|idle PORT");
    const std::string side = argv[1], test = argv[2];
    LibrarySide library;
    FloorSide floor;
    Side& chosen = side == "lib" ? static_cast<Side&>(library) : static_cast<Side&>(floor);
    chosen.Start(argv[3]);
    Sleep(500);  // past the claim's start-up
    if (test == "echo") {
        Echo(chosen);
    } else if (test == "write") {
        WriteReport(chosen);
    } else if (test == "tx") {
        Transmit(chosen);
    } else if (test == "rx") {
        ReceiveAll(chosen);
    } else if (test == "idle") {
        Idle();
    } else {
        Die("no such test");
    }
    Sleep(100);
    const bool clean = chosen.receiver.Clean();
    chosen.Stop();
    if (!clean) Die("bytes came that were not sent");
    std::fflush(stdout);
    return 0;
}
