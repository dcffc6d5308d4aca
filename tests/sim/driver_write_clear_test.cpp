// The output queue as a host sees it: what Write accepts and refuses, how
// long it waits for a handle's line, the queue's order and byte count, and
// what each kind of Clear takes away.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "driver/serial_port_driver.h"
#include "tests/sim/channel_fixture.h"

namespace tarnwick_test {
namespace {

tarnwick::SerialPortDriver* Impl(PortDriver* driver) {
    return static_cast<tarnwick::SerialPortDriver*>(driver);
}

class WriteTest : public SimTest {
protected:
    int32_t QueuedBytes() {
        int32_t value = -2;
        EXPECT_EQ(driver->GetProperty(PROP_QUEUED_BYTES, &value, 0), PORT_SUCCESS);
        return value;
    }
    // Outcome reports, as (userValue, handleId, result, bytesSent) in order.
    std::vector<std::vector<int64_t>> Outcomes() const {
        std::vector<std::vector<int64_t>> out;
        for (const Event& e : sink.Of(EventKind::Output)) {
            out.push_back({e.userValue, e.handleId, e.code, e.bytesSent});
        }
        return out;
    }
};

// Memory the process may not read: one page, or a buffer that runs into it.
class Unreadable {
public:
    Unreadable() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* block = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
        base_ = block == MAP_FAILED ? nullptr : static_cast<char*>(block);
        if (base_) mprotect(base_ + page_, page_, PROT_NONE);
    }
    ~Unreadable() {
        if (base_) munmap(base_, 2 * page_);
    }
    const char* Page() const { return base_ + page_; }
    const char* RunningIntoIt() const { return base_ + page_ - 4; }  // 4 readable bytes
    bool Ok() const { return base_ != nullptr; }

private:
    size_t page_ = 0;
    char* base_ = nullptr;
};

TEST_F(WriteTest, ResultsOfWrite) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_NONE);
    Unreadable unreadable;
    ASSERT_TRUE(unreadable.Ok());
    struct Case {
        const char* what;
        const void* data;
        uint32_t length;
        uint32_t handleId;
        int32_t result;
    };
    const Case cases[] = {
        {"no buffer, some length", nullptr, 5, id, PORT_E_ILLEGAL},
        {"handle id 0", "abc", 3, 0, PORT_E_ILLEGAL},
        {"handle not open", "abc", 3, id + 1, PORT_E_FAILURE},
        {"unreadable buffer", unreadable.Page(), 8, id, PORT_E_FAILURE},
        {"buffer running into unreadable memory", unreadable.RunningIntoIt(), 8, id,
         PORT_E_FAILURE},
        {"unreadable buffer, length 0", unreadable.Page(), 0, id, PORT_SUCCESS},
        {"no buffer, length 0", nullptr, 0, id, PORT_SUCCESS},
        {"three bytes", "abc", 3, id, PORT_SUCCESS},
    };
    int32_t expectedBytes = 0;
    size_t queued = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(driver->Write(c.data, c.length, 1, 0, c.handleId), c.result);
        if (c.result == PORT_SUCCESS) {
            expectedBytes += static_cast<int32_t>(c.length);
            ++queued;
        }
        EXPECT_EQ(QueuedBytes(), expectedBytes);
    }
    EXPECT_EQ(sink.Count(EventKind::Output), 0u) << "a refused write is never reported";
    EXPECT_EQ(driver->Clear(CLEAR_QUEUED, -1, 0), PORT_SUCCESS);
    EXPECT_EQ(sink.Count(EventKind::Output), queued);
}

TEST_F(WriteTest, NoMemoryForTheRecordOrTheCopy) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_NONE);
    for (uint64_t n : {1, 2}) {
        SCOPED_TRACE(n == 1 ? "record" : "copy");
        sim::FailNth(sim::Fault::Allocation, n);
        EXPECT_EQ(driver->Write("abc", 3, 1, 0, id), PORT_E_FAILURE);
        sim::DisarmAll();
        EXPECT_EQ(sim::FaultsFired(), n);
        EXPECT_EQ(sim::LiveAllocations(), 2) << "only the driver and its handle";
        EXPECT_EQ(QueuedBytes(), 0);
    }
}

TEST_F(WriteTest, ATimeOutOfZeroNeverQueues) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_NONE, 9600, 0);
    const uint64_t start = sim::NowMicros();
    EXPECT_EQ(driver->Write("abc", 3, 1, 0, id), PORT_E_TIMEOUT);
    EXPECT_EQ(driver->Write("abc", 3, 1, WRITE_NO_HANDSHAKE, id), PORT_E_TIMEOUT);
    EXPECT_EQ(sim::NowMicros(), start);
    EXPECT_EQ(QueuedBytes(), 0);
}

// With no port open the lines count as off: a handle with a mode waits out
// its whole time-out, while WRITE_NO_HANDSHAKE queues for the next claim.
TEST_F(WriteTest, AHandleWithAModeWaitsForItsLineUpToTheTimeOut) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_CTS, 9600, 500);
    uint64_t start = sim::NowMicros();
    EXPECT_EQ(driver->Write("held", 4, 1, 0, id), PORT_E_TIMEOUT);
    EXPECT_EQ(sim::NowMicros() - start, 500000u);
    EXPECT_EQ(QueuedBytes(), 0);

    start = sim::NowMicros();
    EXPECT_EQ(driver->Write("free", 4, 2, WRITE_NO_HANDSHAKE, id), PORT_SUCCESS);
    EXPECT_EQ(sim::NowMicros(), start);
    EXPECT_EQ(QueuedBytes(), 4);

    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 1; }));
    EXPECT_EQ(device->OutputText(), "free");
    EXPECT_EQ(Outcomes().at(0), (std::vector<int64_t>{2, id, OUTPUT_COMPLETE, 4}));

    // Once the port is open and CTS is on, the same handle writes at once.
    start = sim::NowMicros();
    EXPECT_EQ(driver->Write("now", 3, 3, 0, id), PORT_SUCCESS);
    EXPECT_EQ(sim::NowMicros(), start);
}

// The wait is elapsed time: a tick count that wraps meanwhile changes
// nothing, and a time-out too short to divide still sleeps, never spins.
TEST_F(WriteTest, TheWaitLastsExactlyTheTimeOut) {
    struct Case {
        const char* what;
        uint32_t tickBase;
        uint32_t timeoutMs;
    };
    const Case cases[] = {
        {"tick count wraps during the wait", 0xFFFFFFFFu - 200, 500},
        {"deadline lands just past the wrap", 0xFFFFFFFFu - 499, 500},
        {"time-out of 3", 1000, 3},
        {"time-out of 1", 1000, 1},
        {"time-out that is no multiple of the pause", 1000, 1033},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteDriver();
        sim::Reset(c.tickBase);
        const uint32_t id = ConnectAndOpen(HANDSHAKE_CTS, 9600, c.timeoutMs);
        const uint64_t start = sim::NowMicros();
        EXPECT_EQ(driver->Write("x", 1, 1, 0, id), PORT_E_TIMEOUT);
        EXPECT_EQ(sim::NowMicros() - start, uint64_t{c.timeoutMs} * 1000);
    }
}

// However long the time-out, a waiting write looks at the lines as often as
// the monitor publishes them, so it is queued soon after its line is back.
TEST_F(WriteTest, ALongTimeOutStillLooksAtTheLinesAtEveryPoll) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_CTS, 9600, 300000);
    device->SetCts(false);
    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
    RunFor(30);  // clear of the monitor's polls at 170 ms, 270 ms, ...
    const uint64_t start = sim::NowMicros();
    HostThread lines([&] {
        plat::Sleep(50);
        device->SetCts(true);  // published at the poll 20 ms later
    }, "lines");
    EXPECT_EQ(driver->Write("x", 1, 1, 0, id), PORT_SUCCESS);
    EXPECT_EQ(sim::NowMicros() - start, 100000u) << "the look after the poll";
    lines.Join();
}

// The last look is made at the deadline itself: a line published since the
// look before queues the write there, and only lines still off time it out.
TEST_F(WriteTest, AWaitingWriteLooksOnceMoreAtItsDeadline) {
    struct Case {
        const char* what;
        uint32_t ctsBackAfterMs;  // from the Write's start; 0: never
        int32_t result;
    };
    const Case cases[] = {
        {"published 50 ms before the deadline", 200, PORT_SUCCESS},
        {"still off", 0, PORT_E_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteDriver();
        sim::Reset();
        // Looks every 60 ms; the monitor publishes at 50, 150, 250 ms of the wait.
        const uint32_t id = ConnectAndOpen(HANDSHAKE_CTS, 9600, 300);
        device->SetCts(false);
        ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
        RunFor(50);
        const uint64_t start = sim::NowMicros();
        HostThread lines([&] {
            if (!c.ctsBackAfterMs) return;
            plat::Sleep(c.ctsBackAfterMs);
            device->SetCts(true);
        }, "lines");
        EXPECT_EQ(driver->Write("x", 1, 1, 0, id), c.result);
        EXPECT_EQ(sim::NowMicros() - start, 300000u);
        lines.Join();
    }
}

// Clear(CLEAR_QUEUED) reports in queue order, so it shows the order: a
// priority write goes before everything queued, earlier priority writes too.
TEST_F(WriteTest, PriorityWritesGoToTheHeadAndClearReportsInQueueOrder) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_NONE);
    ASSERT_EQ(driver->Write("A", 1, 'A', 0, id), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("B", 1, 'B', WRITE_PRIORITY | 0x80, id), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("C", 1, 'C', WRITE_PRIORITY, id), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("D", 1, 'D', WRITE_WAIT_REPLY, id), PORT_SUCCESS);

    EXPECT_EQ(driver->Clear(CLEAR_QUEUED, -1, 0), PORT_SUCCESS);
    // Made on this thread, before Clear returned.
    const std::vector<Event> reports = sink.Of(EventKind::Output);
    ASSERT_EQ(reports.size(), 4u);
    const char order[] = {'C', 'B', 'A', 'D'};
    const uint32_t flags[] = {WRITE_PRIORITY, WRITE_PRIORITY | 0x80, 0, WRITE_WAIT_REPLY};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(reports[i].userValue, order[i]);
        EXPECT_EQ(reports[i].flags, flags[i]) << "every bit comes back";
        EXPECT_EQ(reports[i].code, static_cast<uint32_t>(OUTPUT_CANCELLED));
        EXPECT_EQ(reports[i].bytesSent, 0u);
        EXPECT_EQ(reports[i].handleId, id);
    }
}

TEST_F(WriteTest, QueuedBytesAndTheQueueEvent) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_NONE);
    const plat::Handle queueEvent = Impl(driver)->queueEvent;
    // The event resets as a wait ends: a look sets it again after itself.
    const auto set = [&] {
        const bool was = plat::WaitForSingleObject(queueEvent, 0) == plat::WAIT_OBJECT_0;
        if (was) plat::SetEvent(queueEvent);
        return was;
    };
    const std::string ten(10, 'x'), twenty(20, 'y');
    ASSERT_EQ(driver->Write(ten.data(), 10, 10, 0, id), PORT_SUCCESS);
    ASSERT_EQ(driver->Write(twenty.data(), 20, 20, 0, id), PORT_SUCCESS);
    EXPECT_EQ(QueuedBytes(), 30);
    EXPECT_TRUE(set());

    ASSERT_EQ(driver->Clear(CLEAR_QUEUED, 10, 0), PORT_SUCCESS);
    EXPECT_EQ(QueuedBytes(), 20);
    EXPECT_TRUE(set());
    ASSERT_EQ(driver->Clear(CLEAR_QUEUED, 20, 0), PORT_SUCCESS);
    EXPECT_EQ(QueuedBytes(), 0);
    EXPECT_FALSE(set());
}

// The count may reach 0xFFFFFFFF but never pass it. Four gigabytes cannot be
// queued here, so the counter is moved up by the bytes that are missing and
// moved back before the queue is emptied.
TEST_F(WriteTest, TheByteCountStopsAtThirtyTwoBits) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_NONE);
    ASSERT_EQ(driver->Write("12345", 5, 1, 0, id), PORT_SUCCESS);
    const uint32_t missing = 0xFFFFFFFFu - 5 - 10;
    Impl(driver)->queuedBytes += missing;

    const std::string ten(10, 'z');
    EXPECT_EQ(driver->Write(ten.data(), 10, 2, 0, id), PORT_SUCCESS);
    EXPECT_EQ(QueuedBytes(), -1) << "exactly 0xFFFFFFFF";
    EXPECT_EQ(driver->Write("!", 1, 3, 0, id), PORT_E_FAILURE);
    EXPECT_EQ(driver->Write(nullptr, 0, 4, 0, id), PORT_SUCCESS) << "an empty request still fits";
    EXPECT_EQ(QueuedBytes(), -1);

    Impl(driver)->queuedBytes -= missing;
    EXPECT_EQ(driver->Clear(CLEAR_QUEUED, -1, 0), PORT_SUCCESS);
    EXPECT_EQ(Outcomes().size(), 3u);
    EXPECT_EQ(QueuedBytes(), 0);
}

// ---- Clear ----------------------------------------------------------------

TEST_F(WriteTest, ClearKindsAndMatchingOnAnUnclaimedPort) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_NONE);
    ASSERT_EQ(driver->Write("abc", 3, 7, 0, id), PORT_SUCCESS);
    struct Case {
        const char* what;
        uint32_t kind;
        int32_t userValue;
        uint32_t handleId;
        int32_t result;
    };
    const Case nothingCleared[] = {
        {"kind 0", 0, -1, 0, PORT_E_NOTFOUND},
        {"kind 4", 4, -1, 0, PORT_E_NOTFOUND},
        {"input and queued as one kind", CLEAR_INPUT | CLEAR_QUEUED, -1, 0, PORT_E_NOTFOUND},
        {"nothing in transmission", CLEAR_CURRENT, -1, 0, PORT_E_NOTFOUND},
        {"other user value", CLEAR_QUEUED, 8, 0, PORT_E_NOTFOUND},
        {"other handle", CLEAR_OUTPUT, -1, id + 1, PORT_E_NOTFOUND},
        {"input with no port open", CLEAR_INPUT, -1, 0, PORT_E_FAILURE},
    };
    for (const Case& c : nothingCleared) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(driver->Clear(c.kind, c.userValue, c.handleId), c.result);
        EXPECT_EQ(QueuedBytes(), 3);
    }
    EXPECT_EQ(sink.Count(EventKind::Output), 0u);
    EXPECT_EQ(driver->Clear(CLEAR_OUTPUT, 7, id), PORT_SUCCESS);
    EXPECT_EQ(QueuedBytes(), 0);
    EXPECT_EQ(driver->Clear(CLEAR_QUEUED, -1, 0), PORT_E_NOTFOUND) << "empty queue";
}

// A host may write again from inside a cancellation report, as it would to
// re-send what was dropped; that takes the handle lock, which must not wait
// behind the queue lock (the simulation stops at such an order at once).
TEST_F(WriteTest, TheHostMayWriteFromInsideACancellationReport) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_NONE);
    const uint32_t other = Open(Settings("COM3", HANDSHAKE_NONE));
    ASSERT_EQ(driver->Write("a", 1, 1, 0, id), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("bb", 2, 2, 0, other), PORT_SUCCESS);
    std::vector<int32_t> resent;
    sink.hook = [&](const Event& e) {
        if (e.kind != EventKind::Output || e.userValue >= 10) return;
        resent.push_back(driver->Write("xyz", 3, e.userValue + 10, 0, other));
    };
    EXPECT_EQ(driver->Clear(CLEAR_QUEUED, -1, 0), PORT_SUCCESS);
    EXPECT_EQ(driver->Close(id), PORT_SUCCESS);  // nothing of its own left to cancel
    sink.hook = nullptr;
    EXPECT_EQ(resent, (std::vector<int32_t>{PORT_SUCCESS, PORT_SUCCESS}));
    EXPECT_EQ(QueuedBytes(), 6) << "the new requests stay queued";
}

// A host that re-sends what Close cancelled must not get the request queued
// on the handle being closed: it would outlive the handle and go out at the
// next claim under a closed id. Re-sending on another handle still works.
TEST_F(WriteTest, AWriteOnTheHandleBeingClosedFromInsideItsCancellationIsRefused) {
    const uint32_t closing = ConnectAndOpen(HANDSHAKE_NONE);
    const uint32_t other = Open(Settings("COM3", HANDSHAKE_NONE));
    ASSERT_EQ(driver->Write("a", 1, 1, 0, closing), PORT_SUCCESS);
    std::vector<int32_t> resent;
    sink.hook = [&](const Event& e) {
        if (e.kind != EventKind::Output || e.userValue != 1) return;
        resent.push_back(driver->Write("xyz", 3, 2, 0, closing));
        resent.push_back(driver->Write("uv", 2, 3, 0, other));
    };
    EXPECT_EQ(driver->Close(closing), PORT_SUCCESS);
    sink.hook = nullptr;
    EXPECT_EQ(resent, (std::vector<int32_t>{PORT_E_FAILURE, PORT_SUCCESS}));
    EXPECT_EQ(QueuedBytes(), 2) << "only the other handle's request";

    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 2; }));
    RunFor(500);
    EXPECT_EQ(device->OutputText(), "uv");
    EXPECT_EQ(Outcomes(), (std::vector<std::vector<int64_t>>{{1, closing, OUTPUT_CANCELLED, 0},
                                                            {3, other, OUTPUT_COMPLETE, 2}}));
}

// Claim is allowed inside a cancellation report, and its port thread reads
// the line settings under the handle lock: Close must not hold that lock
// while it reports, or the claim waits for a thread that waits for it. A
// deadlock or a hang becomes a kernel report here instead of a stuck test.
TEST_F(WriteTest, AClaimFromInsideACloseCancellationReportReturns) {
    std::vector<std::string> kernelReports;
    sim::SetFatalHandler([&](const std::string& report) { kernelReports.push_back(report); });
    sim::SetTimeLimitMs(60000);
    const uint32_t closing = ConnectAndOpen(HANDSHAKE_NONE);
    Open(Settings("COM3", HANDSHAKE_NONE));
    ASSERT_EQ(driver->Write("a", 1, 1, 0, closing), PORT_SUCCESS);
    int32_t claimed = -1;
    sink.hook = [&](const Event& e) {
        if (e.kind == EventKind::Output && e.code == OUTPUT_CANCELLED) claimed = driver->Claim(100);
    };
    EXPECT_EQ(driver->Close(closing), PORT_SUCCESS);
    sink.hook = nullptr;
    EXPECT_EQ(claimed, PORT_SUCCESS);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    sim::SetFatalHandler(nullptr);
    EXPECT_EQ(kernelReports, std::vector<std::string>{});
}

TEST_F(WriteTest, ClearByUserValueSpansHandlesAndCloseTakesOnlyItsOwn) {
    const uint32_t a = ConnectAndOpen(HANDSHAKE_NONE);
    const uint32_t b = Open(Settings("COM3", HANDSHAKE_DSR));
    for (const auto& [value, handle] :
         std::vector<std::pair<int32_t, uint32_t>>{{7, a}, {8, b}, {7, b}, {9, a}, {10, b}}) {
        ASSERT_EQ(driver->Write("..", 2, value, WRITE_NO_HANDSHAKE, handle), PORT_SUCCESS);
    }
    EXPECT_EQ(driver->Clear(CLEAR_QUEUED, 7, 0), PORT_SUCCESS);
    EXPECT_EQ(Outcomes(), (std::vector<std::vector<int64_t>>{{7, a, OUTPUT_CANCELLED, 0},
                                                            {7, b, OUTPUT_CANCELLED, 0}}));
    sink.Clear();
    EXPECT_EQ(driver->Close(b), PORT_SUCCESS);
    EXPECT_EQ(Outcomes(), (std::vector<std::vector<int64_t>>{{8, b, OUTPUT_CANCELLED, 0},
                                                            {10, b, OUTPUT_CANCELLED, 0}}));
    EXPECT_EQ(QueuedBytes(), 2) << "the other handle's request stays";
}

// A request long enough to be in transmission while the test acts: 200
// bytes at 1200 bits per second take well over a second of kernel time.
class ClaimedWriteTest : public WriteTest {
protected:
    uint32_t StartLongTransmission() {
        const uint32_t id = ConnectAndOpen(HANDSHAKE_NONE, 1200, 5000);
        EXPECT_EQ(driver->Claim(1000), PORT_SUCCESS);
        const std::string longText(200, 'L');
        EXPECT_EQ(driver->Write(longText.data(), 200, 100, 0, id), PORT_SUCCESS);
        EXPECT_TRUE(RunUntil([&] { return device->Output().size() >= 10; }));
        return id;
    }
};

TEST_F(ClaimedWriteTest, ClearCurrentCancelsOnlyAMatchingTransmission) {
    const uint32_t id = StartLongTransmission();
    ASSERT_EQ(driver->Write("q", 1, 101, 0, id), PORT_SUCCESS);
    EXPECT_EQ(QueuedBytes(), 1) << "the request in transmission no longer counts";
    EXPECT_EQ(driver->Clear(CLEAR_CURRENT, 101, 0), PORT_E_NOTFOUND) << "101 is only queued";
    EXPECT_EQ(driver->Clear(CLEAR_CURRENT, -1, id + 1), PORT_E_NOTFOUND);
    EXPECT_EQ(driver->Clear(CLEAR_OUTPUT, 100, 0), PORT_SUCCESS) << "matches the current one";
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 2; }));
    const auto outcomes = Outcomes();
    EXPECT_EQ(outcomes[0][0], 100);
    EXPECT_EQ(outcomes[0][2], OUTPUT_CANCELLED);
    EXPECT_LT(outcomes[0][3], 200);
    EXPECT_EQ(outcomes[1], (std::vector<int64_t>{101, id, OUTPUT_COMPLETE, 1}));
    EXPECT_EQ(driver->Clear(CLEAR_INPUT, -1, 0), PORT_SUCCESS) << "a port is open";
}

// Input the port holds and nobody has read yet is dropped; what comes after
// is delivered. The host's data report is where such input builds up: no
// read is outstanding while it runs.
TEST_F(WriteTest, ClearInputDropsWhatThePortHolds) {
    ConnectAndOpen(HANDSHAKE_NONE);
    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
    int32_t cleared = -1;
    sink.hook = [&](const Event& e) {
        if (e.kind != EventKind::Data || e.data != "first") return;
        device->Send("stale");
        plat::Sleep(20);  // the five bytes take about 5 ms at 9600 baud
        EXPECT_EQ(device->BufferedInput(), 5u);
        cleared = driver->Clear(CLEAR_INPUT, -1, 0);
    };
    device->Send("first", 30);
    EXPECT_TRUE(RunUntil([&] { return cleared != -1; }, 1000));
    device->Send("fresh", 100);
    RunFor(400);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    sink.hook = nullptr;
    EXPECT_EQ(cleared, PORT_SUCCESS);
    EXPECT_EQ(sink.ReceivedText(), "firstfresh");
}

// The receiver's read, outstanding almost all the time, takes input as it
// arrives and hands it up once the line pauses: input it holds when the
// host clears is dropped too, and what comes after is delivered.
TEST_F(WriteTest, ClearInputDropsWhatTheReadInProgressHolds) {
    ConnectAndOpen(HANDSHAKE_NONE);
    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
    // A read is issued at 120 ms; five bytes arrive from 130 to about 135 ms
    // and it would end 4 ms after the last of them.
    device->Send("stale", static_cast<uint32_t>(130 - sim::NowMs()));
    RunFor(static_cast<uint32_t>(138 - sim::NowMs()));
    EXPECT_EQ(device->BufferedInput(), 0u) << "the read holds the bytes";
    EXPECT_EQ(driver->Clear(CLEAR_INPUT, -1, 0), PORT_SUCCESS);
    device->Send("fresh", 20);
    RunFor(300);
    EXPECT_EQ(sink.ReceivedText(), "fresh");
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

TEST_F(ClaimedWriteTest, DeletingAClaimedDriverCancelsWhatIsQueued) {
    const uint32_t id = StartLongTransmission();
    ASSERT_EQ(driver->Write("1", 1, 1, 0, id), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("2", 1, 2, 0, id), PORT_SUCCESS);
    DeleteDriver();
    std::vector<std::vector<int64_t>> queued;
    for (const auto& o : Outcomes()) {
        if (o[0] != 100) queued.push_back(o);
    }
    EXPECT_EQ(queued, (std::vector<std::vector<int64_t>>{{1, id, OUTPUT_CANCELLED, 0},
                                                        {2, id, OUTPUT_CANCELLED, 0}}));
    const size_t reports = sink.Count(EventKind::Output);
    RunFor(2000);
    EXPECT_EQ(sink.Count(EventKind::Output), reports) << "nothing after the deletion";
}

// A write that is still waiting for its line when the host closes its
// handle must not go out afterwards under the closed handle's id, and need
// not wait out its time-out: it fails at its next look at the lines.
TEST_F(WriteTest, AWriteWaitingWhileItsHandleIsClosedFailsAtItsNextLook) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_CTS, 9600, 2000);
    device->SetCts(false);
    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
    std::atomic<int32_t> result{-1};
    std::atomic<uint64_t> endedAt{0};
    const uint64_t start = sim::NowMicros();
    HostThread writer([&] {
        result = driver->Write("late", 4, 1, 0, id);
        endedAt = sim::NowMicros();
    }, "writer");
    RunFor(150);  // the write looks every 100 ms
    EXPECT_EQ(result.load(), -1) << "still waiting for CTS";
    EXPECT_EQ(driver->Close(id), PORT_SUCCESS);
    writer.Join();
    EXPECT_EQ(result.load(), PORT_E_FAILURE);
    EXPECT_EQ(endedAt - start, 200000u);
    device->SetCts(true);
    RunFor(500);
    EXPECT_EQ(device->OutputText(), "");
    EXPECT_EQ(sink.Count(EventKind::Output), 0u);
}

// A handshake write made inside a report on one of the library's threads
// never waits for the lines, which would hold that thread and the Release
// that waits for it: it is queued at once. On a host thread, a Release
// that is running, or that begins while a write waits, ends the wait at
// once with PORT_E_TIMEOUT, queuing nothing. Either way the Release returns
// at once.
enum class WriteFrom { OutputReport, DataReport, ReleasesCancellation, WaitingHostThread };

struct LibraryWriteCase {
    const char* what;
    WriteFrom from;
    int32_t result;
};

class WriteDuringRelease : public WriteTest,
                           public ::testing::WithParamInterface<LibraryWriteCase> {};

TEST_P(WriteDuringRelease, NeverHoldsTheRelease) {
    const LibraryWriteCase& c = GetParam();
    const uint32_t cts = ConnectAndOpen(HANDSHAKE_CTS, 9600, 30000);
    const uint32_t plain = Open(Settings("COM3", HANDSHAKE_NONE, 9600, 30000));
    std::atomic<int32_t> result{-1};
    std::atomic<uint64_t> startedAt{0}, endedAt{0};
    auto write = [&] {
        startedAt = sim::NowMicros();
        result = driver->Write("b", 1, 3, 0, cts);
        endedAt = sim::NowMicros();
    };
    sink.hook = [&](const Event& e) {
        const bool output = e.kind == EventKind::Output;
        switch (c.from) {
            case WriteFrom::OutputReport:
                if (output && e.code == OUTPUT_COMPLETE) write();
                break;
            case WriteFrom::DataReport:
                if (e.kind == EventKind::Data) write();
                break;
            case WriteFrom::ReleasesCancellation:
                // A write queued from the monitor's report waits for CTS; the
                // Release cancels it, and its report writes again.
                if (e.kind == EventKind::LineStatus) driver->Write("q", 1, 2, 0, cts);
                if (output && e.code == OUTPUT_CANCELLED && e.userValue == 2) write();
                break;
            case WriteFrom::WaitingHostThread: break;
        }
    };
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    device->SetCts(false);
    RunFor(static_cast<uint32_t>(230 - sim::NowMs()));  // CTS is off from 220 ms on
    std::unique_ptr<HostThread> waiting;
    switch (c.from) {
        case WriteFrom::OutputReport:
            ASSERT_EQ(driver->Write("a", 1, 1, 0, plain), PORT_SUCCESS);
            break;
        case WriteFrom::DataReport: device->Send("r"); break;
        case WriteFrom::WaitingHostThread:
            waiting = std::make_unique<HostThread>(write, "writer");
            break;
        case WriteFrom::ReleasesCancellation: break;
    }
    // Every thread of the port is waiting for an event then.
    RunFor(static_cast<uint32_t>(335 - sim::NowMs()));
    const uint64_t releasedAt = sim::NowMicros();
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    EXPECT_EQ(sim::NowMicros() - releasedAt, 0u);
    if (waiting) waiting->Join();
    sink.hook = nullptr;

    EXPECT_EQ(result.load(), c.result);
    const bool waited = c.from == WriteFrom::WaitingHostThread;
    EXPECT_EQ(endedAt - startedAt, waited ? releasedAt - startedAt : 0);
    EXPECT_EQ(device->OutputText().find('b'), std::string::npos);
    // A write that was queued is cancelled by the Release like any other.
    bool cancelled = false;
    for (const auto& o : Outcomes()) cancelled |= o[0] == 3 && o[2] == OUTPUT_CANCELLED;
    EXPECT_EQ(cancelled, c.result == PORT_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Write, WriteDuringRelease,
    ::testing::Values(
        LibraryWriteCase{"PortThreadInsideOnOutputComplete", WriteFrom::OutputReport,
                         PORT_SUCCESS},
        LibraryWriteCase{"ReceiverInsideOnDataReceived", WriteFrom::DataReport, PORT_SUCCESS},
        LibraryWriteCase{"HostThreadInsideTheReleasesCancellationReport",
                         WriteFrom::ReleasesCancellation, PORT_E_TIMEOUT},
        LibraryWriteCase{"AnotherHostThreadWaitingAsTheReleaseBegins",
                         WriteFrom::WaitingHostThread, PORT_E_TIMEOUT}),
    [](const ::testing::TestParamInfo<LibraryWriteCase>& param) {
        return std::string(param.param.what);
    });

// The same for a write on another driver: inside a report the thread is the
// library's whichever driver it serves, and its Release waits for it.
TEST_F(WriteTest, AWriteOnAnotherDriverInsideAReportIsQueuedAtOnce) {
    ConnectAndOpen(HANDSHAKE_NONE);
    sim::Device* deviceB = sim::CreateDevice("COM4");
    RecordingSink sinkB;
    PortDriver* b = nullptr;
    ASSERT_EQ(ConnectDll(&sinkB, &b), PORT_SUCCESS);
    uint32_t idB = 0;
    const PortSettings settingsB = Settings("COM4", HANDSHAKE_DSR, 9600, 30000);
    ASSERT_EQ(b->OpenWithSettings(&settingsB, &idB), PORT_SUCCESS);
    deviceB->SetDsr(false);
    ASSERT_EQ(b->Claim(0), PORT_SUCCESS);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    std::atomic<int32_t> result{-1};
    sink.hook = [&](const Event& e) {
        if (e.kind == EventKind::Data) result = b->Write("z", 1, 9, 0, idB);
    };
    device->Send("r");
    RunFor(100);
    const uint64_t releasedAt = sim::NowMicros();
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    EXPECT_EQ(sim::NowMicros() - releasedAt, 0u);
    sink.hook = nullptr;
    EXPECT_EQ(result.load(), PORT_SUCCESS);
    EXPECT_EQ(b->Release(), PORT_SUCCESS);
    ASSERT_EQ(sinkB.Count(EventKind::Output), 1u);
    EXPECT_EQ(sinkB.Of(EventKind::Output)[0].code, static_cast<uint32_t>(OUTPUT_CANCELLED));
    delete b;
}

TEST_F(WriteTest, DeletingAnUnclaimedDriverFreesItsQueueWithoutReports) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_NONE);
    ASSERT_EQ(driver->Write("abc", 3, 1, 0, id), PORT_SUCCESS);
    ASSERT_EQ(driver->Write(nullptr, 0, 2, WRITE_PRIORITY, id), PORT_SUCCESS);
    DeleteDriver();
    EXPECT_EQ(sink.Count(EventKind::Output), 0u);
    // TearDown checks that the requests and their copies are gone.
}

}  // namespace
}  // namespace tarnwick_test
