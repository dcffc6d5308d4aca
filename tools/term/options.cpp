// tarnwick-term's command line: one table of its options, which parses argv and prints --help.
#include "tools/term/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <type_traits>

#include "include/tarnwick.h"
#include "tools/term/far_end.h"
#include "tools/term/file_sender.h"

namespace term {
namespace {

// The whole word must be a number: an optional minus, then decimal digits or 0x and hex digits,
// with low and high both allowed. On failure *value keeps what it held. With low 0, "-5" is read
// and then fails the range test, while "-0" passes as 0.
bool ParseNumber(const std::string& word, long long low, long long high, long long* value) {
    // strtoull would skip a leading space and take a plus sign, so both are turned away by hand.
    if (word.empty() || word[0] == ' ' || word[0] == '+') return false;
    const bool negative = word[0] == '-';
    const char* digits = word.c_str() + (negative ? 1 : 0);
    // Refuses "-" alone, and "--5", where strtoull would take the second minus as a sign of its
    // own.
    if (!*digits || *digits == '-' || *digits == '+' || *digits == ' ') return false;
    // The base is fixed rather than left to strtoull, so a leading zero does not mean octal: "010"
    // is ten.
    int base = 10;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits += 2;
        if (!*digits) return false;
    }
    // strtoull sets errno on overflow but does not clear it on success; a stale value would refuse
    // a good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long magnitude = std::strtoull(digits, &end, base);
    // errno catches a value beyond 64 bits, *end a tail as in "12a", and end == digits a word
    // without one digit.
    if (errno || *end || end == digits) return false;
    // Keeps the cast to long long and the negation from overflowing. The bound lies just above
    // what either caller accepts; the exact limits are tested below.
    if (magnitude > 0x100000000ull) return false;
    const long long v = negative ? -static_cast<long long>(magnitude)
                                 : static_cast<long long>(magnitude);
    if (v < low || v > high) return false;
    *value = v;
    return true;
}

struct Parser {
    int argc;
    const char* const* argv;
    int at = 1;
    Options* options;
    std::string* error;
    // What the --send, --hex and --send-file options that follow are given.
    uint32_t sendFlags = 0;
    // The first option given that is about a session's port or what it
    // sends, which a run that reads a trace has none of.
    std::string sessionOption;
    uint32_t chunkBytes = Options::kDefaultChunkBytes;

    // Returns false every time, so a caller can report and refuse in one return statement.
    bool Fail(const std::string& message) {
        *error = message;
        return false;
    }

    // The value of an option: "--baud 9600" or "--baud=9600".
    bool Value(const std::string& option, const std::string& inlineValue, bool hasInline,
               std::string* value) {
        // An inline value counts even when it is empty: "--device=" reaches its setter with an
        // empty string and is refused there, not here.
        if (hasInline) {
            *value = inlineValue;
            return true;
        }
        // The next argument is taken whatever it looks like, so "--send --hex" sends the text
        // "--hex". Moving at on keeps ParseOptions from reading the value as an option.
        if (at + 1 >= argc) return Fail(option + " needs a value");
        *value = argv[++at];
        return true;
    }

    // The same message covers a number that does not fit, such as 4294967296. A refused value
    // leaves *out as it was.
    bool U32(const std::string& option, const std::string& value, uint32_t* out) {
        if (!ParseU32(value, out)) return Fail(option + ": '" + value + "' is not a number");
        return true;
    }

    bool SimOnly(const std::string& option) {
        if (FarEnd::Simulated()) return true;
        return Fail(option + " works on the simulated device only (sim build)");
    }

    // Tests for an empty name alone; whether the file exists or can be opened is not looked at
    // while parsing.
    bool FileName(const std::string& option, const std::string& value) {
        if (value.empty()) return Fail(option + ": the file name is empty");
        return true;
    }

    // Copies the flags and chunk size in force at this moment, so a later --flags or --chunk does
    // not reach back to this step.
    void Add(Options::Step::Kind kind, const std::string& value) {
        options->steps.push_back({kind, value, sendFlags, chunkBytes});
    }

    bool One(const std::string& arg);
};

// The words an option's value may be, each with the code it stands for.
struct Word {
    const char* word;
    uint32_t code;
};
// The codes are PortSettings', not the order in which people name them.
const Word kParityWords[] = {{"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4}};
// The code is not the number of bits: "1" is stored as 0 and "1.5" as 1, while "2" happens to be
// 2.
const Word kStopBitsWords[] = {{"1", 0}, {"1.5", 1}, {"2", 2}};
const Word kHandshakeWords[] = {
    {"none", HANDSHAKE_NONE}, {"cts", HANDSHAKE_CTS}, {"dsr", HANDSHAKE_DSR}};
// "none" adds no flag: it lets a later --flags take back the earlier ones.
const Word kWriteFlagWords[] = {{"no-handshake", WRITE_NO_HANDSHAKE},
                                {"priority", WRITE_PRIORITY},
                                {"wait-reply", WRITE_WAIT_REPLY},
                                {"none", 0}};
// Kept apart from Word because its entry stands for text, not a code. Both name their first member
// word, which lets FindWord and Joined serve either table.
struct LineEnd {
    const char* word;
    const char* text;
};
const LineEnd kLineEnds[] = {{"crlf", "\r\n"}, {"cr", "\r"}, {"lf", "\n"}, {"none", ""}};

// Gives the first entry that matches, or null. The pointer is into the table itself, so it stays
// good as long as the table does.
template <typename Entry, size_t N, typename Match>
const Entry* FindEntry(const Entry (&entries)[N], Match match) {
    for (const Entry& entry : entries) {
        if (match(entry)) return &entry;
    }
    return nullptr;
}

// The match is exact and case counts: "Even" does not find "even". An empty word finds nothing, as
// no table has an empty entry.
template <typename Entry, size_t N>
const Entry* FindWord(const Entry (&entries)[N], const std::string& word) {
    return FindEntry(entries, [&](const Entry& entry) { return word == entry.word; });
}

// The word of a code, for --help's defaults.
template <size_t N>
std::string WordOf(const Word (&words)[N], uint32_t code) {
    const Word* found = FindEntry(words, [&](const Word& entry) { return entry.code == code; });
    // A code without a word is shown as its number, so the help still gives a default.
    return found ? found->word : std::to_string(code);
}

// Works back from the characters to the word: CR LF gives "crlf" and an empty text "none". A text
// outside the table gives "", and AddHelp then shows no default.
std::string LineEndWord(const std::string& text) {
    const LineEnd* end =
        FindEntry(kLineEnds, [&](const LineEnd& entry) { return text == entry.text; });
    return end ? end->word : "";
}

// "none, odd or even" with ", " and " or ", "1|1.5|2" with "|" and "|".
template <typename Entry, size_t N>
std::string Joined(const Entry (&entries)[N], const char* separator, const char* last) {
    std::string text;
    for (size_t i = 0; i < N; ++i) {
        // The last separator stands before the final entry alone. With three entries, ", " and "
        // or ", the second gets ", " in front and the third " or ".
        if (i > 0) text += i + 1 == N ? last : separator;
        text += entries[i].word;
    }
    return text;
}

// Stores the value of an option and reports a bad one through Parser::Fail.
// An option without a value gets an empty one.
using Setter = bool (*)(Parser& parser, const std::string& option, const std::string& value);

// The action is a template argument, so each instance is a plain function that fits the Setter
// pointer. Each one overwrites the field: of several actions on a command line, the last counts.
template <Action kAction>
bool SetAction(Parser& p, const std::string&, const std::string&) {
    p.options->action = kAction;
    return true;
}

// kValue is what giving the option means: --no-claim stores false, -i stores true.
template <bool Options::*kField, bool kValue>
bool SetBool(Parser& p, const std::string&, const std::string&) {
    p.options->*kField = kValue;
    return true;
}

// The whole 32-bit range is accepted, 0 included; an option with narrower limits needs a setter of
// its own, as --baud has.
template <uint32_t Options::*kField>
bool SetU32(Parser& p, const std::string& option, const std::string& value) {
    return p.U32(option, value, &(p.options->*kField));
}

// The value is stored unread, so malformed hex or a missing script file is not noticed while
// parsing.
template <Options::Step::Kind kKind>
bool AddStep(Parser& p, const std::string&, const std::string& value) {
    p.Add(kKind, value);
    return true;
}

// One of the words kWords lists, stored as its code.
template <const auto& kWords, auto kField>
bool SetWord(Parser& p, const std::string& option, const std::string& value) {
    const Word* word = FindWord(kWords, value);
    if (!word) return p.Fail(option + ": " + Joined(kWords, ", ", " or "));
    using Field = std::remove_reference_t<decltype(p.options->*kField)>;
    // The fields differ in width: parity and stopBits have 8 bits, handshakeMode 32. Taking the
    // type from the field lets one setter serve them; decltype yields a reference here, which must
    // be stripped before the cast.
    p.options->*kField = static_cast<Field>(word->code);
    return true;
}

// Since an empty name is refused, an empty path in Options means that the option was not given.
template <std::string Options::*kField>
bool SetFileName(Parser& p, const std::string& option, const std::string& value) {
    if (!p.FileName(option, value)) return false;
    p.options->*kField = value;
    return true;
}

// The headings --help groups the options under, in its order. The simulated
// device's options are shown in the sim build only, where alone they work.
enum class Group { Opening, Sending, Keeping, Actions, Simulated };
// HelpText walks this table, so a group without an entry would drop out of --help although its
// options still parsed.
const struct {
    Group group;
    const char* heading;
} kGroups[] = {
    {Group::Opening, "Opening the port (explicit settings; defaults in brackets):"},
    {Group::Sending, "Sending and commands (run in the order given, after the claim):"},
    {Group::Keeping, "Keeping the session (each a file on a disk, of its own, written anew):"},
    {Group::Actions, "Other actions:"},
    {Group::Simulated,
     "Simulated device (this is the sim build: the port is an echo device on a virtual\n"
     "clock, created under the port name; its CTS and DSR start on):"},
};

struct OptionRow {
    Group group;
    // The words that ask for the option, as --help shows them: "-e, --exec".
    const char* words;
    // What --help calls its value; empty for an option that takes none.
    std::string valueName;
    std::string help;
    // The default, read off a default Options, that --help shows in brackets.
    std::string shownDefault;
    // An option as given on a command line; may be empty.
    const char* example;
    Setter set;
    // An action that works on the simulated device only, shown there alone.
    bool simulatedOnly = false;
};

std::vector<OptionRow> MakeRows() {
    const Options d;
    const auto n = [](uint32_t value) { return std::to_string(value); };
    return {
        {Group::Opening, "--port", "COMn", "port name, COM1 to COM99", d.port, "--port COM3",
         [](Parser& p, const std::string&, const std::string& value) {
             p.options->port = value;
             return true;
         }},
        {Group::Opening, "--baud", "N", "bits per second", n(d.baudRate), "--baud 19200",
         [](Parser& p, const std::string& option, const std::string& value) {
             if (!p.U32(option, value, &p.options->baudRate)) return false;
             if (p.options->baudRate == 0) return p.Fail("--baud: the rate must be above 0");
             return true;
         }},
        {Group::Opening, "--data-bits", "5..8", "data bits", n(d.dataBits), "--data-bits 7",
         [](Parser& p, const std::string& option, const std::string& value) {
             uint32_t bits = 0;
             if (!p.U32(option, value, &bits)) return false;
             if (bits < 5 || bits > 8) return p.Fail("--data-bits: 5, 6, 7 or 8");
             p.options->dataBits = static_cast<uint8_t>(bits);
             return true;
         }},
        {Group::Opening, "--parity", "WORD", Joined(kParityWords, ", ", ", "),
         WordOf(kParityWords, d.parity), "--parity even",
         &SetWord<kParityWords, &Options::parity>},
        {Group::Opening, "--stop-bits", Joined(kStopBitsWords, "|", "|"), "stop bits",
         WordOf(kStopBitsWords, d.stopBits), "--stop-bits 2",
         &SetWord<kStopBitsWords, &Options::stopBits>},
        {Group::Opening, "--timeout", "MS", "port time-out for writes", n(d.timeoutMs),
         "--timeout 2000", &SetU32<&Options::timeoutMs>},
        {Group::Opening, "--buffer", "BYTES", "output buffer size", n(d.outputBufferSize),
         "--buffer 8192", &SetU32<&Options::outputBufferSize>},
        {Group::Opening, "--handshake", "MODE", Joined(kHandshakeWords, ", ", ", "),
         WordOf(kHandshakeWords, d.handshakeMode), "--handshake cts",
         &SetWord<kHandshakeWords, &Options::handshakeMode>},
        {Group::Opening, "--device", "NAME",
         "use the registry configuration of NAME instead of the settings above", "",
         "--device Printer1",
         [](Parser& p, const std::string&, const std::string& value) {
             if (value.empty()) return p.Fail("--device: the device name is empty");
             p.options->device = value;
             return true;
         }},
        {Group::Opening, "--claim-timeout", "MS", "how long Claim waits for another program",
         n(d.claimTimeoutMs), "--claim-timeout 5000", &SetU32<&Options::claimTimeoutMs>},
        {Group::Opening, "--no-claim", "", "open only; claim later with the 'claim' command", "",
         "", &SetBool<&Options::claim, false>},

        {Group::Sending, "--send", "TEXT", "write TEXT; \\r \\n \\t \\\\ \\xHH are escapes", "",
         "--send 'hello\\r\\n'", &AddStep<Options::Step::Send>},
        {Group::Sending, "--hex", "BYTES", "write bytes given in hex", "", "--hex '1b 40 0a'",
         &AddStep<Options::Step::Hex>},
        {Group::Sending, "--flags", "LIST",
         "flags of the sends that follow: " + Joined(kWriteFlagWords, ", ", ", "), "",
         "--flags priority,wait-reply",
         [](Parser& p, const std::string&, const std::string& value) {
             p.sendFlags = 0;
             size_t start = 0;
             while (start <= value.size()) {
                 size_t comma = value.find(',', start);
                 if (comma == std::string::npos) comma = value.size();
                 const std::string word = value.substr(start, comma - start);
                 const Word* flag = FindWord(kWriteFlagWords, word);
                 if (!flag) {
                     return p.Fail("--flags: '" + word + "' is none of " +
                                   Joined(kWriteFlagWords, ", ", ", "));
                 }
                 p.sendFlags |= flag->code;
                 start = comma + 1;
             }
             return true;
         }},
        {Group::Sending, "-e, --exec", "COMMAND", "run a console command (see below)", "",
         "-e 'get handshake'", &AddStep<Options::Step::Command>},
        {Group::Sending, "--script", "FILE", "run the console commands in FILE", "",
         "--script session.txt", &AddStep<Options::Step::Script>},
        {Group::Sending, "-i, --interactive", "",
         "then read from the terminal (the default when nothing else is given)", "", "-i",
         &SetBool<&Options::interactive, true>},
        {Group::Sending, "--wait", "MS", "let the port run this long after the last command",
         n(d.settleMs), "--wait 2000", &SetU32<&Options::settleMs>},
        {Group::Sending, "--patience", "MS",
         "at the end, and for each --send-file, how long to wait for a write that no report "
         "moves on (more bytes sent, or its final report) before giving up on it",
         "10000 + twice --timeout", "--patience 60000", &SetU32<&Options::patienceMs>},
        {Group::Sending, "--eol", Joined(kLineEnds, "|", "|"), "appended to each typed line",
         LineEndWord(d.lineEnd),
         "--eol lf",
         [](Parser& p, const std::string&, const std::string& value) {
             const LineEnd* end = FindWord(kLineEnds, value);
             if (!end) return p.Fail("--eol: " + Joined(kLineEnds, ", ", " or "));
             p.options->lineEnd = end->text;
             return true;
         }},
        {Group::Sending, "--send-file", "FILE",
         "write the file (up to " + std::to_string(kMaxSendFileBytes >> 20) +
             " MiB) in writes of --chunk bytes under the --flags given before it; on a "
             "terminal a progress line shows bytes sent, rate and time left",
         "", "--send-file logo.bin",
         [](Parser& p, const std::string& option, const std::string& value) {
             if (!p.FileName(option, value)) return false;
             p.Add(Options::Step::SendFile, value);
             return true;
         }},
        {Group::Sending, "--chunk", "BYTES",
         "size of the writes of the --send-file options that follow",
         n(Options::kDefaultChunkBytes), "--chunk 64",
         [](Parser& p, const std::string& option, const std::string& value) {
             if (!p.U32(option, value, &p.chunkBytes)) return false;
             if (p.chunkBytes == 0) return p.Fail("--chunk: a write needs at least 1 byte");
             return true;
         }},

        {Group::Keeping, "--log", "FILE",
         "every line printed also goes to FILE, headed by the date, the library, the command "
         "line and the port settings",
         "", "--log session.log", &SetFileName<&Options::logPath>},
        {Group::Keeping, "--trace", "FILE.vcd",
         "a timing trace in the Value Change Dump format, for waveform and logic-analyser "
         "viewers",
         "", "--trace session.vcd", &SetFileName<&Options::tracePath>},
        {Group::Keeping, "--chart", "FILE.svg", "the same timeline drawn as an SVG picture", "",
         "--chart session.svg", &SetFileName<&Options::chartPath>},

        {Group::Actions, "--list", "",
         "the COM ports, whether each can be opened now, and the configured devices with "
         "their settings or why OpenDevice refuses them",
         "", "--list", &SetAction<Action::List>},
        {Group::Actions, "--demo", "", "a scripted session on a simulated echo device", "", "",
         &SetAction<Action::Demo>, true},
        {Group::Actions, "--from-trace", "FILE",
         "read a field trace of Tarnwick.dll and write what a live session writes, at the "
         "trace's times: --log, --trace, --chart; without them the event lines on stdout",
         "", "--from-trace t.trace",
         [](Parser& p, const std::string& option, const std::string& value) {
             if (!p.FileName(option, value)) return false;
             p.options->action = Action::FromTrace;
             p.options->fromTracePath = value;
             return true;
         }},
        {Group::Actions, "--register", "", "run DllRegisterServer and exit with its HRESULT",
         "", "", &SetAction<Action::Register>},
        {Group::Actions, "--unregister", "",
         "run DllUnregisterServer and exit with its HRESULT", "", "",
         &SetAction<Action::Unregister>},
        {Group::Actions, "-h, --help", "", "this text", "", "", &SetAction<Action::Help>},

        {Group::Simulated, "--import-reg", "FILE", "load a .reg file into the simulated registry",
         "", "--import-reg dev.reg",
         [](Parser& p, const std::string&, const std::string& value) {
             p.options->regFiles.push_back(value);
             return true;
         }},
        {Group::Simulated, "--no-echo", "", "the device does not send back what it receives", "",
         "", &SetBool<&Options::simEcho, false>},
        {Group::Simulated, "--no-device", "",
         "no device at all (Claim then fails with PORT_E_NOPORT)", "", "",
         &SetBool<&Options::simDevice, false>},
    };
}

// Built on the first call and kept. The callers rely on getting the same vector each time: One
// takes begin and end from separate calls.
const std::vector<OptionRow>& Rows() {
    static const std::vector<OptionRow> rows = MakeRows();
    return rows;
}

// True when option equals one of the names in words, which are parted by a comma and one blank.
// For "-e, --exec" the first name is at 0 with length 2, the second starts at 4 and runs to the
// end.
bool AskedFor(const OptionRow& row, const std::string& option) {
    const std::string words = row.words;
    for (size_t start = 0;;) {
        const size_t comma = words.find(", ", start);
        const size_t length = comma == std::string::npos ? std::string::npos : comma - start;
        // Compares the whole name, so a shortened option such as "--inter" is not accepted.
        if (words.compare(start, length, option) == 0) return true;
        if (comma == std::string::npos) return false;
        start = comma + 2;
    }
}

bool Parser::One(const std::string& arg) {
    std::string option = arg, inlineValue;
    bool hasInline = false;
    const size_t eq = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
        option = arg.substr(0, eq);
        inlineValue = arg.substr(eq + 1);
        hasInline = true;
    }
    const auto row = std::find_if(Rows().begin(), Rows().end(),
                                  [&](const OptionRow& r) { return AskedFor(r, option); });
    if (row == Rows().end()) return Fail("unknown option '" + arg + "'");
    if ((row->group == Group::Simulated || row->simulatedOnly) && !SimOnly(option)) return false;
    const bool ofSession =
        row->group == Group::Opening || row->group == Group::Sending || row->group == Group::Simulated;
    if (ofSession && sessionOption.empty()) sessionOption = option;
    std::string value;
    if (!row->valueName.empty()) {
        return Value(option, inlineValue, hasInline, &value) && row->set(*this, option, value);
    }
    if (!row->set(*this, option, value)) return false;
    if (hasInline) return Fail(option + " takes no value");
    return true;
}

// Where an option's help and its example begin, and where a help line ends.
constexpr size_t kHelpColumn = 27;
// The example starts here but is not held to the line end: "--flags priority,wait-reply" has 27
// characters and runs to column 94.
constexpr size_t kExampleColumn = 67;
constexpr size_t kHelpLineEnd = 79;

// The option's words and value, its help with the default, wrapped, and its
// example on the help's last line when there is room.
void AddHelp(const OptionRow& row, std::string* text) {
    std::vector<std::string> words;
    // Cuts the help at each blank. The last word has none after it, so blank becomes the size and
    // start goes one past it, which ends the loop.
    for (size_t start = 0; start < row.help.size();) {
        size_t blank = row.help.find(' ', start);
        if (blank == std::string::npos) blank = row.help.size();
        words.push_back(row.help.substr(start, blank - start));
        start = blank + 1;
    }
    // A default alone on a line would look like the start of another help.
    if (!row.shownDefault.empty()) words.back() += " [" + row.shownDefault + "]";

    std::string line = "  " + std::string(row.words);
    if (!row.valueName.empty()) line += " " + row.valueName;
    // Pads to the help column. Words too long for that get one blank instead, as the larger size
    // keeps resize from cutting them: "  --data-bits 5..8" has 18 characters and grows to 27.
    line.resize(std::max(line.size() + 1, kHelpColumn), ' ');
    for (size_t i = 0; i < words.size(); ++i) {
        // The 1 is the blank before the word, and a line may fill up exactly: at 70 characters a
        // word of 8 makes 79 and stays, one of 9 wraps. The first word is not wrapped, since it
        // would leave a line without help.
        if (i > 0 && line.size() + 1 + words[i].size() > kHelpLineEnd) {
            *text += line + "\n";
            line.assign(kHelpColumn, ' ');
        } else if (i > 0) {
            line += ' ';
        }
        line += words[i];
    }
    if (*row.example) {
        // Leaves at least two blanks before the example: a line of 65 characters still takes it,
        // one of 66 is written out and the example gets its own line.
        if (line.size() + 2 > kExampleColumn) {
            *text += line + "\n";
            // Emptied so that the resize below pads from the left edge; a longer line would be cut
            // by it instead.
            line.clear();
        }
        line.resize(kExampleColumn, ' ');
        line += row.example;
    }
    *text += line + "\n";
}

}  // namespace

// The range is tested in 64 bits, so the cast loses nothing: 0xFFFFFFFF passes and 4294967296 is
// refused.
bool ParseU32(const std::string& word, uint32_t* value) {
    long long v = 0;
    if (!ParseNumber(word, 0, 0xFFFFFFFFll, &v)) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// Hex is read as a size with a sign, not as a bit pattern: -0x80000000 is the lowest value taken,
// and 0x80000000 is refused.
bool ParseI32(const std::string& word, int32_t* value) {
    long long v = 0;
    if (!ParseNumber(word, -0x80000000ll, 0x7FFFFFFFll, &v)) return false;
    *value = static_cast<int32_t>(v);
    return true;
}

bool ParseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
    options->commandLine.assign(argv, argv + argc);
    Parser parser{argc, argv, 1, options, error};
    for (; parser.at < argc; ++parser.at) {
        if (!parser.One(argv[parser.at])) return false;
    }
    if (options->action == Action::FromTrace && !parser.sessionOption.empty()) {
        *error = "--from-trace reads a trace and runs no session: " + parser.sessionOption +
                 " does not go with it";
        return false;
    }
    if (options->steps.empty() && options->action == Action::Session) {
        options->interactive = true;
    }
    return true;
}

std::string UsageText() {
    // One line after a bad option, so it names the actions alone, in the
    // table's words; --help lists the options.
    std::string text = "usage: tarnwick-term [OPTION]...";
    for (const OptionRow& row : Rows()) {
        if (row.group != Group::Actions || (row.simulatedOnly && !FarEnd::Simulated())) continue;
        const std::string words = row.words;
        const size_t comma = words.rfind(", ");
        text += " | " + (comma == std::string::npos ? words : words.substr(comma + 2));
    }
    return text + "   (--help lists the options)\n";
}

std::string HelpText() {
    std::string text =
        "tarnwick-term: opens a COM port through Tarnwick.dll, claims it and prints every event.\n";
    for (const auto& group : kGroups) {
        if (group.group == Group::Simulated && !FarEnd::Simulated()) continue;
        text += "\n" + std::string(group.heading) + "\n";
        for (const OptionRow& row : Rows()) {
            if (row.group == group.group && (!row.simulatedOnly || FarEnd::Simulated())) {
                AddHelp(row, &text);
            }
        }
    }
    text +=
        "\n"
        "Console commands (typed after ':' at the terminal, or given with -e / in a script):\n"
        "  send [-n] [-p] [-w] [-u N] [--] TEXT   write TEXT (-n WRITE_NO_HANDSHAKE,\n"
        "                           -p WRITE_PRIORITY, -w WRITE_WAIT_REPLY, -u user value)\n"
        "  hex [flags] HH HH ...    write bytes given in hex\n"
        "  get [PROPERTY]           read one property or all: queued-bytes, line-status,\n"
        "                           const-3, handshake, line-control, const-7, or a number\n"
        "  set PROPERTY VALUE       set handshake (0, 1, 2) or line-control (0, 1)\n"
        "  clear queued|current|output|input [USER [HANDLE]]\n"
        "  send-file [-n] [-p] [-w] [-c BYTES] [--] FILE   write FILE in writes of BYTES\n"
        "  claim [MS], release, open [none|cts|dsr], use ID, close [ID]\n"
        "  list                     the COM ports and configured devices (as --list)\n"
        "  register, unregister     DllRegisterServer, DllUnregisterServer\n"
        "  wait MS                  let the port run\n"
        "  expect NAME COMMAND      run COMMAND; its result must be NAME (for scripts)\n"
        "  script FILE, help, quit\n";
    if (FarEnd::Simulated()) {
        text +=
            "  cts on|off, dsr on|off   the device's lines\n"
            "  device TEXT              the device sends TEXT\n"
            "  error overrun|rxover|framing|parity|break   the port reports a line error\n"
            "  echo on|off, lines       the device's echo; DTR/RTS/CTS/DSR as it sees them\n"
            "  unplug                   the port's adapter is pulled out\n"
            "  later MS COMMAND         a device command after MS ms (while others wait)\n";
    }
    text +=
        "Typed lines that do not begin with ':' are sent as text.\n"
        "\n"
        "Exit status: 0, or the result code of the operation that failed (on Linux the shell\n"
        "sees it modulo 256); 2 for bad options; 3 when a write did not complete or a file\n"
        "was not sent whole; 4 when a log, trace or chart could not be written whole; 130\n"
        "for a second Ctrl-C (the first ends the session as ':quit' does).\n"
        "--from-trace: 0 when the trace was read whole; 2 when it cannot be read, is empty,\n"
        "is no field trace or of a newer format version (nothing is written); 5 when it was\n"
        "cut or damaged: what came before is written, with one warning line; 4 (before 5)\n"
        "when an output could not be written whole.\n"
        "\n"
        "Examples:\n"
        "  tarnwick-term --port COM3 --baud 19200 --handshake cts\n"
        "  tarnwick-term --device Printer1 --send 'hello\\n' --wait 1000\n"
        "  tarnwick-term --list\n"
        "  tarnwick-term --port COM3 --handshake cts --chunk 128 --send-file logo.bin \\\n"
        "      --log printer.log --trace printer.vcd --chart printer.svg\n"
        "  tarnwick-term --from-trace Tarnwick-COM3-1234.trace --chart till.svg\n"
        "";
    if (FarEnd::Simulated()) text += "  tarnwick-term --demo\n";
    return text;
}

}  // namespace term
