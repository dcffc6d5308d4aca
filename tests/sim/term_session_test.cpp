// tarnwick-term sessions on the simulated device: the demo's events, and the
// exit status and teardown when an operation fails.
#include <fstream>

#include "platform/sim/sim_kernel.h"
#include "tests/sim/term_fixture.h"

namespace term_test {
namespace {

// Nothing of the session may outlive it: threads, kernel objects, memory.
void ExpectNothingLeft() {
    EXPECT_EQ(sim::LiveThreads(), 0);
    EXPECT_EQ(sim::LiveHandles(), 0);
    EXPECT_EQ(sim::LiveAllocations(), 0);
}

// The reports printed for one kind of thread, in their order. Each thread's
// own reports have a fixed order; between threads only time orders them, and
// two threads can act at the same instant.
std::vector<std::string> EventsOf(const std::string& out, const std::string& threadKind) {
    std::vector<std::string> events;
    for (const std::string& line : Untimed(out)) {
        if (line.rfind(threadKind + " ", 0) == 0 && Contains(line, ": ")) {
            // The thread kind is padded to ten columns, so the report starts at 10 and ends before
            // the first colon: "monitor   STATUS_READY handle 1: ..." gives "STATUS_READY handle
            // 1".
            events.push_back(line.substr(10, line.find(':') - 10));
        }
    }
    return events;
}

// Adds up the receiver's reports, because how the bytes are split among them is not what the tests
// check.
uint32_t BytesReceived(const std::string& out) {
    uint32_t total = 0;
    for (const std::string& line : Untimed(out)) {
        // The prefix "receiver  data " is 15 characters long. The conversion reads the digits
        // after it and ignores the rest of the line, but throws if there are none.
        if (line.rfind("receiver  data ", 0) == 0) total += std::stoul(line.substr(15));
    }
    return total;
}

TEST(TermSession, DemoShowsEveryKindOfEventAndExitsCleanly) {
    const TermRun run = RunTerm({"--demo"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::vector<std::string> monitor{
        "STATUS_NOT_READY handle 1", "STATUS_READY handle 1",     // CTS off, on
        "STATUS_NOT_READY handle 1", "STATUS_READY handle 1",     // CTS off, on mid-write
        "COMM_ERROR_FRAMING",
    };
    EXPECT_EQ(EventsOf(run.out, "monitor"), monitor) << run.out;
    std::vector<std::string> port = EventsOf(run.out, "port");
    ASSERT_FALSE(port.empty()) << run.out;
    // The long write is cut off mid-way; where exactly depends on which of
    // two threads runs first at that instant.
    const std::string cutOff = port.back();
    port.pop_back();
    const std::vector<std::string> expectedPort{
        "OUTPUT_COMPLETE handle 1 user 1, 7 bytes sent, flags none",
        "OUTPUT_COMPLETE handle 1 user 2, 5 bytes sent, flags WRITE_PRIORITY",
        "OUTPUT_COMPLETE handle 1 user 3, 24 bytes sent, flags none",
        "OUTPUT_TIMEOUT handle 1 user 42, 77 bytes sent, flags none",
        "OUTPUT_COMPLETE handle 1 user 42, 135 bytes sent, flags none",
        "OUTPUT_COMPLETE handle 1 user 4, 9 bytes sent, flags WRITE_WAIT_REPLY",
    };
    EXPECT_EQ(port, expectedPort) << run.out;
    const char kCutOff[] = "OUTPUT_CANCELLED handle 1 user 50, ";
    ASSERT_EQ(cutOff.rfind(kCutOff, 0), 0u) << cutOff;
    const unsigned long sent = std::stoul(cutOff.substr(sizeof kCutOff - 1));
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, 400u);
    // The queued write is dropped inside Clear, on the host's own thread.
    const std::vector<std::string> host{
        "OUTPUT_CANCELLED handle 1 user 51, 0 bytes sent, flags WRITE_NO_HANDSHAKE"};
    std::vector<std::string> hostReports;
    for (const std::string& e : EventsOf(run.out, "host")) {
        if (e.rfind("OUTPUT_", 0) == 0) hostReports.push_back(e);
    }
    EXPECT_EQ(hostReports, host) << run.out;
    // Everything written while the device echoed came back, and what it sent.
    EXPECT_EQ(BytesReceived(run.out), 7u + 5 + 24 + 135 + 9 + 9) << run.out;
    for (const std::string& line : Untimed(run.out)) {
        if (line.rfind("host ", 0) == 0 && Contains(line, " -> ") &&
            !Contains(line, "-> PORT_SUCCESS")) {
            EXPECT_TRUE(Contains(line, "PORT_E_NOTFOUND (200009): ")) << line;
        }
    }
    const std::vector<std::string> lines = Untimed(run.out);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.end()[-4].rfind("host      Release -> PORT_SUCCESS", 0), 0u);
    EXPECT_EQ(lines.end()[-3], "host      Close handle 1 -> PORT_SUCCESS");
    EXPECT_EQ(lines.end()[-2], "host      driver deleted");
    // The writes the demo cleared are told, and are no failure of the demo;
    // the bytes sent count the cut-off write's, however many those were.
    EXPECT_EQ(lines.end()[-1], "host      writes: 7 made, 5 completed, 2 cancelled, 0 timed out "
                               "without completing; " +
                                   std::to_string(7 + 5 + 24 + 135 + 9 + sent) +
                                   " of 586 bytes sent");
    ExpectNothingLeft();
}

TEST(TermSession, FailingOperationEndsTheRunWithItsCodeAfterTearingDown) {
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* line;  // printed, timestamp and all after it
    } cases[] = {
        {{"--no-device", "-e", "get"}, 200051,
         "host      Claim, claim time-out 1000 ms -> PORT_E_NOPORT (200051): the COM port does "
         "not exist"},
        {{"--port", "COM100", "-e", "get"}, 200003, "-> PORT_E_ILLEGAL (200003): "},
        {{"--device", "Missing", "-e", "get"}, 200010,
         "host      OpenDevice \"Missing\" -> PORT_E_CONFIG (200010): "},
        {{"-e", "set queued-bytes 5", "--send", "never"}, 200101,
         "SetProperty PROP_QUEUED_BYTES = 5 bytes -> PORT_E_READONLY (200101): "},
        {{"--handshake", "cts", "--timeout", "300", "-e", "cts off", "-e", "wait 200", "--send",
          "held"},
         200006, "(after 300 ms)"},
        {{"-e", "frobnicate", "--send", "never"}, 2,
         "host      bad command: unknown command 'frobnicate'"},
        {{"-e", "expect PORT_E_NOTFOUND get", "--send", "never"}, 200002,
         "note      expected PORT_E_NOTFOUND, got PORT_SUCCESS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        const TermRun run = RunTerm(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        EXPECT_TRUE(Contains(run.out, c.line)) << run.out;
        EXPECT_FALSE(Contains(run.out, "\"never\"")) << "the run went on after the failure";
        const std::vector<std::string> lines = Untimed(run.out);
        if (!Contains(c.line, "OpenDevice") && !Contains(c.line, "ILLEGAL")) {
            EXPECT_TRUE(Contains(run.out, "Close handle 1 -> PORT_SUCCESS")) << run.out;
        }
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.end()[-2], "host      driver deleted") << run.out;
        EXPECT_EQ(lines.back().rfind("host      writes: ", 0), 0u) << run.out;
        ExpectNothingLeft();
    }
}

TEST(TermSession, RegistryConfigurationOpensTheDeviceItNames) {
    const std::string path = ::testing::TempDir() + "term_scale.reg";
    // The unnamed stream is destroyed at the end of this statement, which writes out and closes
    // the file before RunTerm reads it.
    std::ofstream(path) << "Windows Registry Editor Version 5.00\n\n"
                           "[HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\Scale]\n"
                           "\"Port\"=\"COM4\"\n\"OutputBuf\"=dword:00001000\n"
                           "\"Timeout\"=dword:000003e8\n\"PortFlag\"=dword:00000002\n"
                           "\"Handshake\"=dword:00000000\n\"BaudRate\"=dword:00000007\n"
                           "\"Parity\"=dword:00000001\n\"BitLength\"=dword:00000000\n"
                           "\"Stop\"=dword:00000000\n";
    // The terminal receives a backslash and an r, and has to turn them into one carriage return,
    // as the output check below shows.
    const TermRun run = RunTerm({"--import-reg", path, "--device", "Scale", "--send", "W\\r",
                             "-e", "get line-status"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(Contains(run.out, "device    simulated device on COM4")) << run.out;
    EXPECT_TRUE(Contains(run.out, "OpenDevice \"Scale\": handle 1 -> PORT_SUCCESS")) << run.out;
    EXPECT_TRUE(Contains(run.out, "GetProperty PROP_LINE_STATUS handle 1 = 0 (STATUS_READY)"))
        << run.out;
    // The simulated device can still be looked up after the run, with its output and its history
    // of line settings.
    sim::Device* device = sim::FindDevice("COM4");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->OutputText(), "W\r");
    // 19200 bit/s, 7 data bits, even parity: the registry's tables applied.
    ASSERT_FALSE(device->CommStateHistory().empty());
    const plat::DCB dcb = device->CommStateHistory().front().dcb;
    EXPECT_EQ(dcb.BaudRate, 19200u);
    EXPECT_EQ(dcb.ByteSize, 7);
    // Registry values are table positions, not the codes used elsewhere: "Parity" 1 becomes 2,
    // even, whereas 1 in PortSettings is odd. Likewise "BaudRate" 7 becomes 19200 and "BitLength"
    // 0 becomes 7 bits.
    EXPECT_EQ(dcb.Parity, 2);
    ExpectNothingLeft();
}

TEST(TermSession, RegistrationExitsWithItsHresult) {
    const TermRun registered = RunTerm({"--register"});
    EXPECT_EQ(registered.exitCode, 0);
    EXPECT_TRUE(Contains(registered.out, "DllRegisterServer -> ERROR_SUCCESS (0)"));
    sim::RegValue value;
    EXPECT_TRUE(sim::GetRegValue("HKEY_LOCAL_MACHINE\\Software\\TRELK\\OPOS\\LineWarden1.0",
                                 "COM", &value));

    // Each run starts a fresh simulated registry, where the key is missing.
    const TermRun unregistered = RunTerm({"--unregister"});
    EXPECT_EQ(unregistered.exitCode, static_cast<int32_t>(0x80070002u));
    EXPECT_TRUE(Contains(unregistered.out,
                         "DllUnregisterServer -> HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) (0x80070002)"));
    ExpectNothingLeft();
}

}  // namespace
}  // namespace term_test
