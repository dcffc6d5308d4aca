// The transmitter: which request goes next, how it is written, how a stall
// is recovered or reported, and what each request's reports are.
//
// Settings throughout: 9600 baud (about 1.04 ms a byte) and a port time-out
// of 500 ms, so every write ends after at most 100 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "platform/sim/call_counter.h"
#include "tests/sim/channel_fixture.h"

namespace tarnwick_test {
namespace {

constexpr uint64_t MS = 1000;

class Transmit : public SimTest {
protected:
    std::vector<Event> ReportsFor(uint32_t handleId) { return sink.Of(EventKind::Output, handleId); }
    static std::vector<uint32_t> Codes(const std::vector<Event>& reports) {
        return RecordingSink::CodesOf(reports);
    }
    int32_t PortMode() {
        int32_t value = 0;
        EXPECT_EQ(driver->GetProperty(PROP_HANDSHAKE, &value, 0), PORT_SUCCESS);
        return value;
    }
};

using Codes_ = std::vector<uint32_t>;

TEST_F(Transmit, AZeroLengthRequestCompletesWithNothingSent) {
    const uint32_t id = ConnectAndOpen();
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    for (uint32_t flags : {0u, static_cast<uint32_t>(WRITE_WAIT_REPLY)}) {
        sink.Clear();
        const uint64_t start = sim::NowMicros();
        ASSERT_EQ(driver->Write("", 0, 5, flags, id), PORT_SUCCESS);
        ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 1; }, 1000));
        const Event done = sink.Of(EventKind::Output)[0];
        EXPECT_EQ(done.code, static_cast<uint32_t>(OUTPUT_COMPLETE));
        EXPECT_EQ(done.bytesSent, 0u);
        EXPECT_EQ(done.userValue, 5);
        EXPECT_EQ(done.flags, flags);
        // Waiting for a reply that never comes takes the port time-out.
        EXPECT_EQ(done.micros - start, flags ? 500 * MS : 0) << flags;
    }
    EXPECT_TRUE(device->Writes().empty());
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

TEST_F(Transmit, AReplyWaitEndsWhenTheReplyHasGoneQuiet) {
    const uint32_t id = ConnectAndOpen();
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    device->SetEcho(true);
    ASSERT_EQ(driver->Write("ping", 4, 1, WRITE_WAIT_REPLY, id), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 1; }, 1000));
    const auto data = sink.Of(EventKind::Data);
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(sink.ReceivedText(), "ping");
    // The read after the reply ends empty 50 ms later: that is the quiet.
    EXPECT_EQ(sink.Of(EventKind::Output)[0].micros, data.back().micros + 50 * MS);
    EXPECT_EQ(sink.Of(EventKind::Output)[0].bytesSent, 4u);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

// A Clear of the input that aborts the read in progress while the reply
// comes says nothing of the reply going quiet: the wait ends only with the
// empty read after it.
TEST_F(Transmit, AClearOfInputDuringTheReplyDoesNotEndTheReplyWait) {
    const uint32_t id = ConnectAndOpen();
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("ping", 4, 1, WRITE_WAIT_REPLY, id), PORT_SUCCESS);
    device->Send("pong", 20);
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Data) == 1; }, 1000));
    // More of the reply: the next read takes it as it comes, and would hand
    // it up 4 ms after its last byte, some 8 ms from now.
    device->Send("more");
    RunFor(7);
    const uint64_t clearedAt = sim::NowMicros();
    ASSERT_EQ(driver->Clear(CLEAR_INPUT, -1, 0), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 1; }, 1000));
    EXPECT_EQ(sink.ReceivedText(), "pong");
    // The read issued at the clear ends empty 50 ms later.
    EXPECT_EQ(sink.Of(EventKind::Output)[0].micros, clearedAt + 50 * MS);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

// Input delivered before the request was taken is no reply to it, whether
// it had gone quiet by then or goes quiet while the request is written: the
// wait runs its whole time-out.
TEST_F(Transmit, AReplyWaitTakesNoInputFromBeforeItsTransmission) {
    struct Case {
        const char* what;
        bool quietFirst;  // else the write follows the delivery at once
    };
    const Case cases[] = {{"gone quiet before the write", true},
                          {"delivered just before the write", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteDriver();
        sim::Reset();
        sink.Clear();
        const uint32_t id = ConnectAndOpen();
        ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
        device->Send("earlier");
        ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Data) == 1; }, 1000));
        if (c.quietFirst) {
            ASSERT_TRUE(RunUntil(
                [&] { return tarnwick::IsSignalled(ChannelOf(driver).rxIdleEvent); }, 1000));
        }
        ASSERT_EQ(driver->Write("ping", 4, 1, WRITE_WAIT_REPLY, id), PORT_SUCCESS);
        ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 1; }, 1000));
        const Event done = sink.Of(EventKind::Output)[0];
        EXPECT_EQ(done.code, static_cast<uint32_t>(OUTPUT_COMPLETE));
        ASSERT_EQ(device->OutputText(), "ping");
        EXPECT_EQ(done.micros, device->Output().back().micros + 500 * MS);
        EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    }
}

// A reply to an earlier request that waits for none, delivered while that
// one is written, is no reply to the reply wait queued behind it: the wait
// runs its whole time-out, for an empty request too.
TEST_F(Transmit, AReplyWaitBehindAWriteWithoutOneTakesNoReplyToThatWrite) {
    for (const std::string reply : {"ping", ""}) {
        SCOPED_TRACE(reply.empty() ? "empty reply-wait request" : "4-byte reply-wait request");
        DeleteDriver();
        sim::Reset();
        sink.Clear();
        const uint32_t id = ConnectAndOpen();
        ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
        RunFor(100);
        const std::string first(40, 'a');
        ASSERT_EQ(driver->Write(first.data(), 40, 1, 0, id), PORT_SUCCESS);
        ASSERT_EQ(driver->Write(reply.data(), static_cast<uint32_t>(reply.size()), 2,
                                WRITE_WAIT_REPLY, id),
                  PORT_SUCCESS);
        ASSERT_TRUE(RunUntil([&] { return device->Output().size() >= 10; }, 1000));
        device->Send("answer");
        ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 2; }, 2000));
        ASSERT_EQ(sink.Count(EventKind::Data), 1u);
        const std::vector<Event> reports = sink.Of(EventKind::Output);
        EXPECT_EQ(Codes(reports), (Codes_{OUTPUT_COMPLETE, OUTPUT_COMPLETE}));
        ASSERT_EQ(device->OutputText(), first + reply);
        // From the request's last byte, or its start when it has none.
        const uint64_t from = reply.empty() ? reports[0].micros : device->Output().back().micros;
        EXPECT_EQ(reports[1].micros, from + 500 * MS) << "the reply to the first write ended the wait";
        EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    }
}

// What the port thread asks of the kernel for its writes: the write that
// completes at once is not waited for, only a reply wait resets the idle
// event, and queueEvent needs no reset; two writes queued together go on
// one wake-up. Afterwards it sleeps: an idle port costs its thread nothing.
TEST_F(Transmit, ThePortThreadsKernelCallsPerWrite) {
    struct Case {
        const char* what;
        bool inCall;                  // the port's writes complete inside WriteFile
        std::vector<uint32_t> flags;  // one 16-byte write each, queued at once
        uint64_t waits;               // of two or three objects
        uint64_t resets;
    };
    const uint32_t reply = WRITE_WAIT_REPLY;
    const Case cases[] = {
        {"one write that completes later", false, {0u}, 2, 0},
        {"one write", true, {0u}, 1, 0},
        {"one reply wait", true, {reply}, 2, 1},
        // Written out over time, so that the second is queued during the
        // first: the wait for each write, and one wake-up for both.
        {"two writes queued", false, {0u, 0u}, 3, 0},
        {"a reply wait behind a write", false, {0u, reply}, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteDriver();
        sim::Reset();
        sink.Clear();
        const uint32_t id = ConnectAndOpen();
        device->SetProfile(c.inCall ? sim::UsbSerialProfile() : sim::ExactProfile());
        ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
        RunFor(100);
        sim::CountCalls(true);
        const std::string text(16, 'x');
        int32_t user = 0;
        for (uint32_t flags : c.flags) {
            ASSERT_EQ(driver->Write(text.data(), 16, ++user, flags, id), PORT_SUCCESS);
        }
        ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == c.flags.size(); }, 2000));
        RunFor(10);
        // The port thread is the one that writes.
        std::string portThread;
        const auto portCalls = [&] {
            for (const sim::ThreadCalls& t : sim::CallCounts()) {
                if (t.thread == portThread ||
                    (portThread.empty() && t.counts[static_cast<size_t>(sim::Call::WriteFile)])) {
                    portThread = t.thread;
                    return t;
                }
            }
            return sim::ThreadCalls{};
        };
        const sim::ThreadCalls calls = portCalls();
        ASSERT_FALSE(portThread.empty());
        EXPECT_EQ(calls.counts[static_cast<size_t>(sim::Call::WriteFile)], c.flags.size());
        EXPECT_EQ(calls.counts[static_cast<size_t>(sim::Call::WaitMany)], c.waits);
        EXPECT_EQ(calls.counts[static_cast<size_t>(sim::Call::ResetEvent)], c.resets);
        sim::ResetCallCounts();
        RunFor(1000);
        EXPECT_EQ(portCalls().Total(), 0u) << "the idle port thread made calls";
        sim::CountCalls(false);
        EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    }
}

// The queue's event is auto-reset and the port thread looks at the queue
// again after each transmission: whatever wakes it, every request that can
// go goes, and the thread then sleeps without a call.
TEST_F(Transmit, NoWakeUpIsLostAndTheIdlePortThreadSleeps) {
    struct Case {
        const char* what;
        bool inCall;  // the port's writes complete inside WriteFile
        std::function<void(uint32_t id)> act;
        size_t reports;
        std::string sent;
    };
    const std::string busy(40, 'b');
    const Case cases[] = {
        {"three writes queued at once", true,
         [&](uint32_t id) {
             for (int32_t user = 1; user <= 3; ++user) {
                 ASSERT_EQ(driver->Write("abc", 3, user, 0, id), PORT_SUCCESS);
             }
         },
         3, "abcabcabc"},
        {"a write from inside the report of one that ended at once", true,
         [&](uint32_t id) {
             sink.hook = [&, id](const Event& e) {
                 if (e.kind == EventKind::Output && e.userValue == 1) {
                     EXPECT_EQ(driver->Write("two", 3, 2, 0, id), PORT_SUCCESS);
                 }
             };
             ASSERT_EQ(driver->Write("one", 3, 1, 0, id), PORT_SUCCESS);
         },
         2, "onetwo"},
        {"a Clear empties the queue during a transmission, then a write", false,
         [&](uint32_t id) {
             ASSERT_EQ(driver->Write(busy.data(), 40, 1, 0, id), PORT_SUCCESS);
             ASSERT_EQ(driver->Write("gone", 4, 2, 0, id), PORT_SUCCESS);
             ASSERT_TRUE(RunUntil([&] { return !device->Output().empty(); }, 1000));
             ASSERT_EQ(driver->Clear(CLEAR_QUEUED, 2, 0), PORT_SUCCESS);
             ASSERT_EQ(driver->Write("next", 4, 3, 0, id), PORT_SUCCESS);
         },
         3, busy + "next"},
        {"a CTS write held by its line, then the line comes back", false,
         [&](uint32_t id) {
             ASSERT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_CTS, 0), PORT_SUCCESS);
             device->SetCts(false);
             ASSERT_EQ(driver->Write("held", 4, 1, 0, id), PORT_SUCCESS);
             plat::Sleep(300);
             ASSERT_EQ(device->OutputText(), "");
             device->SetCts(true);
         },
         1, "held"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sink.hook = nullptr;
        DeleteDriver();
        sim::Reset();
        sink.Clear();
        const uint32_t id = ConnectAndOpen();
        device->SetProfile(c.inCall ? sim::UsbSerialProfile() : sim::ExactProfile());
        ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
        RunFor(100);
        sim::CountCalls(true);
        c.act(id);
        ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == c.reports; }, 3000));
        // An adapter that takes a write at once puts it on the line later.
        RunFor(50);
        EXPECT_EQ(device->OutputText(), c.sent);
        std::string portThread;
        for (const sim::ThreadCalls& t : sim::CallCounts()) {
            if (t.counts[static_cast<size_t>(sim::Call::WriteFile)]) portThread = t.thread;
        }
        ASSERT_FALSE(portThread.empty());
        sim::ResetCallCounts();
        RunFor(1000);
        for (const sim::ThreadCalls& t : sim::CallCounts()) {
            if (t.thread == portThread) {
                EXPECT_EQ(t.Total(), 0u) << "the idle port thread made calls";
            }
        }
        sim::CountCalls(false);
        sink.hook = nullptr;
        EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    }
}

struct ChunkCase {
    uint32_t mode;
    std::vector<uint32_t> writes;
};

class Chunks : public Transmit, public ::testing::WithParamInterface<ChunkCase> {};

// Under CTS flow control output goes in 40-byte chunks with 20 ms between
// them, so a device that drops CTS loses little; otherwise in one write.
TEST_P(Chunks, ChunkingByMode) {
    const ChunkCase& c = GetParam();
    // 19200 baud: the whole request fits in one write's 100 ms.
    const uint32_t id = ConnectAndOpen(c.mode, 19200);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    std::string text;
    for (int i = 0; i < 100; ++i) text += static_cast<char>('0' + i % 10);
    ASSERT_EQ(driver->Write(text.data(), 100, 1, 0, id), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 1; }, 2000));
    EXPECT_EQ(PortMode(), static_cast<int32_t>(c.mode));
    EXPECT_EQ(device->OutputText(), text);
    const auto writes = device->Writes();
    const auto bytes = device->Output();
    ASSERT_EQ(writes.size(), c.writes.size());
    uint32_t sent = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].length, c.writes[i]) << i;
        if (i > 0) {
            EXPECT_EQ(writes[i].micros - bytes[sent - 1].micros, 20 * MS) << i;
        }
        sent += writes[i].length;
    }
    const Event done = sink.Of(EventKind::Output)[0];
    EXPECT_EQ(done.code, static_cast<uint32_t>(OUTPUT_COMPLETE));
    EXPECT_EQ(done.bytesSent, 100u);
    EXPECT_EQ(done.micros, bytes.back().micros);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Transmit, Chunks,
                         ::testing::Values(ChunkCase{HANDSHAKE_CTS, {40, 40, 20}},
                                           ChunkCase{HANDSHAKE_DSR, {100}},
                                           ChunkCase{HANDSHAKE_NONE, {100}}));

TEST_F(Transmit, OutputGoesByteForByteInQueueOrder) {
    const uint32_t a = ConnectAndOpen();
    const uint32_t b = Open(Settings("COM3", HANDSHAKE_DSR));
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    const std::string first(100, '1');
    ASSERT_EQ(driver->Write(first.data(), 100, 1, 0, a), PORT_SUCCESS);
    RunFor(5);
    ASSERT_EQ(driver->Write("two", 3, 2, 0, b), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("three", 5, 3, 0, a), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("urgent", 6, 4, WRITE_PRIORITY, b), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 4; }, 3000));
    EXPECT_EQ(device->OutputText(), first + "urgent" + "two" + "three");
    std::vector<int32_t> order;
    for (const Event& e : sink.Of(EventKind::Output)) {
        EXPECT_EQ(e.code, static_cast<uint32_t>(OUTPUT_COMPLETE));
        order.push_back(e.userValue);
    }
    EXPECT_EQ(order, (std::vector<int32_t>{1, 4, 2, 3}));
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

// A request held back by its line does not hold up one that may go; it
// goes itself once the monitor has seen its line come back.
TEST_F(Transmit, AHeldRequestIsOvertakenAndGoesWhenItsLineReturns) {
    const uint32_t plain = ConnectAndOpen();
    const uint32_t dsr = Open(Settings("COM3", HANDSHAKE_DSR));
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    const std::string busy(300, 'b');  // keeps the port thread busy for 312 ms
    ASSERT_EQ(driver->Write(busy.data(), 300, 1, 0, plain), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("dsr", 3, 2, 0, dsr), PORT_SUCCESS);
    device->SetDsr(false);
    plat::Sleep(static_cast<uint32_t>(240 - sim::NowMs()));  // off, confirmed at 220 ms
    ASSERT_EQ(driver->Write("none", 4, 3, 0, plain), PORT_SUCCESS);
    plat::Sleep(static_cast<uint32_t>(500 - sim::NowMs()));
    EXPECT_EQ(device->OutputText(), busy + "none");
    device->SetDsr(true);  // seen at the poll at 520 ms
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 3; }, 1000));
    EXPECT_EQ(device->OutputText(), busy + "none" + "dsr");
    EXPECT_EQ(Codes(ReportsFor(dsr)), (Codes_{OUTPUT_COMPLETE}));
    // Switched to DSR mode for it once the receiver's read let the switch
    // in: the poll at 520 ms, then the switch's 100 ms.
    EXPECT_GE(device->Writes().back().micros, 620 * MS);
    EXPECT_LT(device->Writes().back().micros, 670 * MS);
    EXPECT_EQ(PortMode(), HANDSHAKE_DSR);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

TEST_F(Transmit, ARequestWithoutModeGoesInTheModeThePortIsIn) {
    const uint32_t id = ConnectAndOpen();
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    ASSERT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_CTS, 0), PORT_SUCCESS);
    device->SetCts(false);
    ASSERT_EQ(driver->Write("abc", 3, 1, 0, id), PORT_SUCCESS);
    plat::Sleep(200);
    EXPECT_EQ(device->OutputText(), "");  // held by CTS flow control
    const uint64_t ctsBack = sim::NowMicros();
    device->SetCts(true);
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 1; }, 1000));
    EXPECT_EQ(device->OutputText(), "abc");
    EXPECT_GT(device->Output()[0].micros, ctsBack);
    EXPECT_EQ(PortMode(), HANDSHAKE_CTS);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

// Past the deadline a request without a mode is not left to flow control.
TEST_F(Transmit, AStalledRequestWithoutModeFallsBackToNoFlowControl) {
    const uint32_t id = ConnectAndOpen();
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    ASSERT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_CTS, 0), PORT_SUCCESS);
    device->SetCts(false);
    const uint64_t start = sim::NowMicros();
    ASSERT_EQ(driver->Write("abc", 3, 1, 0, id), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 1; }, 2000));
    EXPECT_EQ(device->OutputText(), "abc");
    EXPECT_EQ(Codes(ReportsFor(id)), (Codes_{OUTPUT_COMPLETE}));
    EXPECT_GE(device->Output()[0].micros - start, 500 * MS);
    EXPECT_EQ(PortMode(), HANDSHAKE_NONE);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

enum class Behind { Nothing, PlainRequest, DsrRequest };

struct StallCase {
    const char* what;
    Behind behind;
    Codes_ heldReports;    // for the held CTS request
    bool sentWithoutCts;   // the rest went out while CTS was still off
    int32_t modeAfter;
    uint32_t tickBase;
};

class Stall : public Transmit, public ::testing::WithParamInterface<StallCase> {};

// A CTS request whose chunk the device holds back: kicks before the
// deadline, then a time-out report, or a blocked report and a change of mode
// when another queued request could go.
TEST_P(Stall, HeldCtsRequest) {
    const StallCase& c = GetParam();
    sim::Reset(c.tickBase);
    const uint32_t held = ConnectAndOpen(HANDSHAKE_CTS);
    const uint32_t plain = Open(Settings("COM3", HANDSHAKE_NONE));
    const uint32_t dsr = Open(Settings("COM3", HANDSHAKE_DSR));
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    // CTS drops just as the request is queued: the monitor has not seen it yet.
    device->SetCts(false);
    ASSERT_EQ(driver->Write("0123456789", 10, 1, 0, held), PORT_SUCCESS);
    if (c.behind == Behind::PlainRequest) {
        ASSERT_EQ(driver->Write("plain", 5, 2, 0, plain), PORT_SUCCESS);
    } else if (c.behind == Behind::DsrRequest) {
        ASSERT_EQ(driver->Write("dsr", 3, 3, 0, dsr), PORT_SUCCESS);
    }
    RunFor(1500);
    if (!c.sentWithoutCts) {
        EXPECT_EQ(device->OutputText(), "");
    }
    const auto writes = device->Writes();
    ASSERT_FALSE(writes.empty());
    // Before the 500 ms deadline each 100 ms write is followed by a kick
    // (50 + 5 + 100 + 5 ms, plus the wait for the receiver's read); the
    // report comes at the end of the first write past the deadline.
    const auto firstReports = ReportsFor(held);
    ASSERT_FALSE(firstReports.empty()) << c.what;
    const uint64_t reportAt = firstReports[0].micros;
    EXPECT_GE(reportAt - writes[0].micros, 500 * MS) << c.what;
    bool endsAWrite = false;
    for (const sim::WriteCall& w : writes) endsAWrite |= w.micros + 100 * MS == reportAt;
    EXPECT_TRUE(endsAWrite) << c.what;
    EXPECT_LT(reportAt - writes[0].micros, 800 * MS) << c.what;
    EXPECT_EQ(firstReports[0].bytesSent, 0u);
    EXPECT_EQ(firstReports[0].userValue, 1);

    device->SetCts(true);
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) >= c.heldReports.size() +
                                                  (c.behind == Behind::Nothing ? 0u : 1u); },
                         3000));
    RunFor(500);
    EXPECT_EQ(Codes(ReportsFor(held)), c.heldReports) << c.what;
    const std::string rest = c.behind == Behind::PlainRequest ? "plain"
                             : c.behind == Behind::DsrRequest ? "dsr"
                                                              : "";
    EXPECT_EQ(device->OutputText(), "0123456789" + rest) << c.what;
    if (c.behind != Behind::Nothing) {
        EXPECT_EQ(Codes(ReportsFor(c.behind == Behind::PlainRequest ? plain : dsr)),
                  (Codes_{OUTPUT_COMPLETE}));
    }
    if (c.behind == Behind::Nothing) {
        EXPECT_EQ(ReportsFor(held).back().bytesSent, 10u);
    }
    EXPECT_EQ(PortMode(), c.modeAfter) << c.what;
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Transmit, Stall,
    ::testing::Values(
        StallCase{"nothing behind", Behind::Nothing, {OUTPUT_TIMEOUT, OUTPUT_COMPLETE}, false,
                  HANDSHAKE_CTS, 1000},
        StallCase{"nothing behind, tick count wrapping", Behind::Nothing,
                  {OUTPUT_TIMEOUT, OUTPUT_COMPLETE}, false, HANDSHAKE_CTS, 0xFFFFFF00u},
        // The port goes to the plain request's mode, none: the held bytes go.
        StallCase{"a plain request behind", Behind::PlainRequest, {OUTPUT_BLOCKED}, true,
                  HANDSHAKE_NONE, 1000},
        // The port's own mode is blocked, so a DSR request cannot count as usable.
        StallCase{"a DSR request behind", Behind::DsrRequest, {OUTPUT_TIMEOUT, OUTPUT_COMPLETE},
                  false, HANDSHAKE_DSR, 1000}));

enum class AfterTimeOut { Cancelled, StallsAgain };

struct AfterTimeOutCase {
    const char* what;
    AfterTimeOut then;
    Codes_ reports;
    uint32_t bytesSent;  // in the last report
};

class TimedOut : public Transmit, public ::testing::WithParamInterface<AfterTimeOutCase> {};

// A time-out report does not end the request: its cancellation or its end is
// still reported, and it is told of a time-out once, however often it stalls.
TEST_P(TimedOut, WhatFollowsATimeOutReport) {
    const AfterTimeOutCase& c = GetParam();
    const uint32_t id = ConnectAndOpen(HANDSHAKE_CTS);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    std::string text;
    for (int i = 0; i < 100; ++i) text += static_cast<char>('0' + i % 10);
    device->SetCts(false);
    ASSERT_EQ(driver->Write(text.data(), 100, 1, 0, id), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return !ReportsFor(id).empty(); }, 2000));
    ASSERT_EQ(Codes(ReportsFor(id)), (Codes_{OUTPUT_TIMEOUT}));
    if (c.then == AfterTimeOut::Cancelled) {
        EXPECT_EQ(driver->Clear(CLEAR_CURRENT, 1, id), PORT_SUCCESS);
    } else {
        // One chunk goes, then CTS holds the next for three deadlines.
        device->SetCts(true);
        ASSERT_TRUE(RunUntil([&] { return device->Output().size() == 40; }, 1000));
        device->SetCts(false);
        RunFor(1500);
        EXPECT_EQ(device->Output().size(), 40u) << c.what;
        device->SetCts(true);
    }
    ASSERT_TRUE(RunUntil([&] { return ReportsFor(id).size() >= c.reports.size(); }, 2000))
        << c.what;
    RunFor(300);
    EXPECT_EQ(Codes(ReportsFor(id)), c.reports) << c.what;
    EXPECT_EQ(ReportsFor(id).back().bytesSent, c.bytesSent) << c.what;
    EXPECT_EQ(device->OutputText(), text.substr(0, c.bytesSent)) << c.what;
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Transmit, TimedOut,
    ::testing::Values(AfterTimeOutCase{"cancelled", AfterTimeOut::Cancelled,
                                       {OUTPUT_TIMEOUT, OUTPUT_CANCELLED}, 0},
                      AfterTimeOutCase{"resumes and stalls again", AfterTimeOut::StallsAgain,
                                       {OUTPUT_TIMEOUT, OUTPUT_COMPLETE}, 100}));

struct BlockedSwitchCase {
    uint32_t heldMode;
    uint32_t behindMode;
    uint32_t behindFlow;  // the DCB flag of the mode behind
};

class BlockedSwitch : public Transmit, public ::testing::WithParamInterface<BlockedSwitchCase> {};

// A request whose writes fail makes no progress while both lines are on, so
// a request with a mode queued behind it can go: past the deadline the port
// is switched to that request's mode. The held request's writes have then
// been refused for the whole port time-out, so it ends there, and the one
// behind goes out in its mode.
TEST_P(BlockedSwitch, ThePortGoesToTheModeOfTheRequestThatCanGo) {
    const BlockedSwitchCase& c = GetParam();
    const uint32_t held = ConnectAndOpen(c.heldMode);
    const uint32_t behind = Open(Settings("COM3", c.behindMode));
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    device->FailNth(sim::Fault::WriteFile, 1);
    ASSERT_EQ(driver->Write("held", 4, 1, 0, held), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("behind", 6, 2, 0, behind), PORT_SUCCESS);
    // Re-armed every millisecond, so every write fails until the report;
    // the switch after it leaves time to disarm before the next write.
    while (ReportsFor(held).empty() && sim::NowMs() < 2000) {
        device->FailNth(sim::Fault::WriteFile, 1);
        plat::Sleep(1);
    }
    device->FailNth(sim::Fault::WriteFile, 0);
    ASSERT_EQ(Codes(ReportsFor(held)), (Codes_{OUTPUT_BLOCKED}));
    const uint64_t reportAt = ReportsFor(held)[0].micros;
    ASSERT_TRUE(RunUntil([&] { return !ReportsFor(behind).empty(); }, 2000));
    RunFor(300);
    EXPECT_EQ(Codes(ReportsFor(held)), (Codes_{OUTPUT_BLOCKED}));
    EXPECT_EQ(Codes(ReportsFor(behind)), (Codes_{OUTPUT_COMPLETE}));
    EXPECT_EQ(device->OutputText(), "behind");

    std::vector<sim::CommStateCall> states;
    for (const sim::CommStateCall& call : device->CommStateHistory()) {
        if (call.micros >= reportAt) states.push_back(call);
    }
    const uint32_t flow = plat::DCB_fOutxCtsFlow | plat::DCB_fOutxDsrFlow;
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].dcb.flags & flow, 0u);
    EXPECT_EQ(states[1].dcb.flags & flow, c.behindFlow);
    EXPECT_EQ(states[1].micros - states[0].micros, 100 * MS);
    EXPECT_GT(device->Output()[0].micros, states[1].micros);
    EXPECT_EQ(PortMode(), static_cast<int32_t>(c.behindMode));
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Transmit, BlockedSwitch,
    ::testing::Values(BlockedSwitchCase{HANDSHAKE_CTS, HANDSHAKE_DSR, plat::DCB_fOutxDsrFlow},
                      BlockedSwitchCase{HANDSHAKE_DSR, HANDSHAKE_CTS, plat::DCB_fOutxCtsFlow}));

// A chunk that came back without progress while both lines are on again
// costs the kick's 50 ms pause and nothing else.
TEST_F(Transmit, AStallWithBothLinesOnOnlyPauses) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_CTS);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    device->SetCts(false);
    ASSERT_EQ(driver->Write("0123456789", 10, 1, 0, id), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return !device->Writes().empty(); }, 500));
    const uint64_t firstWrite = device->Writes()[0].micros;
    plat::Sleep(static_cast<uint32_t>((firstWrite + 120 * MS - sim::NowMicros()) / 1000));
    device->ClearHistory();
    device->SetCts(true);  // during the kick's pause, with no write outstanding
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 1; }, 1000));
    const auto writes = device->Writes();
    ASSERT_EQ(writes.size(), 1u);
    // The chunk ended 100 ms after it was issued; the kick's pause is 50 ms,
    // after the receiver's read in progress has ended.
    EXPECT_GE(writes[0].micros - firstWrite, 150 * MS);
    EXPECT_LT(writes[0].micros - firstWrite, 200 * MS);
    EXPECT_TRUE(device->CommStateHistory().empty());
    EXPECT_TRUE(device->LineHistory().empty());
    EXPECT_EQ(Codes(ReportsFor(id)), (Codes_{OUTPUT_COMPLETE}));
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

struct KickCase {
    uint32_t mode;
    uint32_t flow;  // the mode's DCB flag
    // The port's driver raises DTR and RTS at every SetCommState whose
    // settings say ENABLE; the lines must show the same drops all the same.
    bool reappliesLineControl;
    int32_t lineControl;  // PROP_LINE_CONTROL before the write
};

class Kick : public Transmit, public ::testing::WithParamInterface<KickCase> {};

// Before the deadline a chunk without progress while the request's line is
// still off re-applies the settings: to none, 5 ms, back to the request's
// mode with the switch's 100 ms pause, each change with DTR and RTS dropped
// around it.
TEST_P(Kick, AKickReappliesTheSettingsWithTheLinesDropped) {
    const KickCase& c = GetParam();
    const uint32_t id = ConnectAndOpen(c.mode);
    sim::DeviceProfile profile = device->Profile();
    profile.reappliesLineControl = c.reappliesLineControl;
    device->SetProfile(profile);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    ASSERT_EQ(driver->SetProperty(PROP_LINE_CONTROL, c.lineControl, 0), PORT_SUCCESS);
    if (c.mode == HANDSHAKE_CTS) {
        device->SetCts(false);
    } else {
        device->SetDsr(false);
    }
    ASSERT_EQ(driver->Write("0123456789", 10, 1, 0, id), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return !device->Writes().empty(); }, 500));
    device->ClearHistory();
    ASSERT_TRUE(RunUntil([&] { return device->Writes().size() == 1; }, 500));
    const uint64_t nextWrite = device->Writes()[0].micros;
    const auto states = device->CommStateHistory();
    ASSERT_EQ(states.size(), 3u);
    const uint64_t k = states[0].micros;
    const uint32_t flow = plat::DCB_fOutxCtsFlow | plat::DCB_fOutxDsrFlow;
    EXPECT_EQ(states[0].dcb.flags & flow, 0u);
    EXPECT_EQ(states[1].micros - k, 5 * MS);
    EXPECT_EQ(states[1].dcb.flags & flow, 0u);
    EXPECT_EQ(states[2].micros - k, 105 * MS);
    EXPECT_EQ(states[2].dcb.flags & flow, c.flow);
    EXPECT_EQ(nextWrite - k, 110 * MS);
    std::vector<std::string> lines;
    for (const sim::LineChange& change : device->LineHistory()) {
        lines.push_back(std::string(change.what) + (change.on ? " on @" : " off @") +
                        std::to_string((change.micros - k) / MS));
    }
    // Lines the host holds down stay down through the whole kick.
    const std::vector<std::string> expected =
        c.lineControl ? std::vector<std::string>{"DTR off @0", "RTS off @0", "DTR on @0",
                                                 "RTS on @0", "DTR off @5", "RTS off @5",
                                                 "DTR on @105", "RTS on @105"}
                      : std::vector<std::string>{};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(PortMode(), static_cast<int32_t>(c.mode));
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Transmit, Kick,
                         ::testing::Values(KickCase{HANDSHAKE_CTS, plat::DCB_fOutxCtsFlow, false, 1},
                                           KickCase{HANDSHAKE_DSR, plat::DCB_fOutxDsrFlow, false, 1},
                                           KickCase{HANDSHAKE_CTS, plat::DCB_fOutxCtsFlow, true, 1},
                                           KickCase{HANDSHAKE_CTS, plat::DCB_fOutxCtsFlow, false, 0},
                                           KickCase{HANDSHAKE_DSR, plat::DCB_fOutxDsrFlow, true, 0}));

// A switch the host makes while a kick pauses stands: the kick, which would
// have switched back to the request's mode, does nothing, and the held
// request goes out in no flow control.
TEST_F(Transmit, AHostSwitchDuringAKickStands) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_CTS);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    device->SetCts(false);
    ASSERT_EQ(driver->Write("0123456789", 10, 1, 0, id), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return !device->Writes().empty(); }, 500));
    const uint64_t firstWrite = device->Writes()[0].micros;
    // The chunk ends 100 ms after it was issued; the kick then pauses 50 ms.
    plat::Sleep(static_cast<uint32_t>((firstWrite + 120 * MS - sim::NowMicros()) / MS));
    device->ClearHistory();
    EXPECT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_NONE, id), PORT_SUCCESS);
    RunFor(150);
    EXPECT_EQ(PortMode(), HANDSHAKE_NONE);
    const auto states = device->CommStateHistory();
    ASSERT_EQ(states.size(), 1u) << "only the host's switch";
    EXPECT_EQ(states[0].dcb.flags & plat::DCB_fOutxCtsFlow, 0u);
    EXPECT_EQ(device->OutputText(), "0123456789");
    EXPECT_EQ(Codes(ReportsFor(id)), (Codes_{OUTPUT_COMPLETE}));
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

// Once a request was reported blocked, neither its end nor its cancellation
// is reported.
TEST_F(Transmit, NothingIsReportedForARequestAfterItWasBlocked) {
    const uint32_t held = ConnectAndOpen(HANDSHAKE_CTS);
    const uint32_t plain = Open(Settings("COM3", HANDSHAKE_NONE));
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    device->SetCts(false);
    const std::string text(300, 'h');
    ASSERT_EQ(driver->Write(text.data(), 300, 1, 0, held), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("plain", 5, 2, 0, plain), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return !ReportsFor(held).empty(); }, 2000));
    EXPECT_EQ(Codes(ReportsFor(held)), (Codes_{OUTPUT_BLOCKED}));
    plat::Sleep(100);  // the rest is going out without flow control
    ASSERT_EQ(driver->Clear(CLEAR_CURRENT, 1, held), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return !ReportsFor(plain).empty(); }, 2000));
    RunFor(300);
    EXPECT_EQ(Codes(ReportsFor(held)), (Codes_{OUTPUT_BLOCKED}));
    EXPECT_EQ(Codes(ReportsFor(plain)), (Codes_{OUTPUT_COMPLETE}));
    const std::string out = device->OutputText();
    ASSERT_GT(out.size(), 5u);
    EXPECT_LT(out.size(), 305u);  // the cancel cut the held request short
    EXPECT_EQ(out.substr(out.size() - 5), "plain");
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

TEST_F(Transmit, CancellingReportsTheBytesThatWentOutAndSparesTheNext) {
    const uint32_t id = ConnectAndOpen();
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    const std::string text(200, 'c');
    ASSERT_EQ(driver->Write(text.data(), 200, 1, 0, id), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("next", 4, 2, 0, id), PORT_SUCCESS);
    plat::Sleep(50);
    ASSERT_EQ(driver->Clear(CLEAR_CURRENT, 1, id), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 2; }, 1000));
    RunFor(200);
    const auto reports = sink.Of(EventKind::Output);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].code, static_cast<uint32_t>(OUTPUT_CANCELLED));
    EXPECT_EQ(reports[0].userValue, 1);
    const std::string out = device->OutputText();
    ASSERT_GT(out.size(), 4u);
    EXPECT_EQ(reports[0].bytesSent, out.size() - 4);
    EXPECT_GT(reports[0].bytesSent, 40u);
    EXPECT_LT(reports[0].bytesSent, 200u);
    EXPECT_EQ(out.substr(out.size() - 4), "next");
    EXPECT_EQ(reports[1].code, static_cast<uint32_t>(OUTPUT_COMPLETE));
    EXPECT_EQ(reports[1].userValue, 2);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

// A cancel that finds nothing left to abort (the bytes are out, the reply is
// awaited) is spent with its request: the next one is not cut short by it.
TEST_F(Transmit, ACancelDuringTheReplyWaitSparesTheNext) {
    const uint32_t id = ConnectAndOpen();
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("ping", 4, 1, WRITE_WAIT_REPLY, id), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("next", 4, 2, 0, id), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return device->OutputText() == "ping"; }, 100));
    RunFor(100);
    ASSERT_EQ(driver->Clear(CLEAR_CURRENT, 1, id), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 2; }, 1000));
    EXPECT_EQ(Codes(ReportsFor(id)), (Codes_{OUTPUT_COMPLETE, OUTPUT_COMPLETE}));
    EXPECT_EQ(ReportsFor(id)[1].bytesSent, 4u);
    EXPECT_EQ(device->OutputText(), "pingnext");
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

// A release while a request is held and being kicked: the port goes to no
// flow control and stays there, the rest goes out, and nothing is reported.
TEST_F(Transmit, ReleaseDuringAStalledTransmission) {
    for (uint32_t releaseAfterMs : {150u, 300u, 700u}) {
        sim::Reset();
        sink.Clear();
        const uint32_t id = ConnectAndOpen(HANDSHAKE_CTS);
        ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
        device->SetCts(false);
        ASSERT_EQ(driver->Write("0123456789", 10, 1, 0, id), PORT_SUCCESS);
        ASSERT_TRUE(RunUntil([&] { return !device->Writes().empty(); }, 500));
        const uint64_t firstWrite = device->Writes()[0].micros;
        plat::Sleep(static_cast<uint32_t>((firstWrite + releaseAfterMs * MS - sim::NowMicros()) /
                                          1000));
        const size_t before = sink.Count(EventKind::Output);
        EXPECT_EQ(driver->Release(), PORT_SUCCESS) << releaseAfterMs;
        EXPECT_EQ(device->OutputText(), "0123456789") << releaseAfterMs;
        EXPECT_EQ(sink.Count(EventKind::Output), before) << releaseAfterMs;
        EXPECT_EQ(sim::LiveThreads(), 0);
        DeleteDriver();
    }
}

// The stop ends the wait for a reply at once, and the request is not reported.
TEST_F(Transmit, AStopEndsTheReplyWaitWithoutAReport) {
    const uint32_t id = ConnectAndOpen();
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    ASSERT_EQ(driver->Write("ping", 4, 1, WRITE_WAIT_REPLY, id), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return device->OutputText() == "ping"; }, 100));
    RunFor(100);  // the device never answers: the wait would last 500 ms
    const uint64_t start = sim::NowMicros();
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    EXPECT_LT(sim::NowMicros() - start, 100 * MS) << "the release waited for the reply";
    EXPECT_EQ(sink.Count(EventKind::Output), 0u);
}

// A cancel that reaches the transmission while the port is stopping still
// cuts it short, but is not reported.
TEST_F(Transmit, ACancelDuringAStopIsNotReported) {
    const uint32_t id = ConnectAndOpen();
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    const std::string text(400, 't');  // about 417 ms on the line
    ASSERT_EQ(driver->Write(text.data(), 400, 1, 0, id), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return device->Output().size() > 40; }, 1000));
    HostThread release([&] { EXPECT_EQ(driver->Release(), PORT_SUCCESS); }, "release");
    ASSERT_TRUE(RunUntil([&] { return tarnwick::IsSignalled(ChannelOf(driver).stopEvent); }, 100));
    EXPECT_EQ(driver->Clear(CLEAR_CURRENT, 1, id), PORT_SUCCESS);
    release.Join();
    EXPECT_LT(device->Output().size(), 400u);
    EXPECT_EQ(sink.Count(EventKind::Output), 0u);
}

// A host thread that asks for CTS flow control while another releases the
// port, after the release has put the port in no flow control: were the
// switch carried out, a CTS drop would hold the stopping transmission, which
// gives up only in no flow control, and the release would never return.
TEST_F(Transmit, AModeAskedForDuringAReleaseCannotHoldItUp) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_CTS);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    const std::string text(400, 't');
    ASSERT_EQ(driver->Write(text.data(), 400, 1, 0, id), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return device->Output().size() > 40; }, 1000));
    ASSERT_EQ(PortMode(), HANDSHAKE_CTS);

    HostThread release([&] { EXPECT_EQ(driver->Release(), PORT_SUCCESS); }, "release");
    ASSERT_TRUE(RunUntil([&] { return PortMode() == HANDSHAKE_NONE; }, 1000));
    EXPECT_EQ(driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_CTS, 0), PORT_E_ILLEGAL);
    device->SetCts(false);
    const bool returned = RunUntil([&] { return release.Done(); }, 20000);
    EXPECT_TRUE(returned) << "the release still waits with the port in mode " << PortMode();
    if (!returned) device->SetCts(true);
    release.Join();
    EXPECT_EQ(device->OutputText(), text);
    EXPECT_EQ(sink.Count(EventKind::Output), 0u);
}

// A stop that comes during the settle of the switch the selection makes for
// a request: the request is not taken, so it does not go out after Release
// without a report; it stays queued, and Release's clear reports it
// cancelled. The stop is set directly, as Release sets it once past its first
// look at the state, which it can be while the port thread starts a selection.
TEST_F(Transmit, AStopDuringTheSelectionsSwitchTakesNothing) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_CTS);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    ASSERT_EQ(PortMode(), HANDSHAKE_NONE);
    device->ClearHistory();
    ASSERT_EQ(driver->Write("abc", 3, 1, 0, id), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return !device->LineHistory().empty(); }, 100));
    RunFor(50);  // into the 100 ms settle
    ChannelOf(driver).RequestStop();
    RunFor(200);
    EXPECT_EQ(device->OutputText(), "");
    EXPECT_TRUE(ReportsFor(id).empty());
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    EXPECT_EQ(Codes(ReportsFor(id)), (Codes_{OUTPUT_CANCELLED}));
    EXPECT_EQ(device->OutputText(), "");
}

class TinyTimeOut : public Transmit, public ::testing::WithParamInterface<uint32_t> {};

// Below 5 ms a fifth of the port time-out is 0 ms; each write to the port
// still ends after 1 ms, so a write held by flow control is checked, kicked
// and reported like any other, and goes once the line is back.
TEST_P(TinyTimeOut, AHeldWriteIsReported) {
    const uint32_t timeoutMs = GetParam();
    // Fast enough for a character to go within one 1 ms write.
    const uint32_t id = ConnectAndOpen(HANDSHAKE_CTS, 38400, timeoutMs);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    EXPECT_EQ(device->Timeouts().WriteTotalTimeoutConstant, 1u);
    device->SetCts(false);
    ASSERT_EQ(driver->Write("0123456789", 10, 1, 0, id), PORT_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return !device->Writes().empty(); }, 500));
    const uint64_t firstWrite = device->Writes()[0].micros;
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 1; }, 1000));
    const Event timedOut = sink.Of(EventKind::Output)[0];
    EXPECT_EQ(timedOut.code, static_cast<uint32_t>(OUTPUT_TIMEOUT));
    EXPECT_EQ(timedOut.bytesSent, 0u);
    // One kick (its pause, the read it waits for, the switches) at most.
    EXPECT_LT(timedOut.micros - firstWrite, 300 * MS);
    device->SetCts(true);
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 2; }, 2000));
    EXPECT_EQ(Codes(ReportsFor(id)), (Codes_{OUTPUT_TIMEOUT, OUTPUT_COMPLETE}));
    EXPECT_EQ(ReportsFor(id).back().bytesSent, 10u);
    EXPECT_EQ(device->OutputText(), "0123456789");
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Transmit, TinyTimeOut, ::testing::Values(1u, 4u));

struct Framing {
    uint32_t baud;
    uint8_t byteSize, parity, stopBits;
};

class ShortTimeOut : public Transmit, public ::testing::WithParamInterface<Framing> {};

// A port time-out of a few milliseconds at a slow rate: a fifth of it is
// shorter than a character, yet each write to the port lets at least one go,
// so a write goes out whole, with no stall, and is reported complete.
TEST_P(ShortTimeOut, EveryWriteGoesOutAndIsReported) {
    const Framing& f = GetParam();
    device = sim::CreateDevice("COM3");
    for (uint32_t timeoutMs = 1; timeoutMs <= 10; ++timeoutMs) {
        SCOPED_TRACE(std::to_string(timeoutMs) + " ms");
        DeleteDriver();
        Connect();
        PortSettings settings = Settings("COM3", HANDSHAKE_NONE, f.baud, timeoutMs);
        settings.byteSize = f.byteSize;
        settings.parity = f.parity;
        settings.stopBits = f.stopBits;
        const uint32_t id = Open(settings);
        ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
        device->ClearHistory();
        sink.Clear();
        const double charMs = sim::CharMicros(device->CommState()) / 1000;
        const uint64_t start = sim::NowMicros();
        ASSERT_EQ(driver->Write("abc", 3, 1, 0, id), PORT_SUCCESS);
        ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 1; }, 1000));
        const Event done = sink.Of(EventKind::Output)[0];
        EXPECT_EQ(done.code, static_cast<uint32_t>(OUTPUT_COMPLETE));
        EXPECT_EQ(done.bytesSent, 3u);
        EXPECT_EQ(device->OutputText(), "abc");
        // At worst one character per write, each cut short by its time-out.
        EXPECT_LE(double(done.micros - start) / MS, 3 * (charMs + 1) + 2);
        EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transmit, ShortTimeOut,
    ::testing::Values(Framing{300, 8, 0, 0}, Framing{1200, 8, 0, 0}, Framing{2400, 8, 0, 0},
                      Framing{4800, 8, 0, 0}, Framing{9600, 8, 0, 0}, Framing{19200, 8, 0, 0},
                      Framing{38400, 8, 0, 0}, Framing{57600, 8, 0, 0}, Framing{115200, 8, 0, 0},
                      // Twelve bits a character, and seven and a half (25 ms exactly).
                      Framing{9600, 8, 2, 2}, Framing{2400, 8, 1, 2}, Framing{300, 5, 0, 1}),
    [](const ::testing::TestParamInfo<Framing>& param) {
        const Framing& f = param.param;
        return std::to_string(f.baud) + "_" + std::to_string(f.byteSize) + "NOEMS"[f.parity] +
               std::to_string(f.stopBits);
    });

enum class Stuck { HeldWriteAndTheSwitchFails, WritesFailAtOnce };

struct GiveUpCase {
    const char* what;
    Stuck how;
    uint32_t timeoutMs;
    // How late the give-up may come, as it is judged after each write or
    // retry: a write held for long sees the stop at once; 1 ms writes of a
    // CTS request come after 20 ms pauses; a retry after a failed write
    // sees the stop only at its next check, 10 ms and the wait for the
    // receiver's read later.
    uint32_t slackMs;
};

class GiveUp : public Transmit, public ::testing::WithParamInterface<GiveUpCase> {};

// A transmission that makes no progress while the port stops is given up
// once it has made none for the port time-out plus 5 s, or for 5 s since the
// later of the stop and its last progress, whichever comes first; so the
// release returns within about 5 s, however large the port time-out. Either
// the write is held by CTS and the release's switch to no flow control
// fails (the mode is unknown then), or every write fails at once.
TEST_P(GiveUp, AStoppingTransmissionWithoutProgress) {
    const GiveUpCase& c = GetParam();
    // Fast enough for characters to go within a 1 ms write.
    const uint32_t id = ConnectAndOpen(
        c.how == Stuck::HeldWriteAndTheSwitchFails ? HANDSHAKE_CTS : HANDSHAKE_NONE, 38400,
        c.timeoutMs);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    std::atomic<bool> failing{true};
    std::unique_ptr<HostThread> faults;
    uint64_t lastProgress = 0;
    size_t sent = 0;
    if (c.how == Stuck::HeldWriteAndTheSwitchFails) {
        const std::string text(400, 't');
        ASSERT_EQ(driver->Write(text.data(), 400, 1, 0, id), PORT_SUCCESS);
        // CTS goes off in a pause between two writes: nothing of the next
        // goes out.
        ASSERT_TRUE(RunUntil([&] { return device->Output().size() >= 80; }, 1000));
        device->SetCts(false);
        sent = device->Output().size();
        lastProgress = device->Output().back().micros;
        RunFor(200);
        device->FailNth(sim::Fault::SetCommState, 1);
    } else {
        // Armed before the write, so that its first attempt cannot go.
        device->FailNth(sim::Fault::WriteFile, 1);
        faults = std::make_unique<HostThread>([&] {
            while (failing) {
                device->FailNth(sim::Fault::WriteFile, 1);
                plat::Sleep(1);
            }
        });
        lastProgress = sim::NowMicros();
        ASSERT_EQ(driver->Write("x", 1, 1, 0, id), PORT_SUCCESS);
        RunFor(1000);
    }
    const size_t reportsBefore = sink.Count(EventKind::Output);
    const uint64_t stop = sim::NowMicros();
    std::atomic<uint64_t> returnedAt{0};
    HostThread release([&] {
        EXPECT_EQ(driver->Release(), PORT_SUCCESS);
        returnedAt = sim::NowMicros();
    }, "release");
    const bool returned = RunUntil([&] { return release.Done(); }, 20000);
    EXPECT_TRUE(returned) << c.what << ": the release still waits";
    failing = false;
    device->SetCts(true);
    release.Join();
    faults.reset();
    if (returned) {
        const uint64_t giveUp = std::min(lastProgress + uint64_t{c.timeoutMs} * MS + 5000 * MS,
                                         std::max(stop, lastProgress) + 5000 * MS);
        EXPECT_GE(returnedAt, giveUp) << c.what;
        EXPECT_LE(returnedAt, giveUp + c.slackMs * MS) << c.what;
        EXPECT_EQ(device->Output().size(), sent) << c.what;
    }
    EXPECT_EQ(sink.Count(EventKind::Output), reportsBefore) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Transmit, GiveUp,
    ::testing::Values(
        GiveUpCase{"held, 4 ms", Stuck::HeldWriteAndTheSwitchFails, 4, 25},
        // Each write may take just under 5 s: the one under way at the stop
        // is waited for only until the give-up.
        GiveUpCase{"held, 24000 ms", Stuck::HeldWriteAndTheSwitchFails, 24000, 2},
        GiveUpCase{"held, 30000 ms", Stuck::HeldWriteAndTheSwitchFails, 30000, 2},
        GiveUpCase{"held, 2^32 - 1 ms", Stuck::HeldWriteAndTheSwitchFails, 0xFFFFFFFFu, 2},
        GiveUpCase{"held, 2^32 - 5000 ms", Stuck::HeldWriteAndTheSwitchFails, 0xFFFFEC78u, 2},
        GiveUpCase{"failing, 2^32 - 1 ms", Stuck::WritesFailAtOnce, 0xFFFFFFFFu, 120},
        GiveUpCase{"failing, 2^32 - 5000 ms", Stuck::WritesFailAtOnce, 0xFFFFEC78u, 120}));

// The give-up moment can pass before Release has switched the port to no
// flow control, when a host's report holds Release up. The transmission then
// waits for the held write again: it must not spin on writes and aborts. A
// real-time watchdog ends the run, as a spin freezes the virtual clock.
TEST_F(Transmit, AGiveUpMomentBeforeReleasesSwitchDoesNotSpin) {
    const uint32_t dsr = ConnectAndOpen(HANDSHAKE_DSR, 9600, 30000);
    const uint32_t plain = Open(Settings("COM3", HANDSHAKE_NONE, 9600, 30000));
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    const std::string text(3000, 'x');
    ASSERT_EQ(driver->Write(text.data(), 3000, 1, 0, dsr), PORT_SUCCESS);
    RunFor(400);
    device->SetDsr(false);
    RunFor(200);
    ASSERT_EQ(driver->Write("b", 1, 2, 0, plain), PORT_SUCCESS);
    // Release reports the queued write cancelled before its switch.
    sink.hook = [&](const Event& e) {
        if (e.kind == EventKind::Output && e.userValue == 2) plat::Sleep(15000);
    };
    const uint64_t writesBefore = sim::Calls(sim::Fault::WriteFile);
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (sim::Calls(sim::Fault::WriteFile) - writesBefore > 100000) {
                std::fprintf(stderr, "the port thread spins on writes at %llu ms\n",
                             static_cast<unsigned long long>(sim::NowMicros() / MS));
                std::_Exit(1);
            }
        }
    });
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    done = true;
    watchdog.join();
    sink.hook = nullptr;
    // The write under way, one after the give-up moment and the one that
    // goes once the port is in no flow control.
    EXPECT_LE(sim::Calls(sim::Fault::WriteFile) - writesBefore, 5u);
}

// A port time-out of 30 s gives each write 6 s, longer than a stop waits
// for the write in progress. The held write is then aborted, what went out
// of it is counted, so that no byte goes twice once the line lets the rest
// go, and the request is not freed while the port could still read it.
TEST_F(Transmit, AStopWaitThatTimesOutAbortsAndCollectsTheHeldWrite) {
    const uint32_t id = ConnectAndOpen(HANDSHAKE_CTS, 9600, 30000);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    std::string text;
    for (int i = 0; i < 400; ++i) text += static_cast<char>('a' + i % 26);
    ASSERT_EQ(driver->Write(text.data(), 400, 1, 0, id), PORT_SUCCESS);
    // CTS goes off in the middle of the third chunk, and the release's switch
    // to no flow control does not reach the port: the chunk stays held.
    ASSERT_TRUE(RunUntil([&] { return device->Output().size() == 90; }, 1000));
    device->SetCts(false);
    device->FailNth(sim::Fault::SetCommState, 1);
    const uint64_t stop = sim::NowMicros();
    HostThread release([&] { EXPECT_EQ(driver->Release(), PORT_SUCCESS); }, "release");
    plat::Sleep(static_cast<uint32_t>((stop + 5500 * MS - sim::NowMicros()) / MS));
    device->SetCts(true);
    release.Join();
    const std::string out = device->OutputText();
    EXPECT_EQ(out, text.substr(0, out.size()));
    EXPECT_EQ(sink.Count(EventKind::Output), 0u);
}

// Writes that fail at once are retried for up to the port time-out; a
// request whose every write was refused for that long ends cancelled, also
// during a stop, where it ends without a report and so lets Release return.
TEST_F(Transmit, WritesThatFailAtOnce) {
    struct Case {
        const char* what;
        uint32_t failForMs;
        bool release;        // at 300 ms, while the writes fail
        uint32_t resultAt;   // ms after the write: its report, or Release's return
        const char* output;
        Codes_ codes;
    };
    const Case cases[] = {
        {"refused for less than the time-out", 400, false, 400, "x", {OUTPUT_COMPLETE}},
        {"refused for the time-out", 2000, false, 500, "", {OUTPUT_CANCELLED}},
        {"refused while released", 2000, true, 500, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Reset();
        sink.Clear();
        const uint32_t id = ConnectAndOpen();
        ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
        const uint64_t start = sim::NowMicros();
        // Armed before the write, so that its first attempt cannot slip in
        // ahead of the re-arming thread's first step.
        device->FailNth(sim::Fault::WriteFile, 1);
        HostThread faults([&] {
            while (sim::NowMicros() - start < c.failForMs * MS) {
                device->FailNth(sim::Fault::WriteFile, 1);
                plat::Sleep(1);
            }
            device->FailNth(sim::Fault::WriteFile, 0);
        });
        ASSERT_EQ(driver->Write("x", 1, 1, 0, id), PORT_SUCCESS);
        uint64_t resultAt = 0;
        if (c.release) {
            plat::Sleep(300);
            EXPECT_EQ(driver->Release(), PORT_SUCCESS);
            resultAt = sim::NowMicros();
        } else {
            ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 1; }, 1000));
            resultAt = sink.Of(EventKind::Output)[0].micros;
        }
        faults.Join();
        // Retried every 10 ms, and each check waits for the receiver's read
        // under way (at most 50 ms) before its kick; the last refusal may
        // come up to 1 ms late (the faults' own pace), and a byte that goes
        // takes another 1.04 ms on the wire before its report.
        EXPECT_GE(resultAt - start, c.resultAt * MS);
        EXPECT_LE(resultAt - start, (c.resultAt + 63) * MS);
        RunFor(100);
        EXPECT_EQ(device->OutputText(), c.output);
        EXPECT_EQ(Codes(ReportsFor(id)), c.codes);
        if (!c.release) {
            EXPECT_EQ(driver->Release(), PORT_SUCCESS);
        }
        DeleteDriver();
    }
}

}  // namespace
}  // namespace tarnwick_test
