// tarnwick-term --from-trace: a field trace of the library, written here by
// hand in the documented format, read back into the lines, the timeline, the
// VCD and the chart a live session makes; and the bad traces, each with its
// one line and its exit status.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "tests/sim/term_fixture.h"
#include "tools/term/svg_chart.h"
#include "tools/term/trace_reader.h"
#include "tools/term/vcd_trace.h"
#include "trace/field_trace.h"

namespace term_test {
namespace {

using Status = term::TraceReader::Status;

std::string Temp(const std::string& name) { return ::testing::TempDir() + name; }

std::string Slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A claim of COM5 with a CTS handle, as a device service makes it: a write
// completed, one whose report began in the microsecond its Write did (and
// ended before the call), one refused, one that stalls, is kicked and is
// cleared from the host's thread; a mode switch, whose settings drop DTR
// and RTS and whose escapes raise them one after the other; data, a line
// error, the port gone and back, records lost, an operation this reader
// does not know, a second handle opened, its lines dropped and closed, a
// device refused, the release and the trace's end. Threads: 7 the host,
// 11 the monitor, 12 the port thread, 13 the receiver.
std::string GoodTrace(bool withData) {
    auto data = [withData](const char* hex) {
        return withData ? std::string(" data=") + hex : std::string();
    };
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "2a";
    return std::string("tarnwick-trace 1\n"
                       "library 1.4.0\n"
                       "process 4242\n"
                       "port COM5\n") +
           (withData ? "data bytes\n" : "data lengths\n") +
           "limit 4194304\n"
           "part 1\n"
           "line baud=9600 bits=8 parity=0 stop=0 timeout=1000 buffer=4096\n"
           "handle id=1 mode=1\n"
           "mask 0\n"
           "compression none\n"
           "records\n"
           "100 7 event ClaimMutexWait timeout=1000 result=0 took=50\n"
           "200 9 serial SetCommState ok=1 error=0 baud=9600 flags=4113 bits=8 parity=0 stop=0 "
           "xonlim=256 xofflim=768 xon=17 xoff=19 took=10\n"
           "300 9 serial EscapeCommFunction function=5 ok=1 error=0 took=5\n"
           "310 9 serial EscapeCommFunction function=3 ok=1 error=0 took=5\n"
           "100 7 call Claim timeout=1000 result=0 took=900\n"
           "5000 11 serial GetCommModemStatus ok=1 error=0 status=48 took=3\n"
           "5000 11 report OnLineStatus status=0 handle=1 took=20\n"
           "8000 7 call GetProperty property=2 handle=1 value=0 result=0 took=10\n"
           "10000 7 call Write handle=1 length=5 user=1 flags=0 result=0" + data("68656c6c6f") +
           " took=40\n"
           "10100 12 serial WriteFile length=5 ok=1 error=0 done=5 took=30\n"
           "16500 12 report OnOutputComplete result=0 flags=0 user=1 sent=5 handle=1 took=15\n"
           "20000 12 report OnOutputComplete result=0 flags=0 user=2 sent=3 handle=1 took=5\n"
           "20000 7 call Write handle=1 length=3 user=2 flags=0 result=0" + data("616263") +
           " took=30\n"
           "25000 7 call Write handle=1 length=4 user=3 flags=0 result=200003" + data("78797a21") +
           " took=10\n"
           "30000 7 call Write handle=1 length=40 user=4 flags=0 result=0" + data(forty.c_str()) +
           " took=20\n"
           "40000 13 serial ReadFile length=1024 ok=1 error=0 done=5 took=100\n"
           "40200 13 report OnDataReceived count=5" + data("776f726c64") + " took=12000\n"
           "50010 12 serial SetCommState ok=1 error=0 baud=9600 flags=4113 bits=8 parity=0 stop=0 "
           "xonlim=256 xofflim=768 xon=17 xoff=19 took=10\n"
           "60000 11 report OnCommError code=262149 took=3\n"
           "150100 12 serial SetCommState ok=1 error=0 baud=9600 flags=5 bits=8 parity=0 stop=0 "
           "xonlim=256 xofflim=768 xon=17 xoff=19 took=10\n"
           "150200 12 serial EscapeCommFunction function=5 ok=1 error=0 took=5\n"
           "150250 12 serial EscapeCommFunction function=3 ok=1 error=0 took=5\n"
           "50000 12 event Switch mode=1 from=0 handle=1 force=0 result=0 took=100300\n"
           "160000 12 serial WriteFile length=40 ok=0 error=997 done=0 took=10\n"
           "1160000 12 report OnOutputComplete result=100 flags=0 user=4 sent=10 handle=1 took=8\n"
           "1160100 12 event Kick mode=1 lines=16 took=50\n"
           "1201000 7 report OnOutputComplete result=1 flags=0 user=4 sent=10 handle=1 took=10\n"
           "1200000 7 call Clear kind=2 user=4 handle=1 result=0 took=3000\n"
           "1300000 14 event PortGone by=2 took=0\n"
           "1310000 14 event PortAnswers took=0\n"
           "1400000 0 trace Dropped count=3 took=0\n"
           "1450000 14 event Teleport distance=5 took=0\n"
           "1460000 7 call OpenWithSettings baud=9600 bits=8 parity=0 stop=0 timeout=1000 "
           "buffer=4096 mode=0 handle=2 result=0 text=COM5 took=100\n"
           "1470000 7 serial EscapeCommFunction function=6 ok=1 error=0 took=5\n"
           "1470010 7 serial EscapeCommFunction function=4 ok=1 error=0 took=5\n"
           "1469990 7 call SetProperty property=5 value=0 handle=2 result=0 took=60\n"
           "1480000 7 call Close handle=2 result=0 took=10\n"
           "1490000 7 call OpenDevice handle=0 result=200010 text=Printer%201%0A took=30\n"
           "1500000 7 call Release result=0 took=20000\n"
           "1520000 0 trace End dropped=3 took=0\n";
}

// The lines as printed, the first always, those after it in their order.
void ExpectLinesInOrder(const std::string& printed, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = printed.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n"
                                            << printed;
        at = found + line.size();
    }
}

TEST(TermFromTrace, EveryRecordPrintsAsALiveSessionPrintsIt) {
    const TraceReading r = ReadTrace(GoodTrace(false));
    ASSERT_EQ(r.status, Status::Whole) << r.problem;
    EXPECT_TRUE(r.fieldsNotInTable.empty())
        << "the reader asks for a field the record table no longer names: "
        << *r.fieldsNotInTable.begin();
    ExpectLinesInOrder(r.lines, {
        "[      1 ms] host      Claim, claim time-out 1000 ms -> PORT_SUCCESS\n",
        "[      5 ms] monitor   STATUS_READY handle 1: ",
        "[      8 ms] host      GetProperty PROP_LINE_STATUS handle 1 = 0 (STATUS_READY) -> "
        "PORT_SUCCESS\n",
        "[     10 ms] host      Write 5 bytes (not recorded) user 1 flags none handle 1 -> "
        "PORT_SUCCESS\n",
        "[     16 ms] port      OUTPUT_COMPLETE handle 1 user 1, 5 bytes sent, flags none: ",
        // Begun in one microsecond, the report after the Write's span.
        "[     20 ms] port      OUTPUT_COMPLETE handle 1 user 2, 3 bytes sent",
        "[     20 ms] host      Write 3 bytes (not recorded) user 2 flags none handle 1 -> "
        "PORT_SUCCESS\n",
        "[     25 ms] host      Write 4 bytes (not recorded) user 3 flags none handle 1 -> "
        "PORT_E_ILLEGAL (200003): ",
        "[     40 ms] receiver  data 5 bytes (not recorded)\n",
        "[     40 ms] receiver  the host kept the thread in OnDataReceived 12 ms\n",
        "[     50 ms] port      switch to HANDSHAKE_CTS from HANDSHAKE_NONE for handle 1: done\n",
        "[     60 ms] monitor   COMM_ERROR_FRAMING: ",
        "[   1160 ms] port      OUTPUT_TIMEOUT handle 1 user 4, 10 bytes sent",
        "[   1160 ms] port      stall kick of a HANDSHAKE_CTS write, the lines at 16\n",
        // Inside Clear on the host's thread, and printed before Clear's own line.
        "[   1201 ms] host      OUTPUT_CANCELLED handle 1 user 4, 10 bytes sent",
        "[   1203 ms] host      Clear CLEAR_CURRENT user 4 handle 1 -> PORT_SUCCESS (after 3 ms)\n",
        "[   1300 ms] library   the port is judged gone, by the line monitor\n",
        "[   1310 ms] library   the port answers again\n",
        "[   1400 ms] trace     3 records lost here: the trace's buffer was full\n",
        "[   1460 ms] host      OpenWithSettings COM5 9600 bit/s, 8 data bits, parity none, stop "
        "bits 1, time-out 1000 ms, buffer 4096, HANDSHAKE_NONE: handle 2 -> PORT_SUCCESS\n",
        "[   1470 ms] host      SetProperty PROP_LINE_CONTROL = 0 (DTR and RTS dropped) -> "
        "PORT_SUCCESS\n",
        "[   1480 ms] host      Close handle 2 -> PORT_SUCCESS\n",
        // A text's control bytes stay escaped: the line stays one line.
        "[   1490 ms] host      OpenDevice \"Printer 1\\x0a\" -> PORT_E_CONFIG (200010): ",
        "[   1520 ms] host      Release -> PORT_SUCCESS (after 20 ms)\n",
        "[   1520 ms] trace     the trace's end, 3 records dropped in the whole session\n",
        "[   1520 ms] trace     writes: 3 made, 2 completed, 1 cancelled, 0 open at the trace's "
        "end; 18 of 48 bytes sent; 40 records, 3 dropped by the library (its buffer was full), 1 "
        "of operations this tarnwick-term does not know, skipped\n",
    });
    EXPECT_FALSE(Contains(r.lines, "Teleport")) << r.lines;
    EXPECT_EQ(r.lines.substr(r.lines.rfind("[") + 23), r.summary + "\n");
}

TEST(TermFromTrace, TheTimelineHoldsTheSpansBurstsAndLevelsAtTheTracesTimes) {
    for (bool withData : {false, true}) {
        SCOPED_TRACE(withData ? "data bytes" : "data lengths");
        const TraceReading r = ReadTrace(GoodTrace(withData));
        ASSERT_EQ(r.status, Status::Whole) << r.problem;
        const term::TimelineSnapshot& t = r.snapshot;
        EXPECT_EQ(t.endMicros, 1520000u);
        EXPECT_EQ(t.baudRate, 9600u);
        EXPECT_EQ(t.frameBits, 10u);

        const struct {
            uint64_t start, end;
            int32_t user;
            bool ended;
            int32_t refused;
            std::vector<uint32_t> results;
        } spans[] = {{10000, 16500, 1, true, 0, {OUTPUT_COMPLETE}},
                     {20000, 20000, 2, true, 0, {OUTPUT_COMPLETE}},
                     {25000, 25010, 3, true, PORT_E_ILLEGAL, {}},
                     {30000, 1201000, 4, true, 0, {OUTPUT_TIMEOUT, OUTPUT_CANCELLED}}};
        ASSERT_EQ(t.writes.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            const term::WriteSpan& w = t.writes[i];
            SCOPED_TRACE("user " + std::to_string(spans[i].user));
            EXPECT_EQ(w.startMicros, spans[i].start);
            EXPECT_EQ(w.endMicros, spans[i].end);
            EXPECT_EQ(w.userValue, spans[i].user);
            EXPECT_EQ(w.ended, spans[i].ended);
            EXPECT_EQ(w.refusedCode, spans[i].refused);
            std::vector<uint32_t> results;
            for (const term::WriteReport& report : w.reports) results.push_back(report.result);
            EXPECT_EQ(results, spans[i].results);
            EXPECT_EQ(w.unrecorded, !withData);
            EXPECT_EQ(w.bytes.size(), withData ? w.length : 0u);
        }
        EXPECT_EQ(t.writes[0].bytes, withData ? "hello" : "");

        ASSERT_EQ(t.bursts.size(), 1u);
        EXPECT_EQ(t.bursts[0].micros, 40200u);
        EXPECT_EQ(t.bursts[0].size(), 5u);
        EXPECT_EQ(t.bursts[0].bytes, withData ? "world" : "");
        ASSERT_EQ(t.errors.size(), 1u);
        EXPECT_EQ(t.errors[0].micros, 60000u);
        EXPECT_EQ(t.errors[0].code, static_cast<uint32_t>(COMM_ERROR_FRAMING));
        ASSERT_EQ(t.lost.size(), 1u);
        EXPECT_EQ(t.lost[0].micros, 1400000u);
        EXPECT_EQ(t.lost[0].count, 3u);

        // Raised by the claim's settings; dropped by the switch's settings,
        // DTR then RTS raised by its escapes; dropped one by one by the
        // property; unknown once released.
        const int x = term::kUnknown;
        const std::vector<std::vector<int64_t>> control = {
            {200, 1, 1},      {150100, 0, 0},   {150200, 1, 0}, {150250, 1, 1},
            {1470000, 0, 1},  {1470010, 0, 0},  {1520000, x, x}};
        std::vector<std::vector<int64_t>> got;
        for (const term::ControlLevel& c : t.control) {
            got.push_back({static_cast<int64_t>(c.micros), c.dtr, c.rts});
        }
        EXPECT_EQ(got, control);

        EXPECT_EQ(t.handles, (std::vector<uint32_t>{1, 2}));
        std::vector<std::vector<int64_t>> levels;
        for (const term::HandleLevel& l : t.handleLevels) {
            levels.push_back({static_cast<int64_t>(l.micros), l.handle, l.ready});
        }
        EXPECT_EQ(levels, (std::vector<std::vector<int64_t>>{{0, 1, x},
                                                             {5000, 1, 1},
                                                             {8010, 1, 1},
                                                             {1460100, 2, x},
                                                             {1520000, 1, x}}))
            << "a release ends the handles still open, not handle 2, closed before it";
    }
}

// The wires of a VCD by name, each with its values in time order.
std::map<std::string, std::vector<std::pair<uint64_t, char>>> Wires(const std::string& vcd) {
    std::map<std::string, std::string> names;  // code -> name
    std::map<std::string, std::vector<std::pair<uint64_t, char>>> wires;
    std::istringstream lines(vcd);
    std::string line;
    uint64_t now = 0;
    bool body = false;
    while (std::getline(lines, line)) {
        if (line.rfind("$var wire 1 ", 0) == 0) {
            std::istringstream words(line.substr(12));
            std::string code, name;
            words >> code >> name;
            names[code] = name;
        } else if (line == "$enddefinitions $end") {
            body = true;
        } else if (body && !line.empty() && line[0] == '#') {
            now = std::stoull(line.substr(1));
        } else if (body && !line.empty() && names.count(line.substr(1))) {
            wires[names[line.substr(1)]].push_back({now, line[0]});
        }
    }
    return wires;
}

TEST(TermFromTrace, GoodTraceBecomesTheLogTheDumpAndTheChart) {
    for (bool withData : {false, true}) {
        SCOPED_TRACE(withData ? "data bytes" : "data lengths");
        const std::string name = withData ? "bytes" : "lengths";
        const std::string trace = Temp("term_from_trace_" + name + ".trace");
        const std::string log = Temp("term_from_trace_" + name + ".log");
        const std::string vcd = Temp("term_from_trace_" + name + ".vcd");
        const std::string svg = Temp("term_from_trace_" + name + ".svg");
        Put(trace, GoodTrace(withData));
        const TermRun run =
            RunTerm({"--from-trace", trace, "--log", log, "--trace", vcd, "--chart", svg});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const TraceReading reading = ReadTrace(GoodTrace(withData));
        // The screen gets the summary; the log every line, under its header.
        EXPECT_EQ(run.out, reading.summary + "\n");
        const std::string logText = Slurp(log);
        EXPECT_EQ(logText.rfind("# tarnwick-term log of a field trace\n", 0), 0u) << logText;
        ExpectLinesInOrder(logText, {"# trace:    " + trace + ", format 1, part 1\n",
                                     "# library:  Tarnwick 1.4.0, process 4242\n",
                                     "# port:     COM5 9600 bit/s, 8 data bits, parity none, "
                                     "stop bits 1, time-out 1000 ms, buffer 4096\n",
                                     withData ? "# data:     bytes recorded\n"
                                              : "# data:     lengths only, the bytes not "
                                                "recorded\n"});
        EXPECT_EQ(logText.substr(logText.find("\n[") + 1), reading.lines);

        auto wires = Wires(Slurp(vcd));
        using Changes = std::vector<std::pair<uint64_t, char>>;
        EXPECT_EQ(wires["dtr_set"], (Changes{{0, 'x'}, {200, '1'}, {150100, '0'}, {150200, '1'},
                                             {1470000, '0'}, {1520000, 'x'}}));
        EXPECT_EQ(wires["rts_set"], (Changes{{0, 'x'}, {200, '1'}, {150100, '0'}, {150250, '1'},
                                             {1470010, '0'}, {1520000, 'x'}}));
        EXPECT_EQ(wires["h1_complete"], (Changes{{0, '0'}, {16500, '1'}, {17500, '0'},
                                                 {20000, '1'}, {21000, '0'}}));
        EXPECT_EQ(wires["h1_refused"], (Changes{{0, '0'}, {25010, '1'}, {26010, '0'}}));
        EXPECT_EQ(wires["h1_timeout"], (Changes{{0, '0'}, {1160000, '1'}, {1161000, '0'}}));
        EXPECT_EQ(wires["h1_cancelled"], (Changes{{0, '0'}, {1201000, '1'}, {1202000, '0'}}));
        EXPECT_EQ(wires["h1_stalled"], (Changes{{0, '0'}, {1160000, '1'}, {1201000, '0'}}));
        EXPECT_EQ(wires["records_lost"], (Changes{{0, '0'}, {1400000, '1'}, {1401000, '0'}}));
        // Five characters at 9600 bit/s end at the report: unknown bits on
        // the wire when the trace has only their number, UART frames when
        // it has them ("w" is 0x77: start bit 0, then 1 1 1 0 ...).
        const Changes& rx = wires["rx"];
        ASSERT_GE(rx.size(), 3u);
        EXPECT_EQ(rx[0], std::make_pair(uint64_t{0}, '1'));
        EXPECT_EQ(rx[1], std::make_pair(uint64_t{34992}, withData ? '0' : 'x'));
        EXPECT_EQ(rx.back(), std::make_pair(uint64_t{withData ? 40096u : 40200u}, '1'));
        if (!withData) {
            EXPECT_EQ(rx.size(), 3u);
        }
        // The bytes each write had sent, on tx: unknown or as frames.
        const Changes& tx = wires["tx"];
        ASSERT_GE(tx.size(), 3u);
        EXPECT_EQ(tx[1].second, withData ? '0' : 'x');

        const std::string chart = Slurp(svg);
        for (const std::string& part :
             {std::string(">tarnwick-term: field trace of COM5, process 4242, part 1 (Tarnwick "
                          "1.4.0)") + (withData ? "<" : ", bytes not recorded<"),
              std::string(">DTR as set<"), std::string(">RTS as set<"), std::string(">user 4<"),
              std::string(">trace records lost<"), std::string(">3 lost<"), std::string(">FRAMING<"),
              std::string(">5 B<"), std::string(">TIMEOUT<")}) {
            EXPECT_TRUE(Contains(chart, part)) << part;
        }
    }
}

// Without an output asked for, the lines go to the screen.
TEST(TermFromTrace, WithoutOutputsTheLinesGoToTheScreen) {
    const std::string trace = Temp("term_from_trace_screen.trace");
    Put(trace, GoodTrace(true));
    const TermRun run = RunTerm({"--from-trace", trace});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, ReadTrace(GoodTrace(true)).lines);
    EXPECT_TRUE(Contains(run.out, "receiver  data 5 bytes  \"world\"  77 6f 72 6c 64\n")) << run.out;
}

// A small trace: a write and its report (lines 7 and 8), then the end.
const char kHead[] =
    "tarnwick-trace 1\n"
    "port COM5\n"
    "data lengths\n"
    "line baud=9600 bits=8 parity=0 stop=0 timeout=1000 buffer=4096\n"
    "handle id=1 mode=0\n"
    "records\n";
const char kWrite[] = "1000 7 call Write handle=1 length=5 user=1 flags=0 result=0 took=40\n";
const char kReport[] =
    "7000 12 report OnOutputComplete result=0 flags=0 user=1 sent=5 handle=1 took=15\n";
const char kEnd[] = "9000 0 trace End dropped=0 took=0\n";

std::string CrLf(std::string text) {
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) {
        text.insert(at, "\r");
    }
    return text;
}

// Each bad trace gets one line and its exit status: refused (2, nothing
// written), or read up to the damage (5, what came before written); a trace
// that stopped, went on in a newer file, or holds an operation this reader
// does not know is no damage.
TEST(TermFromTrace, BadTracesGetOneLineAndTheirExitStatus) {
    const std::string trace = Temp("term_from_trace_bad.trace");
    const std::string log = Temp("term_from_trace_bad.log");
    const std::string chart = Temp("term_from_trace_bad.svg");
    const std::string head = kHead, write = kWrite, report = kReport, end = kEnd;
    const std::string written = "host      Write 5 bytes (not recorded) user 1";
    const std::string reported = "port      OUTPUT_COMPLETE handle 1 user 1";
    const struct {
        const char* what;
        std::string text;
        int exit;
        std::string message;  // after "tarnwick-term: --from-trace FILE: "
        std::vector<std::string> logged, notLogged;
    } cases[] = {
        {"an empty file", "", 2, "is empty, not a field trace\n", {}, {}},
        {"a file of another format",
         "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software]\n", 2,
         "is not a field trace of Tarnwick.dll: its first line is not 'tarnwick-trace "
         "<version>'\n",
         {}, {}},
        {"a binary file", std::string(300, '\x01'), 2,
         "is not a field trace of Tarnwick.dll: its first line is not 'tarnwick-trace "
         "<version>'\n",
         {}, {}},
        {"a newer version", "tarnwick-trace 2\n" + head.substr(17) + write + end, 2,
         "is a field trace of format version 2, newer than this tarnwick-term reads (1): read it "
         "with a newer tarnwick-term\n",
         {}, {}},
        {"cut in the middle of a line", head + write + report.substr(0, 30), 5,
         "line 8 ends in the middle: the file was cut there; what came before it is read\n",
         {written}, {reported}},
        {"cut without the trace's end", head + write + report, 5,
         "the file ends after line 8 without the trace's end ('trace End'): it was cut there, or "
         "is still being written; what came before it is read\n",
         {written, reported}, {}},
        {"cut in the header", head.substr(0, 27), 5,
         "the file ends in its header, after line 2: it was cut there; what came before it is "
         "read\n",
         {"writes: 0 made"}, {}},
        {"a damaged line",
         head + write + "7000 12 report OnOutputComplete result=zero flags=0 took=1\n" + report +
             end,
         5,
         "line 8 cannot be read: '7000 12 report OnOutputComplete result=z...'; what came before "
         "it is read\n",
         {written}, {reported, "records dropped in the whole session"}},
        {"a line with a byte that is not printable",
         head + write + "7000 12 report OnOutputComplete result=0 flags=0 user=1 sent=5 handle=1 "
                        "\x1b[2J took=15\n" + end,
         5,
         "line 8 cannot be read: '7000 12 report OnOutputComplete result=0...'; what came before "
         "it is read\n",
         {written}, {reported}},
        {"a time past any session", head + write + "3200000000000000 0 trace End dropped=0 took=0\n",
         5, "line 8 cannot be read: '3200000000000000 0 trace End dropped=0 t...'; what came "
            "before it is read\n",
         {written}, {}},
        {"a record after the trace's end", head + write + report + end + write, 5,
         "line 10 comes after the trace's end, which no record does; what came before it is "
         "read\n",
         {written, reported, "records dropped in the whole session"}, {}},
        {"a record of an operation this reader does not know",
         head + write + "5000 12 event Teleport distance=3 took=0\n" + report + end, 0, "",
         {written, reported,
          "4 records, 1 of operations this tarnwick-term does not know, skipped\n"},
         {"Teleport"}},
        {"a trace that stopped",
         head + write + report + "9000 0 trace Stopped error=112 text=There%20is%20not%20enough"
                                 "%20space%20on%20the%20disk. took=0\n",
         0, "",
         {written, reported, "trace     the trace stopped: error 112, There is not enough space",
          "; the trace stopped (error 112, There is not enough space on the disk.)\n"},
         {}},
        {"a part that ends where the newer file goes on",
         head + write + report + "9000 0 trace Rotated part=2 took=0\n", 0, "",
         {written, reported, "; the trace goes on in part 2, the newer file\n"}, {}},
        {"lines ended by CR LF", CrLf(head + write + report + end), 0, "", {written, reported}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Put(trace, c.text);
        for (const std::string& p : {log, chart}) Put(p, "yesterday\n");
        const TermRun run = RunTerm({"--from-trace", trace, "--log", log, "--chart", chart});
        EXPECT_EQ(run.exitCode, c.exit);
        EXPECT_EQ(Slurp(trace), c.text) << "the trace was changed";
        if (c.exit == 0) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.err, "tarnwick-term: --from-trace " + trace + ": " + c.message);
        }
        if (c.exit == 2) {
            EXPECT_EQ(run.out, "") << "nothing was read";
            EXPECT_EQ(Slurp(log), "yesterday\n");
            EXPECT_EQ(Slurp(chart), "yesterday\n");
            EXPECT_NE(access((log + ".partial").c_str(), F_OK), 0);
            continue;
        }
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
        EXPECT_EQ(run.out.rfind("writes: ", 0), 0u) << run.out;
        const std::string logText = Slurp(log);
        for (const std::string& line : c.logged) EXPECT_TRUE(Contains(logText, line)) << line;
        for (const std::string& line : c.notLogged) EXPECT_FALSE(Contains(logText, line)) << line;
        EXPECT_TRUE(Contains(Slurp(chart), "</svg>"));
    }
}

// A trace that cannot be opened, or given as an output too, is refused
// before any file is touched.
TEST(TermFromTrace, UnreadableTraceOrOneGivenAsAnOutputIsRefused) {
    const std::string trace = Temp("term_from_trace_input.trace");
    const std::string log = Temp("term_from_trace_input.log");
    const std::string text = std::string(kHead) + kWrite + kReport + kEnd;
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--from-trace", "/nonexistent/t.trace", "--log", log},
         "--from-trace /nonexistent/t.trace: cannot be read (No such file or directory)\n"},
        {{"--from-trace", ::testing::TempDir(), "--log", log},
         "--from-trace " + ::testing::TempDir() + ": is a folder, not a file\n"},
        {{"--from-trace", trace, "--log", log, "--chart", trace},
         "--chart " + trace + ": is the same file as --from-trace " + trace + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Put(trace, text);
        Put(log, "yesterday\n");
        const TermRun run = RunTerm(c.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, "tarnwick-term: " + c.message);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(Slurp(trace), text);
        EXPECT_EQ(Slurp(log), "yesterday\n");
    }
}

// Every field name the reader goes by is the record table's: each trace
// point writes its values under the table's names, and a field renamed
// there is seen here, not read as 0.
TEST(TermFromTrace, TheReaderFindsItsFieldsInTheRecordTable) {
    using tarnwick::trace::Op;
    EXPECT_EQ(term::FieldIndex(Op::Write, "user"), 2);
    EXPECT_EQ(term::FieldIndex(Op::Write, "userValue"), -1);
    EXPECT_EQ(term::FieldIndex(Op::Count_, "user"), -1);
    // A field the table does not name (one a later library added) is read
    // past; a record without all of its op's fields is not drawn.
    const TraceReading r = ReadTrace(std::string(kHead) +
                                     "1000 7 call Write handle=1 length=5 user=1 flags=0 result=0 "
                                     "colour=3 took=40\n"
                                     "2000 7 call Write handle=1 length=5 user=2 took=40\n" +
                                     kEnd);
    ASSERT_EQ(r.status, Status::Whole) << r.problem;
    ASSERT_EQ(r.snapshot.writes.size(), 1u);
    EXPECT_EQ(r.snapshot.writes[0].userValue, 1);
    EXPECT_TRUE(Contains(r.summary, "3 records, 1 without all their values, skipped")) << r.summary;
}

// A trace damaged at random (a byte changed, a line lost, doubled or moved,
// the file cut) is read whole, refused or read up to the damage, and what
// comes of it is lines and a chart of plain text: never a crash, never a
// byte that breaks a line of the log or the chart's XML.
TEST(TermFromTrace, TracesDamagedAtRandomAreReadUpToTheDamage) {
    const std::string good = GoodTrace(true);
    std::vector<size_t> starts{0};
    for (size_t i = 0; i + 1 < good.size(); ++i) {
        if (good[i] == '\n') starts.push_back(i + 1);
    }
    auto line = [&](size_t n) {
        const size_t end = n + 1 < starts.size() ? starts[n + 1] : good.size();
        return good.substr(starts[n], end - starts[n]);
    };
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t below) {
        seed = seed * 1103515245 + 12345;
        return (seed >> 8) % below;
    };
    for (int round = 0; round < 400; ++round) {
        std::string text = good;
        const size_t n = next(static_cast<uint32_t>(starts.size()));
        switch (round % 5) {
            case 0: text[next(static_cast<uint32_t>(text.size()))] = static_cast<char>(next(256)); break;
            case 1: text.resize(next(static_cast<uint32_t>(text.size()))); break;
            case 2: text.erase(starts[n], line(n).size()); break;
            case 3: text.insert(starts[n], line(n)); break;
            case 4: text.insert(starts[next(static_cast<uint32_t>(starts.size()))], line(n)); break;
        }
        SCOPED_TRACE("round " + std::to_string(round));
        const TraceReading r = ReadTrace(text);
        EXPECT_NE(r.status, Status::Reading);
        if (r.status == Status::NotATrace || r.status == Status::Newer) continue;
        FILE* chart = std::tmpfile();
        term::WriteSvgChart(r.snapshot, "damaged", chart);
        FILE* dump = std::tmpfile();
        term::WriteVcd(r.snapshot, "now", "test", dump);
        for (const std::string& out : {r.lines, ReadAll(chart), ReadAll(dump)}) {
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](char c) {
                return c == '\n' || static_cast<unsigned char>(c) >= 0x20;
            })) << out;
        }
    }
}

// Each record as the library formats it reads back to what it was given:
// the writer and the reader go by one table. Values at both ends of 64
// bits, data bytes of every kind, a text with blanks, '%', '=' and a
// control byte.
TEST(TermFromTrace, EveryRecordTheLibraryFormatsReadsBackAsItWas) {
    using tarnwick::trace::Op;
    const uint8_t bytes[] = {0x00, 0xff, 'a', 0x20};
    const char text[] = "COM5 a%b=c\x01";
    for (Op last : {Op::End, Op::Rotated}) {
        std::vector<Op> ops;
        for (size_t i = 0; i < static_cast<size_t>(Op::Count_); ++i) {
            const auto op = static_cast<Op>(i);
            if (op != Op::End && op != Op::Rotated && op != Op::Stopped) ops.push_back(op);
        }
        if (last == Op::End) ops.push_back(Op::Stopped);
        ops.push_back(last);
        std::string trace = "tarnwick-trace 1\ndata bytes\nrecords\n";
        std::vector<std::vector<int64_t>> given;
        for (size_t i = 0; i < ops.size(); ++i) {
            std::vector<int64_t> values;
            for (uint32_t k = 0; k < tarnwick::trace::kMaxValues &&
                                 tarnwick::trace::Info(ops[i]).fields[k];
                 ++k) {
                values.push_back(k % 2 ? -static_cast<int64_t>(i * 100 + k)
                                       : static_cast<int64_t>(i * 100 + k));
            }
            if (i == 0) values[0] = std::numeric_limits<int64_t>::min();
            if (i == 1) values[0] = std::numeric_limits<int64_t>::max();
            given.push_back(values);
            trace += tarnwick::FormatRecord(ops[i], 1000 + i, 7 + i, static_cast<uint32_t>(40 + i),
                                            values.data(), static_cast<uint32_t>(values.size()),
                                            bytes, sizeof bytes, true, text,
                                            static_cast<uint32_t>(std::strlen(text))) +
                     "\n";
        }
        std::vector<term::TraceRecord> read;
        term::TraceReader reader([&read](const term::TraceRecord& r) { read.push_back(r); });
        reader.Feed(trace.data(), trace.size());
        reader.Finish();
        ASSERT_EQ(reader.status(), Status::Whole) << reader.problem();
        EXPECT_EQ(reader.unknownRecords(), 0u);
        ASSERT_EQ(read.size(), ops.size());
        for (size_t i = 0; i < ops.size(); ++i) {
            const term::TraceRecord& r = read[i];
            SCOPED_TRACE(tarnwick::trace::Info(ops[i]).name);
            EXPECT_EQ(r.op, ops[i]);
            EXPECT_EQ(r.start, 1000 + i);
            EXPECT_EQ(r.took, 7 + i);
            EXPECT_EQ(r.thread, 40 + i);
            EXPECT_EQ(r.present, (1u << given[i].size()) - 1);
            EXPECT_EQ(std::vector<int64_t>(r.values, r.values + given[i].size()), given[i]);
            EXPECT_TRUE(r.hasData);
            EXPECT_EQ(r.data, std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
            EXPECT_EQ(r.text, text);
        }
    }
}

}  // namespace
}  // namespace term_test

namespace term_test {
namespace {

// A later part of a long session (the files kept after rotations are its
// last two) begins an hour in: its chart spans the part's own records, not
// the hour before them, which would leave them a few pixels at its right.
TEST(TermFromTrace, ALaterPartIsChartedFromItsFirstRecord) {
    std::string text = std::string(kHead).replace(std::string(kHead).find("records\n"), 0,
                                                  "part 2\n");
    for (int i = 0; i < 10; ++i) {
        const std::string at = std::to_string(3600000000ull + i * 1000000ull);
        const std::string user = std::to_string(i + 1);
        text += at + " 7 call Write handle=1 length=5 user=" + user + " flags=0 result=0 took=40\n" +
                at.substr(0, at.size() - 4) + "6000 12 report OnOutputComplete result=0 flags=0 user=" +
                user + " sent=5 handle=1 took=15\n";
    }
    text += "3610000000 0 trace End dropped=0 took=0\n";
    const TraceReading r = ReadTrace(text);
    ASSERT_EQ(r.status, Status::Whole) << r.problem;
    ASSERT_EQ(r.snapshot.writes.size(), 10u);
    FILE* file = std::tmpfile();
    term::WriteSvgChart(r.snapshot, "part 2", file);
    const std::string chart = ReadAll(file);
    // The bars of the writes, one a second over ten seconds, across the plot.
    std::vector<double> bars;
    for (size_t at = 0; (at = chart.find("<rect x=\"", at)) != std::string::npos; ++at) {
        const size_t end = chart.find('>', at);
        if (chart.substr(at, end - at).find("fill=\"#2e7d32\"") == std::string::npos) continue;
        bars.push_back(std::stod(chart.substr(at + 9)));
    }
    ASSERT_GE(bars.size(), 10u) << chart;
    const auto [left, right] = std::minmax_element(bars.begin(), bars.end());
    EXPECT_GT(*right - *left, 500) << "the part's ten seconds are squeezed into "
                                   << (*right - *left) << " pixels";
    EXPECT_FALSE(Contains(chart, ">0 ms<")) << "the axis begins at the session's start";
    EXPECT_TRUE(Contains(chart, ">3600000 ms<"));
}

// A claim a device service keeps for months: the lines of a part fifty days
// in carry the times since the session began, as its chart and dump do,
// not those times cut to 32 bits of milliseconds.
TEST(TermFromTrace, TheLinesOfAPartMonthsIntoASessionHaveItsTimes) {
    const std::string head = kHead;
    const TraceReading r = ReadTrace(
        head.substr(0, head.find("records\n")) + "part 9\nrecords\n" +
        "4320000000000 7 call Write handle=1 length=5 user=1 flags=0 result=0 took=40\n"
        "4320000006000 12 report OnOutputComplete result=0 flags=0 user=1 sent=5 handle=1 "
        "took=15\n"
        "4320000009000 0 trace End dropped=0 took=0\n");
    ASSERT_EQ(r.status, Status::Whole) << r.problem;
    ExpectLinesInOrder(r.lines, {"[4320000000 ms] host      Write 5 bytes",
                                 "[4320000006 ms] port      OUTPUT_COMPLETE handle 1 user 1",
                                 "[4320000009 ms] trace     the trace's end"});
    EXPECT_EQ(r.snapshot.writes.at(0).endMicros, 4320000006000u);
}

}  // namespace
}  // namespace term_test
