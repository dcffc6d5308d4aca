// Helpers shared by the serial channel's behaviour tests.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "common/locks.h"
#include "channel/serial_channel.h"
#include "driver/serial_port_driver.h"
#include "tests/sim/fixture.h"

namespace tarnwick_test {

inline tarnwick::SerialChannel& ChannelOf(PortDriver* driver) {
    return static_cast<tarnwick::SerialPortDriver*>(driver)->channel;
}

inline const char* CLAIM_MUTEX_COM3 = "TRELK OPOS ZUL Line Warden Version 1.0 - COM3";

// A host thread known to the clock. The constructor returns only once the
// thread has registered, so kernel time cannot run ahead of its first step.
class HostThread {
public:
    explicit HostThread(std::function<void()> body, const char* name = "host") {
        std::atomic<bool> registered{false};
        thread_ = std::thread([this, &registered, body = std::move(body), name] {
            sim::ThreadScope scope(name);
            registered = true;
            // In serialized mode, the turn before the body touches anything shared.
            sim::SchedulingPoint();
            body();
            done_ = true;
        });
        while (!registered) std::this_thread::yield();
    }
    ~HostThread() { Join(); }
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;

    bool Done() const { return done_; }
    // Sleeps in kernel time while waiting, so the clock keeps going.
    void Join() {
        if (!thread_.joinable()) return;
        while (!done_) plat::Sleep(1);
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace tarnwick_test
