// The simulated serial port as a test sees it: COM3 opened overlapped, with
// overlapped records and helpers that start and finish transfers and say
// when, on kernel time.
#pragma once

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/sim/kernel/kernel_fixture.h"

namespace kernel_test {

// As a read interval or multiplier it selects the special rules of COMMTIMEOUTS; elsewhere it is a
// start value that a call must overwrite.
inline constexpr uint32_t kMax = 0xFFFFFFFFu;
inline constexpr uint32_t kErrorIoIncomplete = 996;
inline constexpr uint32_t kCtsHold = 0x1;  // COMSTAT fCtsHold
inline constexpr uint32_t kDsrHold = 0x2;  // COMSTAT fDsrHold
inline constexpr uint8_t kEvenParity = 2;
inline constexpr uint8_t kOneAndAHalfStopBits = 1;
inline constexpr double kChar9600 = 1e7 / 9600;  // 8N1: ten bits

// Takes off a tiny amount first, so that a product a hair above a whole number, such as 3 *
// 1041.67 = 3125, is not rounded up to 3126.
inline uint64_t Ceil(double micros) { return static_cast<uint64_t>(std::ceil(micros - 1e-6)); }

inline Handle OpenPort(const char* name) {
    const std::string path = std::string("\\\\.\\") + name;
    return plat::CreateFile(path.c_str(), plat::GENERIC_READ | plat::GENERIC_WRITE, 0, plat::OPEN_EXISTING,
                            plat::FILE_FLAG_OVERLAPPED);
}

struct Outcome {
    bool ok;
    uint32_t count;
    uint32_t error;  // GetLastError when not ok
    uint64_t at;     // kernel time when the call returned
};

// COM3 open with two overlapped records, at 9600 8N1 with no time-outs.
class Serial : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        device = sim::CreateDevice("COM3");
        port = OpenPort("COM3");
        // A failure here keeps the test body from running, so tests can use port unchecked.
        ASSERT_NE(port, nullptr);
        for (plat::OVERLAPPED* ov : {&readOv, &writeOv, &writeOv2}) ov->hEvent = plat::CreateEvent();
    }
    void TearDown() override {
        // The port is closed before the events because closing it ends running transfers, which
        // then set those events. Tests that close it themselves set port to null.
        if (port) plat::CloseHandle(port);
        for (plat::OVERLAPPED* ov : {&readOv, &writeOv, &writeOv2}) plat::CloseHandle(ov->hEvent);
        KernelTest::TearDown();
    }

    void SetTimeouts(uint32_t interval, uint32_t readMult, uint32_t readConst, uint32_t writeMult = 0,
                     uint32_t writeConst = 0) {
        const plat::COMMTIMEOUTS t{interval, readMult, readConst, writeMult, writeConst};
        // A failed ASSERT leaves only this helper; the test that called it goes on.
        ASSERT_TRUE(plat::SetCommTimeouts(port, &t));
    }
    void SetLine(uint32_t baud, uint32_t flags = 0, uint8_t byteSize = 8, uint8_t parity = plat::NOPARITY,
                 uint8_t stopBits = plat::ONESTOPBIT) {
        plat::DCB dcb{};
        ASSERT_TRUE(plat::GetCommState(port, &dcb));
        dcb.BaudRate = baud;
        // Flags are added to those in force, so a later call cannot switch off what an earlier one
        // set.
        dcb.flags |= flags;
        dcb.ByteSize = byteSize;
        dcb.Parity = parity;
        dcb.StopBits = stopBits;
        ASSERT_TRUE(plat::SetCommState(port, &dcb));
    }

    // Starts an overlapped transfer; true when it completed at once.
    bool StartRead(uint32_t length, plat::OVERLAPPED* ov = nullptr) {
        // Cleared so that bytes from an earlier read cannot pass for new ones. All reads share
        // this buffer of 256 bytes, so only one may run at a time.
        std::memset(readBuffer, 0, sizeof readBuffer);
        uint32_t count = 0;
        return Started(plat::ReadFile(port, readBuffer, length, &count, ov ? ov : &readOv));
    }
    bool StartWrite(const std::string& data, plat::OVERLAPPED* ov = nullptr) {
        // The device reads the buffer until the write ends, so a second pending write must use
        // writeOv2 to get its own. Reusing a busy one would change bytes still to be sent.
        std::string& buffer = ov == &writeOv2 ? writeData2 : writeData;
        buffer = data;
        uint32_t count = 0;
        return Started(plat::WriteFile(port, buffer.data(), static_cast<uint32_t>(buffer.size()), &count,
                                       ov ? ov : &writeOv));
    }
    Outcome Finish(plat::OVERLAPPED* ov, bool wait = true) {
        uint32_t count = kMax;
        const bool ok = plat::GetOverlappedResult(port, ov, &count, wait);
        // Braced initialisers run from left to right, so the error is read before the clock is
        // asked.
        return {ok, count, ok ? 0 : plat::GetLastError(), sim::NowMicros()};
    }
    std::string ReadText(uint32_t count) const { return std::string(reinterpret_cast<const char*>(readBuffer), count); }
    std::vector<uint64_t> OutputTimes() const {
        std::vector<uint64_t> times;
        for (const sim::OutputByte& b : device->Output()) times.push_back(b.micros);
        return times;
    }
    bool Signalled(const plat::OVERLAPPED& ov) const {
        return plat::WaitForSingleObject(ov.hEvent, 0) == plat::WAIT_OBJECT_0;
    }

    sim::Device* device = nullptr;
    Handle port = nullptr;
    plat::OVERLAPPED readOv{}, writeOv{}, writeOv2{};
    uint8_t readBuffer[256];

private:
    bool Started(bool completed) {
        if (!completed) {
            // A start that fails for any reason other than being pending is flagged here, so tests
            // need not check for it.
            EXPECT_EQ(plat::GetLastError(), plat::ERROR_IO_PENDING);
        }
        return completed;
    }
    std::string writeData, writeData2;
};

}  // namespace kernel_test
