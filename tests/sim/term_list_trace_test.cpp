// --list tells, for every port and for each configured device, whether a
// Claim would trace it, as the library reads the registry at a Claim.
#include <fstream>
#include <string>

#include "tests/sim/term_fixture.h"

namespace term_test {
namespace {

// Imports one registry file with a library-wide trace key and four device sections, runs --list on
// it, and looks for the trace verdict of each. The four sections differ only in their trace
// values, so each verdict comes down to those: an empty folder, a complete setting, a value of the
// wrong type, and none at all.
TEST(TermList, ShowsWhetherEachPortAndDeviceIsTraced) {
    const std::string path = ::testing::TempDir() + "term_trace.reg";
    const std::string base = "[HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\";
    // Shared by all four sections, so that a difference in their trace lines can't come from the
    // port settings. BaudRate 6 is a table code, listed as 9600 bit/s.
    const std::string device =
        "\"Port\"=\"COM1\"\n\"OutputBuf\"=dword:00001000\n\"Timeout\"=dword:000003e8\n"
        "\"PortFlag\"=dword:00000000\n\"Handshake\"=dword:00000000\n\"BaudRate\"=dword:00000006\n"
        "\"Parity\"=dword:00000000\n\"BitLength\"=dword:00000001\n\"Stop\"=dword:00000000\n";
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // the file before RunTerm reads it.
    std::ofstream(path) << "Windows Registry Editor Version 5.00\n\n"
                        << "[HKEY_LOCAL_MACHINE\\Software\\TRELK\\OPOS\\LineWarden1.0]\n"
                        << "\"TraceFolder\"=\"C:\\\\Traces\\\\\"\n\"TraceLimit\"=dword:00000064\n\n"
                        << base << "Excluded]\n" << device << "\"TraceFolder\"=\"\"\n\n"
                        << base << "Reader]\n" << device << "\"TraceFolder\"=\"D:\\\\Cards\"\n"
                        << "\"TraceData\"=dword:00000001\n\n"
                        << base << "Wrong]\n" << device << "\"TraceFolder\"=\"D:\\\\T\"\n"
                        << "\"TraceLimit\"=\"64\"\n\n"
                        << base << "Plain]\n" << device << "\n";
    const TermRun run = RunTerm({"--list", "--import-reg", path});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // TraceLimit 0x64 is listed as 100 KiB; Reader sets none and gets 4096. Plain has no trace
    // values and falls back to the library's key, while Excluded's empty folder overrides that
    // key.
    const char* const lines[] = {
        "Field trace of every port (HKEY_LOCAL_MACHINE\\Software\\TRELK\\OPOS\\LineWarden1.0): on "
        "(the library's key): folder C:\\Traces, files of at most 100 KiB, data lengths only; but "
        "the folder is missing or no real folder, so no file is written\n",
        "  Excluded: COM1 9600 bit/s",
        "\n    field trace: off: \"TraceFolder\" is empty (the device's key)\n",
        "\n    field trace: on (the device's key): folder D:\\Cards, files of at most 4096 KiB, "
        "data bytes too; but",
        "\n    field trace: off: \"TraceLimit\" is not REG_DWORD (the device's key)\n",
        "  Plain: COM1",
        "\n    field trace: on (the library's key): folder C:\\Traces, files of at most 100 KiB",
    };
    // Each text is searched for on its own, so the order of the output is not checked.
    for (const char* line : lines) EXPECT_TRUE(Contains(run.out, line)) << line << run.out;
}

}  // namespace
}  // namespace term_test
