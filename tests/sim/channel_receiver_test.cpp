// The receiver and the line monitor: what reaches the host from the input
// side of the port, and when.
//
// A claim at time 0 has this fixed timeline on a quiet line: the drain's
// empty read ends at 60 ms, the receiver's first read is issued then and its
// 10 ms window ends at 70 ms, when the monitor makes its first reading; the
// monitor polls at 170 ms, 270 ms and so on.
#include <cmath>

#include "tests/sim/channel_fixture.h"

namespace tarnwick_test {
namespace {

constexpr uint64_t MS = 1000;
constexpr uint64_t FIRST_POLL = 170 * MS;

class Receiver : public SimTest {
protected:
    uint64_t ArrivalMicros(uint64_t startMicros, uint32_t byteNumber) {
        const double charUs = sim::CharMicros(device->CommState());
        return static_cast<uint64_t>(std::ceil(startMicros + byteNumber * charUs - 1e-6));
    }
};

struct FirstReadCase {
    const char* what;
    uint32_t startMs;  // when the first byte starts arriving
    uint32_t bytes;
    bool delivered;
};

class FirstRead : public Receiver, public ::testing::WithParamInterface<FirstReadCase> {};

// The first read completes within its 10 ms window only with what the line
// held at the open: such a read is dropped whole. One that completes later
// is delivered whole, including the bytes that came inside the window.
TEST_P(FirstRead, DropsOnlyAReadThatEndsInsideTheWindow) {
    const FirstReadCase& c = GetParam();
    ConnectAndOpen();
    device->Send(std::string(c.bytes, 'f'), c.startMs);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    device->Send("after", 100);
    RunFor(400);
    const std::string expected = (c.delivered ? std::string(c.bytes, 'f') : "") + "after";
    EXPECT_EQ(sink.ReceivedText(), expected) << c.what;
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, FirstRead,
    ::testing::Values(FirstReadCase{"ends at 67 ms", 61, 2, false},
                      FirstReadCase{"starts at 62 ms, ends at 97 ms", 61, 30, true},
                      FirstReadCase{"a single byte after the window", 100, 1, true}));

TEST_F(Receiver, ABurstComesInReadsOfAtMost1024BytesThenOneIdleSignal) {
    // Fast enough for 1024 bytes to arrive within a read's 50 ms.
    ConnectAndOpen(HANDSHAKE_NONE, 921600);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    plat::Handle rxIdle = ChannelOf(driver).rxIdleEvent;
    std::string burst;
    for (int i = 0; i < 2500; ++i) burst += static_cast<char>('a' + i % 26);
    // Quiet-line reads are issued at 120 and 180 ms; the burst starts just
    // after the second, so every read of it starts empty.
    const uint64_t start = 181 * MS;
    device->Send(burst, static_cast<uint32_t>(181 - sim::NowMs()));
    ASSERT_TRUE(RunUntil([&] { return sink.ReceivedText().size() == burst.size(); }, 5000));
    const auto data = sink.Of(EventKind::Data);
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0].data.size(), 1024u);
    EXPECT_EQ(data[1].data.size(), 1024u);
    EXPECT_EQ(data[2].data.size(), 452u);
    EXPECT_EQ(sink.ReceivedText(), burst);
    // A full read goes up as its last byte arrives; the rest once the line
    // has been quiet for the 1 ms interval.
    EXPECT_EQ(data[0].micros, ArrivalMicros(start, 1024));
    EXPECT_EQ(data[1].micros, ArrivalMicros(start, 2048));
    EXPECT_EQ(data[2].micros, ArrivalMicros(start, 2500) + 1 * MS);
    EXPECT_FALSE(tarnwick::IsSignalled(rxIdle));
    // The next read ends empty by its 50 ms total time-out.
    ASSERT_TRUE(RunUntil([&] { return tarnwick::IsSignalled(rxIdle); }, 200));
    EXPECT_LE(sim::NowMicros() - (data[2].micros + 50 * MS), 1 * MS);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

// A read that cannot be issued leaves the last read's result in place; it
// must be taken as a failed read, not delivered again.
TEST_F(Receiver, AReadThatCannotBeIssuedDeliversNothingTwice) {
    ConnectAndOpen();
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    plat::Handle rxIdle = ChannelOf(driver).rxIdleEvent;
    bool armed = false;
    sink.hook = [&](const Event& e) {
        if (e.kind != EventKind::Data || armed) return;
        armed = true;
        device->FailNth(sim::Fault::ReadFile, 1);  // the read issued after this delivery
    };
    device->Send("once", 30);
    ASSERT_TRUE(RunUntil([&] { return armed; }, 1000));
    // The failed read counts as an empty one: the input has gone quiet.
    ASSERT_TRUE(RunUntil([&] { return tarnwick::IsSignalled(rxIdle); }, 100));
    sink.hook = nullptr;
    device->Send("later", 100);
    RunFor(400);
    const auto data = sink.Of(EventKind::Data);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].data, "once");
    EXPECT_EQ(data[1].data, "later");
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

struct ErrorCase {
    const char* what;
    uint32_t ceFlags;
    std::vector<uint32_t> codes;
};

class CommErrors : public Receiver, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(CommErrors, OnePollReportsInItsOrder) {
    const ErrorCase& c = GetParam();
    ConnectAndOpen();
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    device->InjectErrors(c.ceFlags);
    RunFor(250);
    const auto errors = sink.Of(EventKind::CommError);
    ASSERT_EQ(errors.size(), c.codes.size()) << c.what;
    for (size_t i = 0; i < errors.size(); ++i) {
        EXPECT_EQ(errors[i].code, c.codes[i]) << c.what << " #" << i;
        EXPECT_EQ(errors[i].micros, FIRST_POLL) << c.what;
    }
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Monitor, CommErrors,
    ::testing::Values(
        ErrorCase{"overrun and parity", plat::CE_OVERRUN | plat::CE_RXPARITY,
                  {COMM_ERROR_OVERRUN, COMM_ERROR_PARITY}},
        ErrorCase{"break and I/O error", plat::CE_BREAK | plat::CE_IOE, {COMM_ERROR_LINE}},
        ErrorCase{"mode error alone", plat::CE_MODE, {COMM_ERROR_LINE}},
        ErrorCase{"everything",
                  plat::CE_RXOVER | plat::CE_OVERRUN | plat::CE_RXPARITY | plat::CE_FRAME |
                      plat::CE_BREAK | plat::CE_IOE | plat::CE_MODE | 0x700u,
                  {COMM_ERROR_OVERRUN, COMM_ERROR_RXOVERFLOW, COMM_ERROR_FRAMING,
                   COMM_ERROR_PARITY, COMM_ERROR_LINE}},
        // Output buffer full, printer time-out, device not selected, out of paper.
        ErrorCase{"flags that are not line errors", 0x100u | 0x200u | 0x40u | 0x20u, {}}));

TEST_F(Receiver, PollsEvery100MsAndAFailedPollLosesNothing) {
    ConnectAndOpen();
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    device->InjectErrors(plat::CE_FRAME);
    ASSERT_TRUE(RunUntil([&] { return sink.Count(EventKind::CommError) == 1; }));
    device->InjectErrors(plat::CE_FRAME);
    // The next poll cannot read the errors, which is an I/O error of its
    // own; they are still there for the one after.
    device->FailNth(sim::Fault::ClearCommError, 1);
    RunFor(300);
    const auto errors = sink.Of(EventKind::CommError);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].micros, FIRST_POLL);
    EXPECT_EQ(errors[1].code, uint32_t{COMM_ERROR_LINE});
    EXPECT_EQ(errors[1].micros, FIRST_POLL + 100 * MS);
    EXPECT_EQ(errors[2].code, uint32_t{COMM_ERROR_FRAMING});
    EXPECT_EQ(errors[2].micros, FIRST_POLL + 200 * MS);
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

struct LineStep {
    uint32_t atMs;
    bool cts;  // else DSR
    bool on;
};

struct ReportAt {
    uint32_t atMs;
    uint32_t status;
};

struct LineCase {
    const char* what;
    uint32_t handleMode;
    std::vector<LineStep> steps;
    std::vector<ReportAt> reports;
    int32_t finalLineStatus;
    // A GetCommModemStatus call (counted from the claim's end) that fails.
    uint64_t failModemCall = 0;
};

class LineMonitor : public Receiver, public ::testing::WithParamInterface<LineCase> {};

// A line that went off is accepted only after it stayed off for 50 ms from
// the poll that saw it; one that came back on at the next poll.
TEST_P(LineMonitor, PublishesConfirmedChanges) {
    const LineCase& c = GetParam();
    const uint32_t id = ConnectAndOpen(c.handleMode);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    if (c.failModemCall) device->FailNth(sim::Fault::GetCommModemStatus, c.failModemCall);
    for (const LineStep& step : c.steps) {
        plat::Sleep(static_cast<uint32_t>(step.atMs - sim::NowMs()));
        if (step.cts) {
            device->SetCts(step.on);
        } else {
            device->SetDsr(step.on);
        }
    }
    RunFor(static_cast<uint32_t>(600 - sim::NowMs()));
    const auto reports = sink.Of(EventKind::LineStatus);
    ASSERT_EQ(reports.size(), c.reports.size()) << c.what;
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].micros, c.reports[i].atMs * MS) << c.what << " #" << i;
        EXPECT_EQ(reports[i].code, c.reports[i].status) << c.what << " #" << i;
        EXPECT_EQ(reports[i].handleId, id);
    }
    EXPECT_EQ(ChannelOf(driver).GetLineStatus(), c.finalLineStatus) << c.what;
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Monitor, LineMonitor,
    ::testing::Values(
        LineCase{"CTS off, then on again",
                 HANDSHAKE_CTS,
                 {{150, true, false}, {300, true, true}},
                 // The pass that confirmed the drop ended at 220 ms; the next is 100 ms on.
                 {{220, STATUS_NOT_READY}, {320, STATUS_READY}},
                 0},
        LineCase{"CTS off for less than the window",
                 HANDSHAKE_CTS,
                 {{150, true, false}, {210, true, true}},
                 {},
                 0},
        LineCase{"DSR off stays; CTS is not watched by a DSR handle",
                 HANDSHAKE_DSR,
                 {{150, false, false}, {160, true, false}},
                 {{220, STATUS_NOT_READY}},
                 LINE_CTS_OFF | LINE_DSR_OFF},
        // The lines cannot be read once: the confirmation's next reading
        // shows them on, so nothing changes.
        LineCase{"one unreadable modem status",
                 HANDSHAKE_CTS,
                 {},
                 {},
                 0,
                 1}));

}  // namespace
}  // namespace tarnwick_test
