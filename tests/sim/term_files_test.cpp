// tarnwick-term's answers for the people who wire devices, on the simulated
// device: the port list, the session log, sending a file, and the one-line
// errors for bad input. The trace and the chart are read by real readers in
// term_files_check.py.
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "platform/sim/sim_kernel.h"
#include "tests/sim/term_fixture.h"
#include "tools/term/file_sender.h"
#include "tools/term/vcd_trace.h"

namespace term_test {
namespace {

std::string Temp(const std::string& name) { return ::testing::TempDir() + name; }

std::string Slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Four devices: one complete, and three refused each by another rule.
std::string DevicesReg() {
    const std::string path = Temp("term_devices.reg");
    const std::string base = "[HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\";
    auto device = [](const std::string& port, const std::string& baud, bool withStop) {
        return "\"Port\"=\"" + port + "\"\n\"OutputBuf\"=dword:00001000\n"
               "\"Timeout\"=dword:000003e8\n\"PortFlag\"=dword:00000001\n"
               "\"Handshake\"=dword:00000002\n\"BaudRate\"=dword:" + baud + "\n"
               "\"Parity\"=dword:00000001\n\"BitLength\"=dword:00000000\n" +
               (withStop ? "\"Stop\"=dword:00000002\n" : "");
    };
    std::ofstream(path) << "Windows Registry Editor Version 5.00\n\n"
                        << base << "Printer]\n" << device("COM1", "00000007", true) << "\n"
                        << base << "Shop\\Scale]\n" << device("COM2", "0000000e", true) << "\n"
                        << base << "NoStop]\n" << device("COM1", "00000006", false) << "\n"
                        << base << "Badport]\n" << device("COM100", "00000006", true) << "\n";
    return path;
}

TEST(TermList, PortsAndDevicesWithTheReasonEachIsRefused) {
    const TermRun run = RunTerm({"--list", "--import-reg", DevicesReg()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "COM ports (the simulated devices):\n"
                                  "  COM1   free: can be opened  (simulated device)\n"))
        << run.out;
    const char* const lines[] = {
        "  Badport: refused (OpenDevice gives PORT_E_CONFIG): \"Port\" is \"COM100\", no port "
        "name from COM1 to COM99\n",
        "  NoStop: refused (OpenDevice gives PORT_E_CONFIG): \"Stop\" cannot be read: it does "
        "not exist\n",
        "  Printer: COM1 19200 bit/s, 7 data bits, parity even, stop bits 2, time-out 1000 ms, "
        "buffer 4096, HANDSHAKE_CTS; every handle also watches DSR; port free: can be opened\n",
        "  Shop\\Scale: refused (OpenDevice gives PORT_E_CONFIG): \"BaudRate\" is 14, above 13\n",
    };
    for (const char* line : lines) EXPECT_TRUE(Contains(run.out, line)) << line << run.out;
    EXPECT_EQ(sim::LiveHandles(), 0);
}

// The Wine suite's own device file, which regedit imports: a REG_EXPAND_SZ
// spelled out in an odd number of bytes is taken, and the device refused
// for its type, as the library does under Wine.
TEST(TermList, TheWineSuitesDeviceFileIsImported) {
    const std::string file = __FILE__;
    const std::string reg = file.substr(0, file.rfind('/')) + "/../wine/fixtures/devices.reg";
    const TermRun run = RunTerm({"--list", "--import-reg", reg});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "  WineTest\\Refused\\PortType: refused (OpenDevice gives "
                                  "PORT_E_CONFIG): \"Port\" is REG_EXPAND_SZ, not REG_SZ\n"))
        << run.out;
}

TEST(TermList, PortClaimedBySessionIsInUseAndNotOpened) {
    const TermRun run = RunTerm({"-e", "list", "-e", "release", "-e", "list"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    const size_t claimed = run.out.find("COM1   in use: claimed through Tarnwick.dll");
    const size_t released = run.out.find("COM1   free: can be opened");
    EXPECT_NE(claimed, std::string::npos) << run.out;
    EXPECT_NE(released, std::string::npos) << run.out;
    EXPECT_LT(claimed, released);
    // The list looked at the claim's mutex and left the port alone.
    EXPECT_EQ(sim::FindDevice("COM1")->OpenCount(), 2u);  // the claim, and the list after release
}

TEST(TermLog, HeaderThenEveryLineAsPrinted) {
    const std::string log = Temp("term_session.log");
    const TermRun run = RunTerm({"--port", "COM3", "--baud", "19200", "--log", log, "--send",
                                 "hi there"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string text = Slurp(log);
    const std::vector<std::string> lines = Untimed(text);
    ASSERT_GE(lines.size(), 6u) << text;
    EXPECT_EQ(lines[0], "# tarnwick-term session log");
    EXPECT_EQ(lines[1].rfind("# started:  20", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "# library:  Tarnwick 1.0.0, linked in, over the simulation kernel");
    EXPECT_EQ(lines[3], "# command:  tarnwick-term --port COM3 --baud 19200 --log " + log +
                            " --send 'hi there'");
    EXPECT_EQ(lines[4], "# port:     COM3 19200 bit/s, 8 data bits, parity none, stop bits 1, "
                        "time-out 1000 ms, buffer 4096, HANDSHAKE_NONE");
    // After the header, exactly what the console printed.
    EXPECT_EQ(text.substr(text.find("\n[") + 1), run.out);
}

TEST(TermSendFile, WritesOfTheChunkSizeUnderTheFlagsAndNoProgressOffTerminal) {
    const std::string path = Temp("term_logo.bin");
    std::string logo;
    for (int i = 0; i < 250; ++i) logo += static_cast<char>(i);
    std::ofstream(path, std::ios::binary) << logo;
    const TermRun run = RunTerm({"--handshake", "cts", "--flags", "no-handshake", "--chunk",
                                 "100", "--send-file", path, "--no-echo"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(sim::FindDevice("COM1")->OutputText(), logo);
    EXPECT_TRUE(Contains(run.out, "send-file " + path + ": 250 bytes in 3 writes of at most 100"));
    for (const char* write : {"Write 100 bytes ", "Write 50 bytes "}) {
        EXPECT_TRUE(Contains(run.out, write)) << run.out;
    }
    EXPECT_TRUE(Contains(run.out,
                         "OUTPUT_COMPLETE handle 1 user 3, 50 bytes sent, flags WRITE_NO_HANDSHAKE"))
        << run.out;
    EXPECT_TRUE(Contains(run.out, "send-file " + path + ": 250 of 250 bytes sent in ")) << run.out;
    EXPECT_FALSE(Contains(run.out, "\r")) << "a progress line off a terminal";
}

// A chunk near 4 GiB is one write of the whole file; on a 32-bit build the
// sum of the size and the chunk would wrap.
TEST(TermSendFile, ChunkLargerThanTheFileIsOneWrite) {
    const std::string path = Temp("term_small.bin");
    std::ofstream(path, std::ios::binary) << std::string(40, 'z');
    const TermRun run = RunTerm({"--chunk", "4294967295", "--send-file", path, "--no-echo"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(Contains(run.out, "send-file " + path + ": 40 bytes in 1 write of at most 40\n"))
        << run.out;
    EXPECT_TRUE(Contains(run.out, "send-file " + path + ": 40 of 40 bytes sent in ")) << run.out;
    EXPECT_EQ(sim::FindDevice("COM1")->OutputText(), std::string(40, 'z'));
}

// The values of --send and --send-file are taken as given, leading blanks
// and all, not split again as a typed command would be.
TEST(TermSendFile, ValuesKeepTheirLeadingBlanks) {
    struct InDir {
        char before[4096] = "/";
        explicit InDir(const std::string& dir) {
            EXPECT_NE(getcwd(before, sizeof before), nullptr);
            EXPECT_EQ(chdir(dir.c_str()), 0);
        }
        ~InDir() { EXPECT_EQ(chdir(before), 0); }
    } inTemp(::testing::TempDir());
    std::ofstream(" lead.bin", std::ios::binary) << "from the file";
    const TermRun run = RunTerm({"--send", "  two blanks|", "--send-file", " lead.bin",
                                 "--no-echo"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(sim::FindDevice("COM1")->OutputText(), "  two blanks|from the file");
}

TEST(TermSendFile, ProgressLineOnTerminalOnly) {
    const std::string path = Temp("term_block.bin");
    std::ofstream(path, std::ios::binary) << std::string(200, 'x');
    const std::string log = Temp("term_progress.log");
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    FILE* out = fdopen(slave, "w");
    FILE* err = std::tmpfile();
    const char* argv[] = {"tarnwick-term", "--no-echo", "--chunk", "50", "--send-file",
                          path.c_str(), "--log", log.c_str()};
    const int code = term::RunTerm(8, argv, out, err);
    std::fclose(out);
    std::fclose(err);
    std::string shown;
    char buffer[4096];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0) shown.append(buffer, n);
    close(master);
    EXPECT_EQ(code, 0) << shown;
    // Redrawn in place, below the lines printed meanwhile.
    EXPECT_TRUE(Contains(shown, "\rsend-file " + path + ": 0 of 200 bytes, rate not known yet"))
        << shown;
    EXPECT_TRUE(Contains(shown, "\rsend-file " + path + ": 50 of 200 bytes, ")) << shown;
    EXPECT_TRUE(Contains(shown, " B/s, 0.3 s left")) << shown;
    EXPECT_TRUE(Contains(shown, "send-file " + path + ": 200 of 200 bytes sent in ")) << shown;
    EXPECT_FALSE(Contains(Slurp(log), "left")) << "the log has no progress line";
}

// A folder opens as an empty stream: given as a script it ran nothing.
TEST(TermScript, FolderIsABadCommandAndNothingRuns) {
    const TermRun run = RunTerm({"--script", ::testing::TempDir(), "--send", "never"});
    EXPECT_EQ(run.exitCode, 2) << run.out;
    EXPECT_TRUE(Contains(run.out, "host      bad command: script: " + ::testing::TempDir() +
                                      ": is a folder, not a file\n"))
        << run.out;
    EXPECT_FALSE(Contains(run.out, "\"never\""));
}

// Bad input is refused before any file is written: what the files held
// before the run, they hold after it, and a file the run made is gone again.
TEST(TermBadInput, OneLineAndExitTwoAndNoFileTouched) {
    const std::string empty = Temp("term_empty.bin");
    std::ofstream(empty).flush();
    const std::string keep = Temp("term_keep.log");
    const std::string logo = Temp("term_keep_logo.bin");
    const std::string script = Temp("term_keep_script.txt");
    const std::string link = Temp("term_keep_link.log");
    const std::string fresh = Temp("term_fresh.out");
    const std::string big = Temp("term_big.bin");
    // Sparse: one byte more than may be sent, and no disk used for it.
    std::ofstream(big).flush();
    ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(term::kMaxSendFileBytes + 1)), 0);
    const std::string tooBig = std::to_string(term::kMaxSendFileBytes + 1);
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--send-file", "/nonexistent/logo.bin"},
         "tarnwick-term: --send-file /nonexistent/logo.bin: cannot be read (No such file or "
         "directory)\n"},
        {{"--send-file", empty},
         "tarnwick-term: --send-file " + empty + ": the file is empty; there is nothing to send\n"},
        // (Without the device, a run that took it would end at the claim.)
        {{"--send-file", big, "--no-device"},
         "tarnwick-term: --send-file " + big + ": " + tooBig + " bytes, more than the " +
             std::to_string(term::kMaxSendFileBytes) + " a file to send may have\n"},
        {{"--send-file", "/dev/null"},
         "tarnwick-term: --send-file /dev/null: is not a file on a disk but a device or a pipe\n"},
        {{"--send-file", ::testing::TempDir()},
         "tarnwick-term: --send-file " + ::testing::TempDir() + ": is a folder, not a file\n"},
        {{"--log", ::testing::TempDir(), "--send", "x"},
         "tarnwick-term: --log " + ::testing::TempDir() + ": is a folder, not a file\n"},
        {{"--log", "/nonexistent/dir/x.log", "--send", "x"},
         "tarnwick-term: --log /nonexistent/dir/x.log: cannot be written (No such file or "
         "directory)\n"},
        {{"--trace", "/nonexistent/x.vcd", "--send", "x"},
         "tarnwick-term: --trace /nonexistent/x.vcd: cannot be written (No such file or "
         "directory)\n"},
        {{"--chart", "/proc/x.svg", "--send", "x"}, "tarnwick-term: --chart /proc/x.svg: cannot "
                                                   "be written ("},
        {{"--log", "/dev/null", "--send", "x"},
         "tarnwick-term: --log /dev/null: is not a file on a disk but a device or a pipe\n"},
        // The files to send are looked at before any output is opened.
        {{"--log", keep, "--trace", fresh, "--send-file", "/nonexistent/logo.bin"},
         "tarnwick-term: --send-file /nonexistent/logo.bin: cannot be read"},
        // An output is no input and no other output, by any of its names.
        {{"--send-file", logo, "--log", logo},
         "tarnwick-term: --log " + logo + ": is the same file as --send-file " + logo + "\n"},
        {{"--chart", Temp("./term_keep_logo.bin"), "--send-file", logo},
         "tarnwick-term: --chart " + Temp("./term_keep_logo.bin") +
             ": is the same file as --send-file " + logo + "\n"},
        {{"--script", script, "--trace", script},
         "tarnwick-term: --trace " + script + ": is the same file as --script " + script + "\n"},
        {{"--log", fresh, "--trace", fresh, "--send", "x"},
         "tarnwick-term: --trace " + fresh + ": is the same file as --log " + fresh + "\n"},
        {{"--log", link, "--chart", keep, "--send", "x"},
         "tarnwick-term: --chart " + keep + ": is the same file as --log " + link + "\n"},
    };
    for (const auto& c : cases) {
        std::ofstream(keep) << "kept\n";
        std::ofstream(logo, std::ios::binary) << "logo";
        std::ofstream(script) << "send x\n";
        unlink(link.c_str());
        ASSERT_EQ(symlink(keep.c_str(), link.c_str()), 0);
        unlink(fresh.c_str());
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const TermRun run = RunTerm(c.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "") << "nothing was started";
        EXPECT_EQ(Slurp(keep), "kept\n");
        EXPECT_EQ(Slurp(logo), "logo");
        EXPECT_EQ(Slurp(script), "send x\n");
        EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "a file made by a refused run is left";
    }
}

// A pty delivers at once: 190 bytes at 19200 bit/s (99 ms on a real line)
// reported 89 ms after the start. Drawn from time 0, the first start bit
// would be no edge and a UART decoder would misread the burst.
TEST(TermTrace, BurstReportedSoonerThanItsCharactersStartsAfterAnIdleBit) {
    term::TimelineSnapshot t;
    t.baudRate = 19200;
    t.frameBits = 10;
    t.bursts = {{89000, std::string(190, 'x')}, {90000, "y"}};
    const std::vector<term::BurstSpan> spans = term::BurstSpans(t);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].startMicros, 53u);
    EXPECT_EQ(spans[0].endMicros, 53u + 98958);
    // The next one follows it on the line.
    EXPECT_EQ(spans[1].startMicros, spans[0].endMicros);
}

// A file sent draws as one bar with its totals, its writes one by one only
// when few; the picture of a long send stays a screen or two, with the time
// axis above the lanes and below them.
TEST(TermChart, FileSentIsOneBarAndThePictureStaysAScreenOrTwo) {
    const std::string path = Temp("term_chart_logo.bin");
    std::ofstream(path, std::ios::binary) << std::string(12800, 'L');
    const std::string chart = Temp("term_chart.svg");
    const struct {
        const char* chunk;
        const char* writes;
        bool detailed;
    } cases[] = {{"16", "800 writes", false}, {"5000", "3 writes", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.writes);
        const TermRun run = RunTerm({"--baud", "115200", "--no-echo", "--chunk", c.chunk,
                                     "--send-file", path, "--chart", chart});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string svg = Slurp(chart);
        const size_t at = svg.find("height=\"");
        ASSERT_NE(at, std::string::npos);
        EXPECT_LE(std::stod(svg.substr(at + 8)), 2 * 1080.0) << "taller than two screens";
        EXPECT_TRUE(Contains(svg, ">send-file " + path + ": 12800 of 12800 bytes sent, " +
                                      c.writes + ": " + (c.writes[0] == '8' ? "800" : "3") +
                                      " complete</text>"))
            << svg;
        EXPECT_EQ(Contains(svg, ">user 2</text>"), c.detailed);
        size_t zeros = 0;
        for (size_t i = svg.find(">0 ms<"); i != std::string::npos; i = svg.find(">0 ms<", i + 1)) {
            ++zeros;
        }
        EXPECT_EQ(zeros, 2u) << "the axis at the top and the bottom";
    }
}

// The bytes sent go on the tx lane from each write's reports. At 9600 bit/s
// a character takes 1041.7 us; the line idles 105 us first.
TEST(TermTrace, SentBytesLieWhereTheReportsPutThem) {
    auto write = [](uint64_t start, uint32_t length, uint32_t flags,
                    std::vector<term::WriteReport> reports) {
        term::WriteSpan w;
        w.startMicros = start;
        w.length = length;
        w.flags = flags;
        w.bytes = std::string(length, 'w');
        w.reports = std::move(reports);
        return w;
    };
    const struct {
        const char* what;
        std::vector<term::WriteSpan> writes;
        std::vector<term::TxSpan> want;  // start, end, write, from, to
    } cases[] = {
        {"bytes before a time-out go at once; the rest end at the completion",
         {write(1000, 10, 0, {{50000, OUTPUT_TIMEOUT, 4}, {80000, OUTPUT_COMPLETE, 10}})},
         {{1000, 5167, 0, 0, 4}, {73750, 80000, 0, 4, 10}}},
        {"writes reported at once (a pty) follow each other on the line",
         {write(0, 5, 0, {{2000, OUTPUT_COMPLETE, 5}}), write(0, 5, 0, {{2000, OUTPUT_COMPLETE, 5}})},
         {{105, 5313, 0, 0, 5}, {5313, 10521, 1, 0, 5}}},
        {"a write goes after the line is free and not before its Write call",
         {write(0, 2, 0, {{30000, OUTPUT_COMPLETE, 2}}),
          write(29000, 2, 0, {{31000, OUTPUT_COMPLETE, 2}})},
         {{27917, 30000, 0, 0, 2}, {30000, 32083, 1, 0, 2}}},
        {"the first bytes of a cleared write go at once; a queued one sends none",
         {write(1000, 20, 0, {{60000, OUTPUT_CANCELLED, 3}}),
          write(1000, 20, 0, {{60000, OUTPUT_CANCELLED, 0}})},
         {{1000, 4125, 0, 0, 3}}},
        {"a write that waits for the reply completes after it, not as its last byte goes",
         {write(1000, 2, WRITE_WAIT_REPLY, {{90000, OUTPUT_COMPLETE, 2}})},
         {{1000, 3083, 0, 0, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        term::TimelineSnapshot t;
        t.baudRate = 9600;
        t.frameBits = 10;
        t.writes = c.writes;
        term::WriteSpan refused = write(0, 8, 0, {});
        refused.refusedCode = PORT_E_ILLEGAL;
        refused.ended = true;
        t.writes.push_back(refused);
        const std::vector<term::TxSpan> got = term::TxSpans(t);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].startMicros, c.want[i].startMicros) << i;
            EXPECT_EQ(got[i].endMicros, c.want[i].endMicros) << i;
            EXPECT_EQ(got[i].write, c.want[i].write) << i;
            EXPECT_EQ(got[i].from, c.want[i].from) << i;
            EXPECT_EQ(got[i].to, c.want[i].to) << i;
        }
    }
}

}  // namespace
}  // namespace term_test

namespace term_test {
namespace {

// Named by the test, as ctest runs the tests of this file side by side.
struct Outputs {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string log = Temp("term_" + name + ".log");
    const std::string trace = Temp("term_" + name + ".vcd");
    const std::string chart = Temp("term_" + name + ".svg");
    std::vector<std::string> Args() const {
        return {"--log", log, "--trace", trace, "--chart", chart};
    }
    void Yesterday() const {
        for (const std::string& p : {log, trace, chart}) std::ofstream(p) << "yesterday\n";
    }
    void ExpectAsYesterday() const {
        for (const std::string& p : {log, trace, chart}) {
            EXPECT_EQ(Slurp(p), "yesterday\n") << p;
            EXPECT_NE(access((p + ".partial").c_str(), F_OK), 0) << p << ".partial is left";
        }
    }
};

// The registry import comes before any output is touched.
TEST(TermOutputs, RefusedRegistryFileLeavesEveryOutputAsItWas) {
    const Outputs o;
    o.Yesterday();
    const std::string reg = Temp("term_outputs_bad.reg");
    std::ofstream(reg) << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\X]\n"
                          "\"Port\"=frobnicate\n";
    std::vector<std::string> args = o.Args();
    args.insert(args.end(), {"--import-reg", reg, "--send", "x"});
    const TermRun run = RunTerm(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err.rfind("tarnwick-term: --import-reg " + reg + ": ", 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
    o.ExpectAsYesterday();
}

// A disk that fills (here a file size limit, which fails the writes the same
// way) cuts no file silently: each output that could not be written whole
// gets a line, the run exits 4, and yesterday's file stays.
TEST(TermOutputs, OutputNotWrittenWholeIsReportedAndTheOldOneKept) {
    const Outputs o;
    o.Yesterday();
    std::vector<std::string> args = o.Args();
    args.insert(args.begin(), "--demo");
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 2048;  // the demo's log, trace and chart are each larger
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const TermRun run = RunTerm(args);
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(run.exitCode, 4);
    for (const std::string& line :
         {"--log " + o.log, "--trace " + o.trace, "--chart " + o.chart}) {
        EXPECT_TRUE(Contains(run.err, "tarnwick-term: " + line +
                                          ": cannot be written (File too large); the file is as "
                                          "it was\n"))
            << run.err;
    }
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 3) << run.err;
    o.ExpectAsYesterday();
}

// Written whole, each output replaces yesterday's and leaves nothing beside it.
TEST(TermOutputs, WholeOutputsReplaceTheOldOnes) {
    const Outputs o;
    o.Yesterday();
    std::vector<std::string> args = o.Args();
    args.insert(args.end(), {"--send", "x"});
    const TermRun run = RunTerm(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Slurp(o.log).rfind("# tarnwick-term session log\n", 0), 0u);
    EXPECT_EQ(Slurp(o.trace).rfind("$date", 0), 0u) << Slurp(o.trace).substr(0, 100);
    EXPECT_TRUE(Contains(Slurp(o.chart), "</svg>"));
    for (const std::string& p : {o.log, o.trace, o.chart}) {
        EXPECT_NE(access((p + ".partial").c_str(), F_OK), 0) << p;
    }
}

// A link stays a link: the file it names is the one replaced.
TEST(TermOutputs, LinkedOutputReplacesTheFileItNames) {
    const Outputs o;
    o.Yesterday();
    const std::string link = Temp("term_linked.log");
    unlink(link.c_str());
    ASSERT_EQ(symlink(o.log.c_str(), link.c_str()), 0);
    const TermRun run = RunTerm({"--log", link, "--send", "x"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    char target[4096] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << "the link was replaced";
    EXPECT_EQ(target, o.log);
    EXPECT_EQ(Slurp(o.log).rfind("# tarnwick-term session log\n", 0), 0u);
}

}  // namespace
}  // namespace term_test
