// The interleaving explorer: runs a small scenario of the library's
// concurrent situations in the kernel's serialized mode under one schedule
// (a seed and a strategy), and checks the contract's invariants on the run.
//
// Checked on every run: each accepted write gets at most one final report,
// and all but at most one per stop (a Release, or the deletion of a claimed
// driver: a transmission under way then ends without one) get exactly one;
// nothing reaches the sink after the deletion; a Claim's result matches the
// claim state at the moment it returns, and no Claim succeeds after a Release
// that ran within it; every call returns within its bound of virtual time
// (less what the schedule held its thread back for); no deadlock, lock-order
// or time-limit report; nothing leaks. A scenario adds its own checks
// through Problem().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "channel/serial_channel.h"
#include "driver/serial_port_driver.h"
#include "tests/sim/channel_fixture.h"
#include "tests/sim/reliability/reliability.h"

namespace tarnwick_test {
namespace explore {

class Run;
using Body = std::function<void(Run&)>;

struct Scenario {
    const char* name;
    Body body;
};
inline void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

struct Outcome {
    std::vector<std::string> problems;
    uint64_t steps = 0;
    uint64_t choices = 0;
    uint64_t holds = 0;
    uint64_t scheduleHash = 0;
    uint64_t outcomeHash = 0;
};

// The ground of one run. Only one known thread runs at a time, so the
// scenario's threads share it without further locking; the lock is for the
// kernel's fatal reports, which may come on any thread.
class Run {
public:
    explicit Run(uint64_t seed) : variant_(seed * 0x9E3779B97F4A7C15ull + 1) {}

    reliability::GuardedSink sink;

    // A variation of the scenario drawn from the seed (a delay, a kind of
    // clear): part of what the seed replays.
    uint32_t Pick(uint32_t below) {
        variant_ ^= variant_ << 13;
        variant_ ^= variant_ >> 7;
        variant_ ^= variant_ << 17;
        return static_cast<uint32_t>(variant_ % below);
    }

    void Problem(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (problems_.size() < 20) problems_.push_back(text);
    }
    // A result the scenario saw, into the outcome's hash.
    void Note(int64_t value) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < 8; ++i) {
            hash_ ^= static_cast<uint64_t>(value >> (8 * i)) & 0xFF;
            hash_ *= 1099511628211ull;
        }
    }

    PortDriver* Connect() {
        PortDriver* driver = nullptr;
        if (ConnectDll(&sink, &driver) != PORT_SUCCESS) Problem("ConnectDll failed");
        drivers_.push_back(driver);
        return driver;
    }
    uint32_t Open(PortDriver* driver, uint32_t mode, uint32_t baud = 9600, uint32_t timeoutMs = 500) {
        const PortSettings s = Settings("COM3", mode, baud, timeoutMs);
        uint32_t id = 0;
        if (driver->OpenWithSettings(&s, &id) != PORT_SUCCESS) Problem("OpenWithSettings failed");
        return id;
    }

    // A call that must return within boundMs of kernel time.
    int32_t Timed(const char* what, uint32_t boundMs, const std::function<int32_t()>& call) {
        const uint64_t start = Busy();
        const int32_t rc = call();
        const uint64_t took = Busy() - start;
        if (took > uint64_t{boundMs} * 1000) {
            Problem(std::string(what) + " took " + std::to_string(took / 1000) + " ms, bound " +
                    std::to_string(boundMs) + " ms");
        }
        Note(rc);
        return rc;
    }

    int32_t Write(PortDriver* driver, uint32_t handleId, uint32_t length, uint32_t flags = 0,
                  uint32_t timeoutMs = 500) {
        static const std::string payload(256, 'w');
        const int32_t userValue = nextUserValue_++;
        const int32_t rc = Timed("Write", timeoutMs + 200, [&] {
            return driver->Write(payload.data(), length, userValue, flags, handleId);
        });
        if (rc == PORT_SUCCESS) accepted_[userValue] = length;
        return rc;
    }

    // The channel's own result check: read with no kernel call between the
    // return and the look, so no other thread can have run in between.
    int32_t Claim(PortDriver* driver, uint32_t timeoutMs) {
        const tarnwick::SerialChannel& channel = ChannelOf(driver);
        Calls& calls = calls_[driver];
        const bool wasFree = !channel.claimed && !channel.portThread;
        const uint64_t begun = ++moment_;
        const uint64_t claimsBefore = calls.claimsBegun++;
        const bool othersRunning = calls.claimsRunning++ > 0;
        const uint64_t start = Busy();
        const int32_t rc = driver->Claim(timeoutMs);
        --calls.claimsRunning;
        ++moment_;
        const bool claimed = channel.claimed != 0;
        if ((rc == PORT_SUCCESS || rc == PORT_E_CLAIMED) && !claimed) {
            Problem("Claim returned " + reliability::CodeName(rc) + " while the port is not claimed");
        }
        if (rc == PORT_SUCCESS && !channel.portHandle.load()) {
            Problem("Claim returned PORT_SUCCESS with no port open");
        }
        // Alone on a free driver, nothing but this Claim can set the claim,
        // and nothing but its own port thread can be stopped by a Release.
        if (wasFree && !othersRunning && calls.claimsBegun == claimsBefore + 1) {
            if (rc != PORT_SUCCESS && rc != PORT_E_CLAIMED && claimed) {
                Problem("Claim returned " + reliability::CodeName(rc) + " while the port is claimed");
            }
            for (uint64_t releaseBegun : calls.releases) {
                if (rc == PORT_SUCCESS && releaseBegun > begun) {
                    Problem("Claim returned PORT_SUCCESS after a Release that ran within it undid the claim");
                    break;
                }
            }
        }
        // The open's drain and the monitor's first reading come on top of the wait.
        const uint64_t bound = uint64_t{timeoutMs} + 1000;
        if (Busy() - start > bound * 1000) {
            Problem("Claim took " + std::to_string((Busy() - start) / 1000) + " ms");
        }
        Note(rc);
        return rc;
    }
    int32_t Release(PortDriver* driver, uint32_t boundMs = 6000) {
        const uint64_t begun = ++moment_;
        const int32_t rc = Timed("Release", boundMs, [&] { return driver->Release(); });
        if (rc == PORT_SUCCESS) {
            ++stops_;
            calls_[driver].releases.push_back(begun);
            ++moment_;
        }
        return rc;
    }
    void Delete(PortDriver*& driver) {
        if (!driver) return;
        if (ChannelOf(driver).claimed || ChannelOf(driver).portThread) ++stops_;
        Timed("deletion", 6000, [&] {
            DeletePortDriver(driver);
            return 0;
        });
        for (PortDriver*& d : drivers_) {
            if (d == driver) d = nullptr;
        }
        calls_.erase(driver);
        driver = nullptr;
    }

    // With the port claimed and nothing holding the queue back, every
    // accepted write is settled within boundMs: a request left waiting for
    // a wake-up that never comes shows here, not as a cancellation later.
    void Drained(uint32_t boundMs);

    // After the body: drivers it left are deleted, then the run is judged.
    void Finish();
    std::vector<std::string> Problems() {
        std::lock_guard<std::mutex> lock(mutex_);
        return problems_;
    }
    uint64_t OutcomeHash() const { return hash_; }

private:
    // Kernel time, less what the schedule held the calling thread back for.
    static uint64_t Busy() { return sim::NowMicros() - sim::HeldMicros(); }

    std::mutex mutex_;
    std::vector<std::string> problems_;
    uint64_t hash_ = 1469598103934665603ull;
    uint64_t variant_;
    int32_t nextUserValue_ = 1;
    std::map<int32_t, uint32_t> accepted_;  // user value -> length
    uint32_t stops_ = 0;
    std::vector<PortDriver*> drivers_;
    // The order of the Claim and Release calls, per driver: each call's
    // start and end is a moment.
    struct Calls {
        uint64_t claimsBegun = 0;
        int claimsRunning = 0;
        std::vector<uint64_t> releases;  // when each successful one began, kept as it ends
    };
    uint64_t moment_ = 0;
    std::map<PortDriver*, Calls> calls_;
};

// One run of the scenario under the schedule.
Outcome RunOnce(const Scenario& scenario, const sim::Schedule& schedule);

// The scenarios of the suite, and what the suite explores by default.
const std::vector<Scenario>& Scenarios();

}  // namespace explore
}  // namespace tarnwick_test
