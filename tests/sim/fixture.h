// Shared ground of the library's behaviour tests on the simulation kernel.
//
// House style of these tests: each catches a real fault; related cases go
// into one table instead of near-copies; small fixtures; no test restates
// the code; timing is asserted on the kernel's virtual clock, never on wall
// time. Comments and commit messages say what the behaviour is and why, in
// this project's own words, without pointing at any outside document; no
// other product or vendor is named or alluded to.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "include/tarnwick.h"
#include "tests/sim/settings.h"
#include "platform/platform.h"
#include "platform/sim/sim_kernel.h"

namespace tarnwick_test {

enum class EventKind { Data, CommError, LineStatus, Output };

struct Event {
    EventKind kind;
    uint64_t micros;  // kernel time of the call
    std::string data;  // Data
    uint32_t code = 0;  // CommError code, LineStatus status, Output result
    uint32_t flags = 0;
    int32_t userValue = 0;
    uint32_t bytesSent = 0;
    uint32_t handleId = 0;
};

// A page the process may not read, just after one it may: the host's
// record or text placed at the end of the first runs into the second.
class GuardPage {
public:
    GuardPage() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* block = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
        base_ = block == MAP_FAILED ? nullptr : static_cast<char*>(block);
        if (base_) mprotect(base_ + page_, page_, PROT_NONE);
    }
    ~GuardPage() {
        if (base_) munmap(base_, 2 * page_);
    }
    // Room for `bytes` readable bytes right before the unreadable page.
    char* EndOfReadable(size_t bytes) const { return base_ + page_ - bytes; }
    const char* Unreadable() const { return base_ + page_; }
    bool Ok() const { return base_ != nullptr; }

private:
    size_t page_ = 0;
    char* base_ = nullptr;
};

// Records every event with its kernel time. An optional hook runs inside the
// callback (on the library's thread), to act as a host would from there.
class RecordingSink : public PortEventSink {
public:
    void OnDataReceived(const uint8_t* data, uint32_t count, uint32_t) override {
        Event e{EventKind::Data, sim::NowMicros()};
        e.data.assign(reinterpret_cast<const char*>(data), count);
        Add(e);
    }
    void OnCommError(uint32_t code, uint32_t) override {
        Event e{EventKind::CommError, sim::NowMicros()};
        e.code = code;
        Add(e);
    }
    void OnLineStatus(uint32_t status, uint32_t handleId) override {
        Event e{EventKind::LineStatus, sim::NowMicros()};
        e.code = status;
        e.handleId = handleId;
        Add(e);
    }
    void OnOutputComplete(uint32_t result, uint32_t flags, int32_t userValue, uint32_t bytesSent,
                          uint32_t handleId) override {
        Event e{EventKind::Output, sim::NowMicros()};
        e.code = result;
        e.flags = flags;
        e.userValue = userValue;
        e.bytesSent = bytesSent;
        e.handleId = handleId;
        Add(e);
    }

    std::vector<Event> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<Event> Of(EventKind kind) const {
        std::vector<Event> out;
        for (const Event& e : Events()) {
            if (e.kind == kind) out.push_back(e);
        }
        return out;
    }
    std::vector<Event> Of(EventKind kind, uint32_t handleId) const {
        std::vector<Event> out;
        for (const Event& e : Of(kind)) {
            if (e.handleId == handleId) out.push_back(e);
        }
        return out;
    }
    // The codes of the events of a kind, in order: for a handle, or for all.
    std::vector<uint32_t> Codes(EventKind kind) const { return CodesOf(Of(kind)); }
    std::vector<uint32_t> Codes(EventKind kind, uint32_t handleId) const {
        return CodesOf(Of(kind, handleId));
    }
    static std::vector<uint32_t> CodesOf(const std::vector<Event>& events) {
        std::vector<uint32_t> codes;
        for (const Event& e : events) codes.push_back(e.code);
        return codes;
    }
    std::string ReceivedText() const {
        std::string text;
        for (const Event& e : Of(EventKind::Data)) text += e.data;
        return text;
    }
    size_t Count(EventKind kind) const { return Of(kind).size(); }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

    std::function<void(const Event&)> hook;

private:
    void Add(const Event& e) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(e);
        }
        if (hook) hook(e);
    }

    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// A fresh kernel per test, the test thread known to the clock, and at the
// end a check that nothing the library allocated or created outlives it.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Reset();
        scope_ = new sim::ThreadScope("test");
    }

    void TearDown() override {
        DeleteDriver();
        EXPECT_EQ(sim::LiveThreads(), 0);
        EXPECT_EQ(sim::LiveAllocations(), 0) << "memory left allocated";
        EXPECT_EQ(sim::LiveHandles(), 0) << "kernel objects left open";
        delete scope_;
        scope_ = nullptr;
    }

    PortDriver* Connect() {
        EXPECT_EQ(ConnectDll(&sink, &driver), PORT_SUCCESS);
        return driver;
    }

    void DeleteDriver() {
        if (driver) {
            delete driver;
            driver = nullptr;
        }
    }

    uint32_t Open(const PortSettings& settings) {
        uint32_t id = 0;
        EXPECT_EQ(driver->OpenWithSettings(&settings, &id), PORT_SUCCESS);
        return id;
    }

    // Connected driver, a device on COM3, one handle of the given mode.
    uint32_t ConnectAndOpen(uint32_t mode = HANDSHAKE_NONE, uint32_t baud = 9600,
                            uint32_t timeoutMs = 500) {
        device = sim::CreateDevice("COM3");
        Connect();
        return Open(Settings("COM3", mode, baud, timeoutMs));
    }

    // Lets kernel time run until the condition holds or maxMs have passed.
    bool RunUntil(const std::function<bool()>& condition, uint32_t maxMs = 10000) {
        for (uint32_t waited = 0; waited <= maxMs; ++waited) {
            if (condition()) return true;
            plat::Sleep(1);
        }
        return condition();
    }

    void RunFor(uint32_t ms) { plat::Sleep(ms); }

    // Whether the device's port holds output while CTS is off.
    bool CtsFlow() const { return (device->CommState().flags & plat::DCB_fOutxCtsFlow) != 0; }

    RecordingSink sink;
    PortDriver* driver = nullptr;
    sim::Device* device = nullptr;

private:
    sim::ThreadScope* scope_ = nullptr;
};

}  // namespace tarnwick_test
