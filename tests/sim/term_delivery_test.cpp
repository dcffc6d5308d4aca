// tarnwick-term's exit status and last line tell what reached the device:
// the run waits for the final report of every write it made, under its
// patience, and any write that did not complete makes the status 3.
#include <fstream>

#include "include/tarnwick.h"
#include "platform/sim/sim_kernel.h"
#include "tests/sim/term_fixture.h"

namespace term_test {
namespace {

std::string Summary(const std::string& out) {
    const std::vector<std::string> lines = Untimed(out);
    return lines.empty() ? "" : lines.back();
}

// The port time a line was printed at, from its "[  2580 ms] " stamp.
long StampOf(const std::string& out, const std::string& part) {
    const size_t at = out.find(part);
    if (at == std::string::npos) return -1;
    const size_t start = out.rfind('[', at);
    return std::stol(out.substr(start + 1));
}

TEST(TermDelivery, ExitStatusAndSummaryTellWhatReachedTheDevice) {
    const std::string receipt(1920, 'R');
    const struct {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        std::string device;  // what the device got, where it tells
        std::string summary;
    } cases[] = {
        // 2 s of receipt at 9600 bit/s, far past the 500 ms --wait: the cut
        // queued behind it still goes out.
        {"queued past --wait",
         {"--no-echo", "--send", receipt, "--send", "cut"},
         0, receipt + "cut",
         "writes: 2 made, 2 completed, 0 cancelled, 0 timed out without completing; "
         "1923 of 1923 bytes sent"},
        {"no CTS", {"--handshake", "cts", "-e", "cts off", "--send", "abc"}, 3, "",
         "writes: 1 made, 0 completed, 0 cancelled, 1 timed out without completing; "
         "0 of 3 bytes sent"},
        {"cleared", {"--handshake", "cts", "-e", "cts off", "--send", "abc", "-e", "clear output"},
         3, "",
         "writes: 1 made, 0 completed, 1 cancelled, 0 timed out without completing; "
         "0 of 3 bytes sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TermRun run = RunTerm(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        if (!c.device.empty()) {
            EXPECT_EQ(sim::FindDevice("COM1")->OutputText(), c.device);
        }
        EXPECT_EQ(Summary(run.out), "host      " + c.summary) << run.out;
    }
}

// 20 KiB in 80 writes takes 21 s at 9600 bit/s: the unplug at 3 s cuts it.
TEST(TermDelivery, FileCutShortSaysHowMuchWentAndWhatWasCancelled) {
    const std::string logo = ::testing::TempDir() + "term_delivery_cut.bin";
    std::ofstream(logo, std::ios::binary) << std::string(20480, 'L');
    const TermRun run = RunTerm({"--no-echo", "-e", "later 3000 unplug", "--send-file", logo});
    EXPECT_EQ(run.exitCode, 3) << run.out;
    EXPECT_TRUE(Contains(run.out, "device    adapter pulled out")) << run.out;
    // What went before the unplug completed; the rest was cancelled.
    const std::string summary = Summary(run.out);
    EXPECT_EQ(summary.rfind("host      writes: 80 made, ", 0), 0u) << summary;
    EXPECT_TRUE(Contains(summary, " cancelled, 0 timed out without completing; ")) << summary;
    EXPECT_TRUE(Contains(summary, " of 20480 bytes sent")) << summary;
    EXPECT_FALSE(Contains(summary, "20480 of 20480")) << summary;
    EXPECT_TRUE(Contains(run.out, " of 20480 bytes sent in ")) << run.out;
}

// The patience is counted on the virtual clock from the end of --wait (or the
// last report that moved a write on) to the clear that gives up.
TEST(TermDelivery, PatienceIsItsOwnOptionAndNotTheWait) {
    const struct {
        std::vector<std::string> extra;
        long givenUpMs;  // claim 70 ms, --wait, then the patience
    } cases[] = {
        {{"--patience", "2000"}, 70 + 500 + 2000},
        {{"--patience", "2000", "--wait", "100"}, 70 + 100 + 2000},
        // 10 s and twice the write time-out.
        {{}, 70 + 500 + 12000},
        {{"--timeout", "3000"}, 70 + 500 + 16000},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--handshake", "cts", "-e", "cts off", "--send", "abc"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(args.back());
        const TermRun run = RunTerm(args);
        EXPECT_EQ(run.exitCode, 3);
        const long givenUp = StampOf(run.out, "host      Clear CLEAR_OUTPUT ");
        // Looked at every 50 ms; the clear itself takes a moment.
        EXPECT_GE(givenUp, c.givenUpMs) << run.out;
        EXPECT_LE(givenUp, c.givenUpMs + 150) << run.out;
    }
}

// A --send-file write in progress is given the line time of what it still
// has to send before its patience begins, as the wait at the end does: one
// 4096-byte write needs 4.3 s at 9600 bit/s, more than a 2 s patience.
TEST(TermDelivery, FileSendPatienceBeginsOnceTheLineCouldHaveSentIt) {
    const std::string file = ::testing::TempDir() + "term_delivery_slow.bin";
    std::ofstream(file, std::ios::binary) << std::string(4096, 'S');
    const struct {
        const char* what;
        std::vector<std::string> before;
        int exitCode;
        const char* told;
    } cases[] = {
        {"slow line", {"--no-echo"}, 0, ": 4096 of 4096 bytes sent in "},
        // Held by CTS, nothing moves it on: given up once the line time and
        // the patience have passed.
        {"held", {"--no-echo", "--handshake", "cts", "-e", "cts off"}, PORT_E_TIMEOUT,
         "no report for 2000 ms, given up waiting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.before;
        for (const char* a : {"--patience", "2000", "--chunk", "4096", "--send-file"}) {
            args.push_back(a);
        }
        args.push_back(file);
        const TermRun run = RunTerm(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        EXPECT_TRUE(Contains(run.out, c.told)) << run.out;
        if (c.exitCode != 0) {
            const long given = StampOf(run.out, "given up waiting");
            EXPECT_GE(given, 70 + 4267 + 2000) << run.out;
            EXPECT_LE(given, 70 + 4267 + 2000 + 150) << run.out;
        }
    }
}

// A script whose own steps take more than ten minutes of port time runs to
// its end: a long --wait, and a file that needs 11 min at 1200 bit/s. The
// guard against a stuck script ends the process with an abort instead, with
// no release, no summary and the outputs left in their partial files.
TEST(TermDelivery, LongScriptedStepsRunToTheirEnd) {
    const std::string file = ::testing::TempDir() + "term_delivery_long.bin";
    std::ofstream(file, std::ios::binary) << std::string(80000, 'L');
    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* summary;
    } cases[] = {
        {"--wait", {"--no-echo", "--send", "x", "--wait", "700000"},
         "writes: 1 made, 1 completed, 0 cancelled, 0 timed out without completing; "
         "1 of 1 bytes sent"},
        {"--send-file", {"--no-echo", "--baud", "1200", "--chunk", "4000", "--send-file", file},
         "writes: 20 made, 20 completed, 0 cancelled, 0 timed out without completing; "
         "80000 of 80000 bytes sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TermRun run = RunTerm(c.args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(Summary(run.out), std::string("host      ") + c.summary);
    }
}

// A write still held by CTS when the patience runs out is under way at the
// port, where the release would switch to no flow control and finish it
// unreported. The run clears it first: its report says what it sent, the
// last line counts that as timed out, and nothing goes out after.
TEST(TermDelivery, SummaryCountsWhatAGivenUpWriteStillSent) {
    const std::string file = ::testing::TempDir() + "term_delivery_held.bin";
    std::ofstream(file, std::ios::binary) << std::string(4096, 'H');
    const struct {
        const char* what;
        const char* cts;
        bool someSent;
    } cases[] = {
        {"held from the start", "cts off", false},
        // 4096 bytes take 4.3 s at 9600 bit/s: CTS drops a third of the way.
        {"held part way", "later 1500 cts off", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TermRun run = RunTerm({"--no-echo", "--handshake", "cts", "-e", c.cts, "--patience",
                                     "2000", "--chunk", "4096", "--send-file", file});
        // The file step's own wait gave up first, and its result is the status.
        EXPECT_EQ(run.exitCode, PORT_E_TIMEOUT) << run.out;
        const size_t got = sim::FindDevice("COM1")->OutputText().size();
        EXPECT_EQ(got > 0, c.someSent) << got;
        EXPECT_LT(got, 4096u);
        EXPECT_EQ(Summary(run.out),
                  "host      writes: 1 made, 0 completed, 0 cancelled, 1 timed out without "
                  "completing; " +
                      std::to_string(got) + " of 4096 bytes sent")
            << run.out;
    }
}

}  // namespace
}  // namespace term_test
