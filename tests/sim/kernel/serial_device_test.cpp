// The simulated serial device and the plat:: serial calls: exclusive open,
// line timing, flow-control holding, the COMMTIMEOUTS rules of reads and
// writes, overlapped results, purging, line errors, modem lines and
// per-call failures, all on exact kernel time.
#include "tests/sim/kernel/serial_fixture.h"

namespace kernel_test {
namespace {

// Byte k (from 1) of output that starts at start on an idle line.
std::vector<uint64_t> BackToBack(uint64_t start, double charMicros, size_t count, size_t first = 1) {
    // Times are the ends of bytes, not their starts. Each is computed from start and rounded once,
    // so rounding does not add up along the run: at 9600 baud 8N1 from 0 the first three are 1042,
    // 2084 and 3125.
    std::vector<uint64_t> times;
    for (size_t k = first; k < first + count; ++k) times.push_back(Ceil(start + (k - first + 1) * charMicros));
    return times;
}

TEST(SerialOpen, PortIsOpenedExclusivelyAndAMissingOneIsNotFound) {
    sim::Reset();
    sim::Device* device = sim::CreateDevice("COM3");
    Handle first = OpenPort("COM3");
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(device->IsOpen());
    struct Case {
        const char* what;
        const char* path;
        uint32_t error;
    };
    const Case cases[] = {
        {"second open", "\\\\.\\COM3", plat::ERROR_ACCESS_DENIED},
        {"no device", "\\\\.\\COM9", plat::ERROR_FILE_NOT_FOUND},
        {"no device prefix", "COM3", plat::ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plat::CreateFile(c.path, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, plat::OPEN_EXISTING,
                                   plat::FILE_FLAG_OVERLAPPED),
                  nullptr)
            << c.what;
        EXPECT_EQ(plat::GetLastError(), c.error) << c.what;
    }
    plat::CloseHandle(first);
    EXPECT_FALSE(device->IsOpen());
    Handle again = OpenPort("COM3");
    EXPECT_NE(again, nullptr) << "closing did not free the port";
    // OpenCount counts successful opens: the two that returned a handle, not the refused attempt
    // on COM3 in between.
    EXPECT_EQ(device->OpenCount(), 2u);
    plat::CloseHandle(again);
    EXPECT_EQ(sim::LiveHandles(), 0);
}

// bits is the whole character on the line: one start bit, the data bits, the parity bit if there
// is one, and the stop bits. 7E2 gives 1 + 7 + 1 + 2 = 11, and five data bits with one and a half
// stop bits give 1 + 5 + 1.5 = 7.5.
struct LineCase {
    const char* what;
    uint32_t baud;
    uint8_t byteSize, parity, stopBits;
    double bits;
    size_t bytes;
};

class LineTiming : public Serial, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineTiming, EachByteEndsAtItsExactCharacterTime) {
    const LineCase& c = GetParam();
    SetLine(c.baud, 0, c.byteSize, c.parity, c.stopBits);
    // The settings are read back from the port, so the character time is worked out from what the
    // device took over and then compared with the case's own bit count.
    plat::DCB dcb{};
    plat::GetCommState(port, &dcb);
    const double charMicros = sim::CharMicros(dcb);
    EXPECT_NEAR(charMicros, c.bits * 1e6 / c.baud, 1e-9);

    plat::Sleep(7);  // an idle line starts the first byte at the call
    const uint64_t start = sim::NowMicros();
    // False means the write is still pending when the call returns; its result comes through
    // writeOv.
    EXPECT_FALSE(StartWrite(std::string(c.bytes, 'U')));
    const Outcome done = Finish(&writeOv);
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(done.count, c.bytes);
    EXPECT_EQ(OutputTimes(), BackToBack(start, charMicros, c.bytes));
    // The total is rounded once, not per byte: 100 bytes of 1041.67 us end 104167 us after start,
    // where 100 rounded characters would give 104200.
    EXPECT_EQ(done.at, start + Ceil(c.bytes * charMicros)) << "completion is at the last byte's end";
    ASSERT_EQ(device->Writes().size(), 1u);
    EXPECT_EQ(device->Writes()[0].micros, start);
    EXPECT_EQ(device->Writes()[0].length, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, LineTiming,
    ::testing::Values(LineCase{"Baud9600_8N1_HundredBytesIn104167us", 9600, 8, plat::NOPARITY, plat::ONESTOPBIT, 10, 100},
                      LineCase{"Baud9600_7E2", 9600, 7, kEvenParity, plat::TWOSTOPBITS, 11, 30},
                      LineCase{"Baud19200_8N1", 19200, 8, plat::NOPARITY, plat::ONESTOPBIT, 10, 30},
                      LineCase{"Baud1200_5N1Half", 1200, 5, plat::NOPARITY, kOneAndAHalfStopBits, 7.5, 5}),
    CaseName<LineCase>);

TEST_F(Serial, HundredBytesAt9600TakeAbout104Milliseconds) {
    EXPECT_NEAR(sim::CharMicros(device->CommState()), 1041.67, 0.005);
    StartWrite(std::string(100, 'x'));
    EXPECT_TRUE(Finish(&writeOv).ok);
    // The fixture's clock starts at 0, so the absolute time is also the length of the write:
    // 104166.67 us, rounded up.
    EXPECT_EQ(sim::NowMicros(), 104167u);
}

// holdBit does two jobs: it is the COMSTAT flag expected while output is held, and a zero selects
// the checks for output that runs on undisturbed.
struct FlowCase {
    const char* what;
    uint32_t dcbFlags;
    bool toggleCts;  // else DSR
    uint32_t holdBit;  // 0: output is not held
};

class FlowControl : public Serial, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(FlowControl, OutputWaitsWhileTheNamedLineIsOffAndResumesWhenItIsBack) {
    const FlowCase& c = GetParam();
    SetLine(9600, c.dcbFlags);
    auto setLine = [&](bool on) { c.toggleCts ? device->SetCts(on) : device->SetDsr(on); };
    StartWrite("0123456789");
    // At 3000 us two bytes have ended, at 1042 and 2084, and the third is due at 3125. Turning the
    // line off here therefore catches a byte in the middle.
    plat::Sleep(3);
    setLine(false);  // byte 3 is on the line and still finishes
    // This brings the clock to 13000 us. Ten bytes without a hold would have ended at 10417, so by
    // now the held and the free case can be told apart for certain.
    plat::Sleep(10);
    uint32_t errors = 0;
    plat::COMSTAT status{};
    ASSERT_TRUE(plat::ClearCommError(port, &errors, &status));
    if (c.holdBit) {
        EXPECT_EQ(OutputTimes(), BackToBack(0, kChar9600, 3));
        EXPECT_EQ(status.flags, c.holdBit);
        // The third byte was finished in spite of the hold, so 10 - 3 = 7 remain queued.
        EXPECT_EQ(status.cbOutQue, 7u);
        EXPECT_EQ(plat::WaitForSingleObject(writeOv.hEvent, 0), plat::WAIT_TIMEOUT);
    } else {
        EXPECT_EQ(OutputTimes(), BackToBack(0, kChar9600, 10));
        EXPECT_EQ(status.flags, 0u);
    }
    setLine(true);
    const Outcome done = Finish(&writeOv);
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(done.count, 10u);
    EXPECT_EQ(device->OutputText(), "0123456789");
    if (c.holdBit) {
        // The expected times are two runs with a gap: three bytes counted from 0, then seven
        // counted afresh from 13000, when the line came back. The fourth byte ends at 14042 and
        // the last at 20292.
        std::vector<uint64_t> expected = BackToBack(0, kChar9600, 3);
        for (uint64_t t : BackToBack(13000, kChar9600, 7)) expected.push_back(t);
        EXPECT_EQ(OutputTimes(), expected);
        EXPECT_EQ(done.at, 13000 + Ceil(7 * kChar9600));
    }
}

// The third case toggles DSR while CTS flow control is on, and the fourth toggles CTS with no flow
// control. Both show that a line the DCB does not name has no effect on output.
INSTANTIATE_TEST_SUITE_P(
    Kernel, FlowControl,
    ::testing::Values(FlowCase{"CtsFlowHeldByCts", plat::DCB_fOutxCtsFlow, true, kCtsHold},
                      FlowCase{"DsrFlowHeldByDsr", plat::DCB_fOutxDsrFlow, false, kDsrHold},
                      FlowCase{"CtsFlowIgnoresDsr", plat::DCB_fOutxCtsFlow, false, 0},
                      FlowCase{"NoFlowIgnoresCts", 0, true, 0}),
    CaseName<FlowCase>);

// gapMs is the silence before this text. For a later entry it runs from the end of the previous
// bytes, not from the Send call.
struct Sent {
    const char* text;
    uint32_t gapMs;
};

// The first three numbers of timeouts are the read interval, the total per byte and the total
// constant, in milliseconds. endMicros is relative to the start of the read, so waitBeforeMs is
// not part of it.
struct ReadCase {
    const char* what;
    plat::COMMTIMEOUTS timeouts;
    std::vector<Sent> sends;  // made at time 0
    uint32_t waitBeforeMs;    // before the read starts
    uint32_t length;
    bool atOnce;              // ReadFile completes in the call
    uint32_t count;
    uint64_t endMicros;       // after the read started
};

class ReadTimeouts : public Serial, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTimeouts, ReadEndsByTheTimeOutRules) {
    const ReadCase& c = GetParam();
    ASSERT_TRUE(plat::SetCommTimeouts(port, &c.timeouts));
    std::string text;
    // Everything is sent before the optional wait. With a wait of 10 ms the three bytes of "abc",
    // done at 3125 us, are already buffered when the read starts; without it they arrive during
    // the read.
    for (const Sent& s : c.sends) {
        device->Send(s.text, s.gapMs);
        text += s.text;
    }
    if (c.waitBeforeMs) plat::Sleep(c.waitBeforeMs);
    const uint64_t start = sim::NowMicros();
    // True means ReadFile finished within the call. Finish is still used afterwards in both cases,
    // so the count and the end time are checked the same way.
    EXPECT_EQ(StartRead(c.length), c.atOnce);
    const Outcome done = Finish(&readOv);
    EXPECT_TRUE(done.ok) << "a time-out is a normal end";
    EXPECT_EQ(done.count, c.count);
    EXPECT_EQ(done.at - start, c.endMicros);
    EXPECT_EQ(ReadText(done.count), text.substr(0, c.count));
}

// Some of the sums: a multiplier of 2 for 5 bytes plus 10 gives a total of 20 ms, though nothing
// arrives. In 20 ms a steady stream delivers 19 bytes, since the 20th would end at 20833 us. "cd"
// sent 20 ms after "ab" has its first byte complete at 2083.33 + 20000 + 1041.67 = 23125. With
// both the interval and the multiplier at kMax the read ends at the first byte, 10000 + 1041.67,
// rounded up to 11042, or at the constant if none comes.
INSTANTIATE_TEST_SUITE_P(
    Kernel, ReadTimeouts,
    ::testing::Values(
        ReadCase{"QuietLineEndsEmptyAtTheTotal", {5, 0, 50}, {}, 0, 100, false, 0, 50000},
        ReadCase{"IntervalAfterTheLastByte", {5, 0, 50}, {{"abc", 0}}, 0, 100, false, 3, 3125 + 5000},
        ReadCase{"GapLongerThanTheIntervalEndsIt", {5, 0, 50}, {{"ab", 0}, {"cd", 20}}, 0, 100, false, 2,
                 2084 + 5000},
        ReadCase{"GapCountsFromTheEndOfTheBytesBefore", {0, 0, 0}, {{"ab", 0}, {"cd", 20}}, 0, 3, false, 3,
                 23125},
        ReadCase{"TotalCutsASteadyStream", {0, 0, 20}, {{"0123456789012345678901234567890123456789", 0}}, 0,
                 100, false, 19, 20000},
        ReadCase{"TotalMultiplierCountsPerByteAsked", {0, 2, 10}, {}, 0, 5, false, 0, 20000},
        ReadCase{"FullLengthEndsAtTheLastByte", {5, 0, 50}, {{"abc", 0}}, 0, 3, false, 3, 3125},
        ReadCase{"NoTimeOutsWaitForTheFullLength", {0, 0, 0}, {{"ab", 100}}, 0, 2, false, 2, 102084},
        ReadCase{"BufferedBytesStartTheIntervalTimer", {5, 0, 50}, {{"abc", 0}}, 10, 100, false, 3, 5000},
        ReadCase{"EnoughBufferedBytesEndItAtOnce", {5, 0, 50}, {{"abc", 0}}, 10, 2, true, 2, 0},
        ReadCase{"MaxIntervalAloneReturnsAtOnceEmpty", {kMax, 0, 0}, {{"abc", 10}}, 0, 100, true, 0, 0},
        ReadCase{"MaxIntervalAloneReturnsWhatIsBuffered", {kMax, 0, 0}, {{"abc", 0}}, 10, 100, true, 3, 0},
        ReadCase{"MaxIntervalAndMultiplierEndAtTheFirstByte", {kMax, kMax, 50}, {{"abc", 10}}, 0, 100, false,
                 1, 11042},
        ReadCase{"MaxIntervalAndMultiplierOnAQuietLine", {kMax, kMax, 50}, {}, 0, 100, false, 0, 50000},
        ReadCase{"MaxIntervalAndMultiplierTakeWhatIsBuffered", {kMax, kMax, 50}, {{"abc", 0}}, 10, 100, true,
                 3, 0}),
    CaseName<ReadCase>);

// multiplier and constant form the write's total time: multiplier times the bytes asked for, plus
// constant, in milliseconds. Both zero means no limit.
struct WriteCase {
    const char* what;
    uint32_t baud;
    uint32_t dcbFlags;
    bool ctsOn;
    uint32_t multiplier, constant;
    uint32_t count;
    uint64_t endMicros;
};

class WriteTimeouts : public Serial, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteTimeouts, WriteEndsWhenSentOrShortAtTheTotal) {
    const WriteCase& c = GetParam();
    SetLine(c.baud, c.dcbFlags);
    // The read time-outs come first and stay zero; the last two arguments are those of the write.
    SetTimeouts(0, 0, 0, c.multiplier, c.constant);
    device->SetCts(c.ctsOn);
    EXPECT_FALSE(StartWrite("0123456789"));
    const Outcome done = Finish(&writeOv);
    EXPECT_TRUE(done.ok) << "a time-out is a normal end";
    EXPECT_EQ(done.count, c.count);
    EXPECT_EQ(done.at, c.endMicros);
    // Ten bytes take 83334 us even at 1200 baud, so any byte left behind by a write that timed out
    // would have gone out within these 200 ms.
    plat::Sleep(200);
    EXPECT_EQ(device->OutputText(), std::string("0123456789").substr(0, c.count))
        << "bytes went out after the write had ended";
}

// At 1200 baud a byte takes 8333.33 us. Three are out at 25000 and the fourth would end at 33334,
// so a total of 30 ms ends the write with 3, and the byte cut on the line never reaches the
// output. The multiplier case gets the same 30 ms from 3 times 10 bytes.
INSTANTIATE_TEST_SUITE_P(
    Kernel, WriteTimeouts,
    ::testing::Values(WriteCase{"SentInFullBeforeTheTotal", 9600, 0, true, 0, 100, 10, 10417},
                      WriteCase{"HeldByCtsEndsEmptyAtTheConstant", 9600, plat::DCB_fOutxCtsFlow, false, 0, 100,
                                0, 100000},
                      WriteCase{"SlowLineEndsShortAtTheConstant", 1200, 0, true, 0, 30, 3, 30000},
                      WriteCase{"MultiplierCountsPerByte", 1200, 0, true, 3, 0, 3, 30000},
                      WriteCase{"NoTotalWaitsUntilSent", 1200, 0, true, 0, 0, 10, 83334}),
    CaseName<WriteCase>);

// A close staged for later, as a dead process's handles are closed after its
// threads have ended: until then the port stays open exclusively.
TEST_F(Serial, APortClosedLaterStaysExclusiveUntilItsTime) {
    sim::CloseHandleLater(port, 20);
    // One millisecond before its time the port must still refuse a second open; the further
    // millisecond below reaches exactly 20.
    plat::Sleep(19);
    EXPECT_TRUE(device->IsOpen());
    EXPECT_EQ(OpenPort("COM3"), nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
    plat::Sleep(1);
    EXPECT_FALSE(device->IsOpen());
    // port takes the new handle because the one it held has been closed by the staged close.
    port = OpenPort("COM3");
    EXPECT_NE(port, nullptr);
}

TEST_F(Serial, QueuedWriteTimesFromWhenItReachesTheLine) {
    SetLine(1200);  // 8333.33 us a byte
    // Each write needs 25 ms of line time against a limit of 30 ms, so each fits alone but the two
    // together take 50. Were the second timed from its call, it would end at 30 ms, before its
    // first byte was done.
    SetTimeouts(0, 0, 0, 0, 30);
    StartWrite("abc");
    StartWrite("def", &writeOv2);
    const Outcome first = Finish(&writeOv);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.count, 3u);
    const Outcome second = Finish(&writeOv2);
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.count, 3u) << "the second write's time ran while it waited for the first";
    EXPECT_EQ(device->OutputText(), "abcdef");
}

TEST_F(Serial, OverlappedResultWithAndWithoutWaiting) {
    SetTimeouts(0, 0, 0);
    // The event is set beforehand so that the check after StartRead can tell a reset from an event
    // that was never set.
    plat::SetEvent(readOv.hEvent);
    EXPECT_FALSE(StartRead(3));
    EXPECT_FALSE(Signalled(readOv)) << "starting a transfer resets its event";
    // The second argument false asks for the result without waiting, so a running read gives an
    // incomplete error instead of blocking.
    Outcome now = Finish(&readOv, false);
    EXPECT_FALSE(now.ok);
    EXPECT_EQ(now.error, kErrorIoIncomplete);
    device->Send("xyz");
    // Three bytes need 3125 us, so the read of 3 is complete by 4 ms.
    plat::Sleep(4);
    EXPECT_TRUE(Signalled(readOv));
    now = Finish(&readOv, false);
    EXPECT_TRUE(now.ok);
    EXPECT_EQ(now.count, 3u);
    EXPECT_EQ(ReadText(3), "xyz");

    // Completed in the call: true at once, the count given, the event set.
    device->Send("pq");
    plat::Sleep(3);
    uint32_t count = 0;
    EXPECT_TRUE(plat::ReadFile(port, readBuffer, 2, &count, &readOv));
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(Signalled(readOv));
    now = Finish(&readOv, false);
    EXPECT_TRUE(now.ok);
    EXPECT_EQ(now.count, 2u);

    // Starting from kMax shows that the call itself stores the zero.
    uint32_t written = kMax;
    EXPECT_TRUE(plat::WriteFile(port, "", 0, &written, &writeOv)) << "an empty write is done at once";
    EXPECT_EQ(written, 0u);
}

// Transfers whose OVERLAPPED holds its event without a completion notice
// reset, set and are waited for on the event itself.
TEST_F(Serial, TransfersWithoutCompletionNoticeUseTheEvent) {
    SetTimeouts(0, 0, 0);
    // The plain handles are kept because the marked ones replace them in the two records. Waits
    // below use the plain handles, and the records get them back at the end.
    const Handle readEvent = readOv.hEvent, writeEvent = writeOv.hEvent;
    readOv.hEvent = plat::WithoutCompletionNotice(readEvent);
    writeOv.hEvent = plat::WithoutCompletionNotice(writeEvent);
    plat::SetEvent(readEvent);
    EXPECT_FALSE(StartRead(3));
    EXPECT_EQ(plat::WaitForSingleObject(readEvent, 0), plat::WAIT_TIMEOUT)
        << "starting the read reset another event";
    device->Send("xyz");
    const Outcome read = Finish(&readOv);
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.count, 3u);
    EXPECT_EQ(plat::WaitForSingleObject(readEvent, 0), plat::WAIT_OBJECT_0);

    StartWrite(std::string(100, 'w'));
    const Outcome written = Finish(&writeOv);
    EXPECT_TRUE(written.ok);
    EXPECT_EQ(written.count, 100u);
    EXPECT_EQ(plat::WaitForSingleObject(writeEvent, 0), plat::WAIT_OBJECT_0);
    readOv.hEvent = readEvent;
    writeOv.hEvent = writeEvent;
}

TEST_F(Serial, WaitingResultReturnsWhenSomebodyElseSetsTheEvent) {
    SetTimeouts(0, 0, 0);
    StartRead(3);
    // The thread uses readOv by reference, so it is joined before the test goes on to reset the
    // event.
    Handle setter = Spawn([&] {
        plat::Sleep(5);
        plat::SetEvent(readOv.hEvent);
        return 0u;
    });
    // As on Win32: one wait on the event, then whatever the record says.
    const Outcome early = Finish(&readOv);
    EXPECT_EQ(early.at, 5000u);
    // No byte has arrived, yet the waiting form reports success with a count of 0, because it does
    // not look again whether the read has really ended. A caller must not take such a result as
    // the end of the transfer.
    EXPECT_TRUE(early.ok);
    EXPECT_EQ(early.count, 0u);
    Join(setter);
    // The event stays set after a wait, so without this reset the last Finish would return at once
    // instead of waiting for "abc".
    plat::ResetEvent(readOv.hEvent);
    EXPECT_EQ(Finish(&readOv, false).error, kErrorIoIncomplete) << "the read is still running";
    device->Send("abc");
    const Outcome done = Finish(&readOv);
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(done.count, 3u);
}

TEST_F(Serial, TxAbortEndsThePendingWriteWithTheBytesSentSoFar) {
    StartWrite("0123456789");
    plat::Sleep(3);  // two bytes out, the third on the line
    ASSERT_TRUE(plat::PurgeComm(port, plat::PURGE_TXABORT));
    const Outcome done = Finish(&writeOv);
    EXPECT_FALSE(done.ok);
    EXPECT_EQ(done.error, plat::ERROR_OPERATION_ABORTED);
    EXPECT_EQ(done.count, 2u);
    // The cut byte is gone at once: the next write starts on a free line.
    StartWrite("z");
    EXPECT_TRUE(Finish(&writeOv).ok);
    // This gives any byte that survived the purge time to come out, so the text check would catch
    // it.
    plat::Sleep(10);
    EXPECT_EQ(device->OutputText(), "01z");
    // z ends at 3000 + 1042 = 4042. Had the line stayed busy until the cut byte's end at 3125, it
    // would have been 4167.
    EXPECT_EQ(device->Output().back().micros, 3000 + Ceil(kChar9600));
}

TEST_F(Serial, RxAbortEndsThePendingReadWithTheBytesReadSoFar) {
    SetTimeouts(0, 0, 0);
    StartRead(10);
    device->Send("abc");
    // The three bytes are in by 3125 us, so the abort finds a read that is partly filled and must
    // still report their count.
    plat::Sleep(5);
    ASSERT_TRUE(plat::PurgeComm(port, plat::PURGE_RXABORT));
    const Outcome done = Finish(&readOv);
    EXPECT_FALSE(done.ok);
    EXPECT_EQ(done.error, plat::ERROR_OPERATION_ABORTED);
    EXPECT_EQ(done.count, 3u);
    EXPECT_EQ(ReadText(3), "abc");
}

TEST_F(Serial, EachAbortEndsOnlyItsOwnSide) {
    SetTimeouts(0, 0, 0);
    StartRead(10);
    StartWrite("0123456789");
    // After 1 ms not even the first byte of the write has ended, so both transfers are still
    // running when the first purge comes.
    plat::Sleep(1);
    ASSERT_TRUE(plat::PurgeComm(port, plat::PURGE_RXABORT));
    EXPECT_EQ(Finish(&writeOv, false).error, kErrorIoIncomplete) << "the write was ended";
    EXPECT_EQ(Finish(&readOv).error, plat::ERROR_OPERATION_ABORTED);
    // The first read was aborted, so a new one is needed to show that the transmit purge leaves a
    // running read alone.
    StartRead(10);
    ASSERT_TRUE(plat::PurgeComm(port, plat::PURGE_TXABORT));
    EXPECT_EQ(Finish(&readOv, false).error, kErrorIoIncomplete) << "the read was ended";
    EXPECT_EQ(Finish(&writeOv).error, plat::ERROR_OPERATION_ABORTED);
    // The second read would wait forever without time-outs. It is ended here so that the device no
    // longer uses readOv and the read buffer.
    plat::PurgeComm(port, plat::PURGE_RXABORT);
    Finish(&readOv);
}

TEST_F(Serial, RxClearDropsBufferedInput) {
    // With these time-outs a read returns at once with whatever is buffered, so the empty read at
    // the end proves that the bytes are gone.
    SetTimeouts(kMax, 0, 0);
    device->Send("abc");
    plat::Sleep(5);
    EXPECT_EQ(device->BufferedInput(), 3u);
    ASSERT_TRUE(plat::PurgeComm(port, plat::PURGE_RXCLEAR));
    EXPECT_EQ(device->BufferedInput(), 0u);
    EXPECT_TRUE(StartRead(10));
    EXPECT_EQ(Finish(&readOv).count, 0u);
}

TEST_F(Serial, ClearCommErrorReportsEachErrorOnce) {
    device->InjectErrors(plat::CE_FRAME | plat::CE_BREAK);
    uint32_t errors = 0;
    plat::COMSTAT status{};
    ASSERT_TRUE(plat::ClearCommError(port, &errors, &status));
    EXPECT_EQ(errors, plat::CE_FRAME | plat::CE_BREAK);
    // The same variables are passed again: errors must be overwritten with 0, since the first call
    // cleared both flags.
    ASSERT_TRUE(plat::ClearCommError(port, &errors, &status));
    EXPECT_EQ(errors, 0u);

    // An input queue that overflows reports CE_RXOVER and keeps what fitted.
    ASSERT_TRUE(plat::SetupComm(port, 4, 64));
    // Six bytes take 6250 us and meet an input queue of four. The last two are lost, which is
    // reported as one flag, not once per byte.
    device->Send("abcdef");
    plat::Sleep(10);
    ASSERT_TRUE(plat::ClearCommError(port, &errors, &status));
    EXPECT_EQ(errors, plat::CE_RXOVER);
    EXPECT_EQ(status.cbInQue, 4u);
    ASSERT_TRUE(plat::ClearCommError(port, &errors, &status));
    EXPECT_EQ(errors, 0u);
}

TEST_F(Serial, EchoDeviceSendsEveryByteBackOneCharacterLater) {
    device->SetEcho(true);
    SetTimeouts(0, 0, 0);
    // The read is started first so that it is already waiting when the echo arrives.
    StartRead(2);
    StartWrite("hi");
    const Outcome read = Finish(&readOv);
    EXPECT_EQ(ReadText(read.count), "hi");
    // "i" ends after two characters and its echo after a third, so the read of 2 ends at 3125 us.
    EXPECT_EQ(read.at, Ceil(3 * kChar9600)) << "an echo arrives one character after its byte went out";
    EXPECT_TRUE(Finish(&writeOv).ok);
}

TEST_F(Serial, ModemStatusFollowsTheDevicesLines) {
    struct Case {
        bool cts, dsr;
        uint32_t status;
    };
    for (const Case& c : {Case{true, true, plat::MS_CTS_ON | plat::MS_DSR_ON}, Case{false, true, plat::MS_DSR_ON},
                          Case{true, false, plat::MS_CTS_ON}, Case{false, false, 0}}) {
        device->SetCts(c.cts);
        device->SetDsr(c.dsr);
        // The value starts as kMax so that the case with both lines off proves that a 0 was
        // written.
        uint32_t status = kMax;
        ASSERT_TRUE(plat::GetCommModemStatus(port, &status));
        EXPECT_EQ(status, c.status) << "CTS " << c.cts << " DSR " << c.dsr;
    }
}

TEST_F(Serial, EscapeCallsDriveDtrAndRtsAsTheDeviceSeesThem) {
    struct Step {
        uint32_t function;
        bool dtr, rts;
    };
    // The open applied the fresh port's DTR_CONTROL_ENABLE and RTS_CONTROL_ENABLE.
    EXPECT_TRUE(device->Dtr() && device->Rts());
    const Step steps[] = {{plat::CLRDTR, false, true},
                          {plat::CLRRTS, false, false},
                          {plat::CLRDTR, false, false},  // already off: no change recorded
                          {plat::SETDTR, true, false},
                          {plat::SETRTS, true, true}};
    // Dropping the changes made by the open leaves just those of the steps in the history, which
    // is then compared entry by entry.
    device->ClearHistory();
    for (const Step& s : steps) {
        ASSERT_TRUE(plat::EscapeCommFunction(port, s.function));
        EXPECT_EQ(device->Dtr(), s.dtr) << s.function;
        EXPECT_EQ(device->Rts(), s.rts) << s.function;
        plat::Sleep(1);
    }
    const std::vector<sim::LineChange> history = device->LineHistory();
    // Five steps run at 0, 1000, 2000, 3000 and 4000 us. The one at 2000 repeats CLRDTR and
    // changes nothing, hence four entries and the jump from 1000 to 3000.
    ASSERT_EQ(history.size(), 4u);
    const struct {
        uint64_t micros;
        const char* what;
        bool on;
    } expected[] = {{0, "DTR", false}, {1000, "RTS", false}, {3000, "DTR", true}, {4000, "RTS", true}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(history[i].micros, expected[i].micros) << i;
        EXPECT_STREQ(history[i].what, expected[i].what) << i;
        EXPECT_EQ(history[i].on, expected[i].on) << i;
    }
    // An unknown function code is refused with an error and not ignored.
    EXPECT_FALSE(plat::EscapeCommFunction(port, 99));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);

    // The DCB's control fields set the lines too, and closing drops them.
    SetLine(9600, plat::DCB_fDtrControlLow | plat::DCB_fRtsControlLow);
    EXPECT_TRUE(device->Dtr() && device->Rts());
    ASSERT_EQ(device->CommStateHistory().size(), 1u);
    EXPECT_EQ(device->CommStateHistory()[0].dcb.flags & plat::DCB_fDtrControlLow, plat::DCB_fDtrControlLow);
    plat::CloseHandle(port);
    port = nullptr;
    EXPECT_FALSE(device->Dtr() || device->Rts());
}

TEST_F(Serial, CommStateIsCheckedAndReadBack) {
    plat::DCB dcb{};
    ASSERT_TRUE(plat::GetCommState(port, &dcb));
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    dcb.BaudRate = 0;
    EXPECT_FALSE(plat::SetCommState(port, &dcb));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
    // The baud rate is made valid again first, so the next refusal can come only from the byte
    // size of 9.
    dcb.BaudRate = 4800;
    dcb.ByteSize = 9;
    EXPECT_FALSE(plat::SetCommState(port, &dcb));
    dcb.ByteSize = 7;
    ASSERT_TRUE(plat::SetCommState(port, &dcb));
    plat::DCB back{};
    ASSERT_TRUE(plat::GetCommState(port, &back));
    // The whole structure is compared, so a field that was changed or dropped on the way would
    // show.
    EXPECT_EQ(std::memcmp(&back, &dcb, sizeof dcb), 0);
    EXPECT_EQ(device->CommStateHistory().size(), 1u) << "refused states were recorded";
}

TEST_F(Serial, ClosingThePortEndsItsTransfersAsAborted) {
    SetTimeouts(0, 0, 0);
    StartRead(10);
    StartWrite("0123456789");
    // At 2000 us the first byte is out, since 1042, and the second would end at 2084. That is why
    // the aborted write counts 1.
    plat::Sleep(2);
    plat::CloseHandle(port);
    port = nullptr;
    EXPECT_TRUE(Signalled(readOv));
    EXPECT_TRUE(Signalled(writeOv));
    uint32_t count = kMax;
    // The port handle is gone, so null is passed: the result is taken from the OVERLAPPED record
    // alone. The close has already set its event, so asking to wait does not block.
    EXPECT_FALSE(plat::GetOverlappedResult(nullptr, &writeOv, &count, true));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_OPERATION_ABORTED);
    EXPECT_EQ(count, 1u);
}

// A transfer's buffer and OVERLAPPED belong to the device until it ends:
// freeing either sooner is reported, and the block is kept.
TEST_F(Serial, FreeingMemoryARunningTransferUsesIsReportedNamingIt) {
    CatchFatal();
    SetTimeouts(0, 0, 0);
    // With CTS flow control on and CTS off, the write cannot send a byte, and without time-outs
    // nor input the read cannot end. Both stay running while their memory is freed.
    SetLine(9600, plat::DCB_fOutxCtsFlow);
    device->SetCts(false);
    void* data = plat::Allocate(4);
    auto* ov = static_cast<plat::OVERLAPPED*>(plat::Allocate(sizeof(plat::OVERLAPPED)));
    ASSERT_TRUE(data && ov);
    std::memcpy(data, "held", 4);
    *ov = plat::OVERLAPPED{};
    ov->hEvent = readOv.hEvent;
    uint32_t count = 0;
    // The write uses an allocated buffer with the fixture's record, and the read an allocated
    // record with the fixture's buffer. Each Free below therefore tests one kind of memory, and
    // its report must name the matching transfer.
    EXPECT_FALSE(plat::WriteFile(port, data, 4, &count, &writeOv));
    StartRead(10, ov);
    plat::Free(data);
    plat::Free(ov);
    ASSERT_EQ(Reports().size(), 2u);
    EXPECT_TRUE(Contains(Reports()[0], "write on COM3")) << Reports()[0];
    EXPECT_TRUE(Contains(Reports()[1], "read on COM3")) << Reports()[1];
    // Both blocks are still valid here because the early frees kept them. Once the transfers have
    // ended, freeing them again succeeds without a further report and leaves no allocation alive.
    ASSERT_TRUE(plat::PurgeComm(port, plat::PURGE_TXABORT | plat::PURGE_RXABORT));
    Finish(&writeOv);
    Finish(ov);
    plat::Free(data);
    plat::Free(ov);
    EXPECT_EQ(Reports().size(), 2u);
    EXPECT_EQ(sim::LiveAllocations(), 0);
}

TEST_F(Serial, ReadThatCanNeverEndIsReportedAsADeadlockNamingIt) {
    CatchFatal();
    SetTimeouts(0, 0, 0);
    StartRead(10);
    // Nothing will ever send, and neither a time-out nor another thread can set the event. The
    // kernel reports this, and the wait returns as failed instead of hanging.
    const Outcome done = Finish(&readOv);
    EXPECT_FALSE(done.ok);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_TRUE(Contains(Reports()[0], "(not set), read on COM3")) << Reports()[0];
    // The reported read is still pending, so it is ended before the test leaves.
    plat::PurgeComm(port, plat::PURGE_RXABORT);
}

// One serial call, made so that it succeeds unless a fault is injected.
struct CallCase {
    const char* what;
    sim::Fault op;
};

class SerialFault : public Serial, public ::testing::WithParamInterface<CallCase> {
protected:
    // Makes the one plat:: call that belongs to op and returns its result. An operation without a
    // case gives false, so a new entry in the suite needs a case here, or its first call already
    // fails the test.
    bool Call(sim::Fault op) {
        // Starting from the device's present settings gives SetCommState values it accepts, so a
        // failure there can come only from the fault.
        plat::DCB dcb = device->CommState();
        plat::COMMTIMEOUTS t{kMax, 0, 0, 0, 0};
        uint32_t value = 0;
        plat::COMSTAT status{};
        switch (op) {
        // The port is exclusive, so the old handle has to be closed before each open. When the
        // open is made to fail, port becomes null and the next call opens afresh.
        case sim::Fault::CreateFile: {
            plat::CloseHandle(port);
            port = OpenPort("COM3");
            return port != nullptr;
        }
        case sim::Fault::GetCommState: return plat::GetCommState(port, &dcb);
        case sim::Fault::SetCommState: return plat::SetCommState(port, &dcb);
        case sim::Fault::SetupComm: return plat::SetupComm(port, 1024, 1024);
        case sim::Fault::SetCommTimeouts: return plat::SetCommTimeouts(port, &t);
        case sim::Fault::EscapeCommFunction: return plat::EscapeCommFunction(port, plat::SETDTR);
        case sim::Fault::GetCommModemStatus: return plat::GetCommModemStatus(port, &value);
        case sim::Fault::ClearCommError: return plat::ClearCommError(port, &value, &status);
        case sim::Fault::PurgeComm: return plat::PurgeComm(port, plat::PURGE_RXCLEAR);
        // This completes in the call only under the immediate time-outs the test sets first;
        // otherwise it would stay pending and return false.
        case sim::Fault::ReadFile: return plat::ReadFile(port, readBuffer, 1, &value, &readOv);
        case sim::Fault::WriteFile: return plat::WriteFile(port, "", 0, &value, &writeOv);
        case sim::Fault::GetOverlappedResult: return plat::GetOverlappedResult(port, &writeOv, &value, false);
        default: return false;
        }
    }
};

TEST_P(SerialFault, DeviceArmingFailsOnlyTheNthCallOnThatDevice) {
    const sim::Fault op = GetParam().op;
    const plat::COMMTIMEOUTS immediate{kMax, 0, 0, 0, 0};
    // This and the empty write run before any fault is armed, so they do not use up one of the
    // counted calls.
    plat::SetCommTimeouts(port, &immediate);
    uint32_t written = 0;
    plat::WriteFile(port, "", 0, &written, &writeOv);  // a finished transfer to ask about

    sim::Device* other = sim::CreateDevice("COM4");
    // COM4 is armed for its first call but never called. If arming were shared between devices,
    // the first call on COM3 would fail.
    other->FailNth(op, 1);
    device->FailNth(op, 2, 1234);
    const uint64_t firedBefore = sim::FaultsFired();
    EXPECT_TRUE(Call(op)) << "1st call";
    EXPECT_FALSE(Call(op)) << "2nd call";
    EXPECT_EQ(plat::GetLastError(), 1234u);
    EXPECT_TRUE(Call(op)) << "3rd call";
    // Taken as a difference from firedBefore, this shows that the fault on COM3 fired once and the
    // one armed on COM4 not at all.
    EXPECT_EQ(sim::FaultsFired() - firedBefore, 1u);

    sim::FailNth(op, 1);  // the kernel-wide arming, with its default error
    EXPECT_FALSE(Call(op));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_GEN_FAILURE);
    EXPECT_TRUE(Call(op));
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, SerialFault,
    ::testing::Values(CallCase{"CreateFile", sim::Fault::CreateFile}, CallCase{"GetCommState", sim::Fault::GetCommState},
                      CallCase{"SetCommState", sim::Fault::SetCommState}, CallCase{"SetupComm", sim::Fault::SetupComm},
                      CallCase{"SetCommTimeouts", sim::Fault::SetCommTimeouts},
                      CallCase{"EscapeCommFunction", sim::Fault::EscapeCommFunction},
                      CallCase{"GetCommModemStatus", sim::Fault::GetCommModemStatus},
                      CallCase{"ClearCommError", sim::Fault::ClearCommError},
                      CallCase{"PurgeComm", sim::Fault::PurgeComm}, CallCase{"ReadFile", sim::Fault::ReadFile},
                      CallCase{"WriteFile", sim::Fault::WriteFile},
                      CallCase{"GetOverlappedResult", sim::Fault::GetOverlappedResult}),
    CaseName<CallCase>);

}  // namespace
}  // namespace kernel_test
