// tarnwick-term's command line: what it refuses and how, and what the
// settings turn into.
#include <sstream>

#include "include/tarnwick.h"
#include "tests/sim/term_fixture.h"
#include "tools/term/options.h"

namespace term_test {
namespace {

// Runs the whole program once per bad command line and checks the exit status, the two lines on
// the error stream, and that no session began. The cases cover unknown options, missing or
// unwanted values, values out of range, and options that exclude each other.
TEST(TermOptions, BadOptionGivesOneLineErrorThenUsageAndNothingRuns) {
    const struct {
        std::vector<std::string> args;
        // Only a part of the first error line, so a row may leave out the rest, as the one for
        // --flags does with the list of valid names. The time-out 4294967296 is 2^32, one more
        // than 32 bits can hold.
        const char* message;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--baud"}, "--baud needs a value"},
        {{"--baud", "fast"}, "--baud: 'fast' is not a number"},
        {{"--baud", "0"}, "--baud: the rate must be above 0"},
        {{"--timeout", "-5"}, "--timeout: '-5' is not a number"},
        {{"--timeout", "4294967296"}, "--timeout: '4294967296' is not a number"},
        {{"--data-bits", "9"}, "--data-bits: 5, 6, 7 or 8"},
        {{"--parity", "odd1"}, "--parity: none, odd, even, mark or space"},
        {{"--stop-bits", "3"}, "--stop-bits: 1, 1.5 or 2"},
        {{"--handshake", "rts"}, "--handshake: none, cts or dsr"},
        {{"--flags", "priority,fast"}, "--flags: 'fast' is none of"},
        {{"--device="}, "--device: the device name is empty"},
        {{"--demo=yes"}, "--demo takes no value"},
        {{"--import-reg", "/nonexistent.reg"}, "--import-reg /nonexistent.reg: cannot be read"},
        {{"--chunk", "0"}, "--chunk: a write needs at least 1 byte"},
        {{"--log="}, "--log: the file name is empty"},
        {{"--send-file"}, "--send-file needs a value"},
        {{"--list=all"}, "--list takes no value"},
        {{"--from-trace="}, "--from-trace: the file name is empty"},
        {{"--from-trace", "t.trace", "--send", "x"},
         "--from-trace reads a trace and runs no session: --send does not go with it"},
        {{"--baud", "19200", "--from-trace", "t.trace"},
         "--from-trace reads a trace and runs no session: --baud does not go with it"},
    };
    for (const auto& c : cases) {
        const TermRun run = RunTerm(c.args);
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(run.exitCode, 2);
        // The error stream is read line by line: the first must be the message, the second the
        // usage, and a third read must fail. A newline that ends the usage line does not count as
        // a third line.
        std::istringstream err(run.err);
        std::string first, second, third;
        std::getline(err, first);
        std::getline(err, second);
        EXPECT_EQ(first.rfind("tarnwick-term: ", 0), 0u) << first;
        EXPECT_TRUE(Contains(first, c.message)) << first;
        EXPECT_EQ(second.rfind("usage: tarnwick-term", 0), 0u) << second;
        EXPECT_FALSE(std::getline(err, third)) << "more than the error and the usage";
        EXPECT_FALSE(Contains(run.out, "ConnectDll")) << "a session ran despite the bad option";
    }
}

// Calls the parser directly, without a session, and compares the numeric codes it stores. Both
// ways of giving a value are covered, "--parity mark" and "--parity=space".
TEST(TermOptions, WordsBecomeTheLibrarysLineSettingCodes) {
    // The parity and stop-bit codes of PortSettings are not the order in
    // which people name them; a swap would open the port wrongly.
    const struct {
        std::vector<const char*> args;
        // Settings that a row does not name are expected at their defaults: no parity, stop-bit
        // code 0 and 8 data bits. Stop-bit code 1 means 1.5 bits and code 2 means 2 bits.
        uint8_t parity, stopBits, dataBits;
        uint32_t handshake;
    } cases[] = {
        {{"--parity", "none"}, 0, 0, 8, 0},
        {{"--parity", "odd"}, 1, 0, 8, 0},
        {{"--parity", "even"}, 2, 0, 8, 0},
        {{"--parity", "mark", "--stop-bits", "1.5"}, 3, 1, 8, 0},
        {{"--parity=space", "--stop-bits=2", "--data-bits=7"}, 4, 2, 7, 0},
        {{"--handshake", "cts"}, 0, 0, 8, 1},
        {{"--handshake", "dsr"}, 0, 0, 8, 2},
    };
    for (const auto& c : cases) {
        // The parser takes the arguments as main gets them, so the program name has to fill the
        // first place.
        std::vector<const char*> argv{"tarnwick-term"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Fresh for each row; otherwise a setting from an earlier row would hide a wrong default.
        term::Options o;
        std::string error;
        ASSERT_TRUE(term::ParseOptions(static_cast<int>(argv.size()), argv.data(), &o, &error))
            << error;
        // The second argument serves as the label on failure, so every row needs at least two.
        EXPECT_EQ(o.parity, c.parity) << c.args[1];
        EXPECT_EQ(o.stopBits, c.stopBits) << c.args[1];
        EXPECT_EQ(o.dataBits, c.dataBits) << c.args[1];
        EXPECT_EQ(o.handshakeMode, c.handshake) << c.args[1];
    }
}

// Flags apply to the steps that follow them until the next --flags. Here the hex and command steps
// both get priority and wait-reply, "none" clears them for "plain", and only the file step gets
// no-handshake.
TEST(TermOptions, SendsKeepTheirOrderAndTheFlagsGivenBeforeThem) {
    // The first text begins with a dash to show that the word after --send is taken as its value,
    // not as an option.
    const char* argv[] = {"tarnwick-term", "--send", "-n starts with a dash", "--flags",
                          "priority,wait-reply", "--hex", "1b 40", "-e", "get", "--flags",
                          "none", "--send", "plain", "--chunk", "64", "--flags", "no-handshake",
                          "--send-file", "logo.bin"};
    term::Options o;
    std::string error;
    // 19 is the number of entries in argv, the program name included; change both together.
    ASSERT_TRUE(term::ParseOptions(19, argv, &o, &error)) << error;
    using Step = term::Options::Step;
    const struct {
        Step::Kind kind;
        const char* value;
        uint32_t flags;
    } expected[] = {{Step::Send, "-n starts with a dash", 0},
                    {Step::Hex, "1b 40", WRITE_PRIORITY | WRITE_WAIT_REPLY},
                    {Step::Command, "get", WRITE_PRIORITY | WRITE_WAIT_REPLY},
                    {Step::Send, "plain", 0},
                    {Step::SendFile, "logo.bin", WRITE_NO_HANDSHAKE}};
    // Stops the test on a wrong count, as the loop below indexes expected, which has five entries,
    // by the parsed steps.
    ASSERT_EQ(o.steps.size(), 5u);
    for (size_t i = 0; i < o.steps.size(); ++i) {
        EXPECT_EQ(o.steps[i].kind, expected[i].kind) << i;
        EXPECT_EQ(o.steps[i].value, expected[i].value) << i;
        EXPECT_EQ(o.steps[i].flags, expected[i].flags) << i;
    }
    EXPECT_EQ(o.steps[4].chunk, 64u);
    EXPECT_FALSE(o.interactive) << "commands on the command line run without the terminal";
}

// Collects the option names from the help text and feeds each to the parser, so the help can't
// name an option the parser does not know. An option that the help leaves out is not noticed.
TEST(TermOptions, HelpNamesOnlyOptionsThatExist) {
    const TermRun run = RunTerm({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.err.empty());
    size_t at = 0;
    int seen = 0;
    // An option counts where two spaces stand before its dashes. For a match at 10 the name starts
    // at 12 and runs up to the next space, equals sign, comma or newline.
    while ((at = run.out.find("  --", at)) != std::string::npos) {
        const size_t end = run.out.find_first_of(" =\n,", at + 2);
        const std::string option = run.out.substr(at + 2, end - at - 2);
        at = end;
        ++seen;
        // The "1" is there for options that need a value.
        const char* argv[] = {"tarnwick-term", option.c_str(), "1"};
        term::Options o;
        std::string error;
        // The result is ignored on purpose: "1" may be a bad value, or one too many, for a given
        // option, and only the "unknown option" error matters here.
        term::ParseOptions(3, argv, &o, &error);
        EXPECT_FALSE(Contains(error, "unknown option '" + option + "'"))
            << option << " is in the help only";
    }
    // Without this, a change in the help's layout could leave the loop with nothing to check and
    // the test would still pass.
    EXPECT_GT(seen, 10) << "the help's option lines were not found";
}

}  // namespace
}  // namespace term_test
