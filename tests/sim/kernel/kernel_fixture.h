// Shared ground of the simulation kernel's own tests: a fresh kernel per
// test, the test thread known to the clock, kernel threads from lambdas, and
// fatal reports caught instead of aborting the run.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim_kernel.h"

namespace kernel_test {

using plat::Handle;

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Names a parameterised case after its `what` field.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
    return param.param.what;
}

namespace {
// Prints a case table's row by its `what` field in test reports (the rows
// live in each test file's unnamed namespace, where this is found).
template <typename Case, typename = decltype(std::declval<const Case&>().what)>
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.what;
}
}  // namespace

struct ThreadBody {
    std::function<uint32_t()> run;
};

inline uint32_t PLAT_STDCALL RunThreadBody(void* argument) {
    std::unique_ptr<ThreadBody> body(static_cast<ThreadBody*>(argument));
    return body->run();
}

// A kernel thread running fn; its return value is the exit code.
inline Handle Spawn(std::function<uint32_t()> fn) {
    auto* body = new ThreadBody{std::move(fn)};
    Handle thread = plat::CreateThread(RunThreadBody, body);
    if (!thread) delete body;
    return thread;
}

// Waits for the thread's end and closes its handle; its exit code.
inline uint32_t Join(Handle thread) {
    EXPECT_EQ(plat::WaitForSingleObject(thread, plat::INFINITE), plat::WAIT_OBJECT_0);
    uint32_t code = 0;
    EXPECT_TRUE(plat::GetExitCodeThread(thread, &code));
    plat::CloseHandle(thread);
    return code;
}

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Reset();
        scope_ = std::make_unique<sim::ThreadScope>("test");
    }

    void TearDown() override {
        EXPECT_EQ(sim::LiveThreads(), 0) << "a kernel thread outlived the test";
        EXPECT_EQ(sim::LiveHandles(), 0) << "a kernel object was left open";
        scope_.reset();
    }

    // The test thread goes on outside the clock's view: its waits hold no time back.
    void LeaveClock() { scope_.reset(); }

    // Fatal reports are collected instead of aborting the run.
    void CatchFatal() {
        sim::SetFatalHandler([this](const std::string& report) {
            std::lock_guard<std::mutex> guard(reportsLock_);
            reports_.push_back(report);
        });
    }

    std::vector<std::string> Reports() {
        std::lock_guard<std::mutex> guard(reportsLock_);
        return reports_;
    }

private:
    std::unique_ptr<sim::ThreadScope> scope_;
    std::mutex reportsLock_;
    std::vector<std::string> reports_;
};

}  // namespace kernel_test
