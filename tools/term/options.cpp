// Parsing tarnwick-term's command line, and its --help and usage texts.
#include "tools/term/options.h"

#include <cerrno>
#include <cstdlib>

#include "tools/term/far_end.h"
#include "tools/term/file_sender.h"

namespace term {
namespace {

bool ParseNumber(const std::string& word, long long low, long long high, long long* value) {
    if (word.empty() || word[0] == ' ' || word[0] == '+') return false;
    const bool negative = word[0] == '-';
    const char* digits = word.c_str() + (negative ? 1 : 0);
    if (!*digits || *digits == '-' || *digits == '+' || *digits == ' ') return false;
    int base = 10;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits += 2;
        if (!*digits) return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long magnitude = std::strtoull(digits, &end, base);
    if (errno || *end || end == digits) return false;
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
    uint32_t sendFlags = 0;
    uint32_t chunkBytes = 256;

    bool Fail(const std::string& message) {
        *error = message;
        return false;
    }

    // The value of an option: "--baud 9600" or "--baud=9600".
    bool Value(const std::string& option, const std::string& inlineValue, bool hasInline,
               std::string* value) {
        if (hasInline) {
            *value = inlineValue;
            return true;
        }
        if (at + 1 >= argc) return Fail(option + " needs a value");
        *value = argv[++at];
        return true;
    }

    bool U32(const std::string& option, const std::string& value, uint32_t* out) {
        if (!ParseU32(value, out)) return Fail(option + ": '" + value + "' is not a number");
        return true;
    }

    bool SimOnly(const std::string& option) {
        if (FarEnd::Simulated()) return true;
        return Fail(option + " works on the simulated device only (sim build)");
    }

    void Add(Options::Step::Kind kind, const std::string& value) {
        options->steps.push_back({kind, value, sendFlags, chunkBytes});
    }

    bool One(const std::string& arg) {
        std::string option = arg, inlineValue;
        bool hasInline = false;
        const size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            option = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
            hasInline = true;
        }
        std::string value;
        auto need = [&]() { return Value(option, inlineValue, hasInline, &value); };
        auto flag = [&]() {
            if (hasInline) return Fail(option + " takes no value");
            return true;
        };

        if (option == "--help" || option == "-h") {
            options->action = Action::Help;
            return flag();
        }
        if (option == "--demo") {
            options->action = Action::Demo;
            return flag();
        }
        if (option == "--list") {
            options->action = Action::List;
            return flag();
        }
        if (option == "--log" || option == "--trace" || option == "--chart") {
            if (!need()) return false;
            if (value.empty()) return Fail(option + ": the file name is empty");
            (option == "--log" ? options->logPath
                               : option == "--trace" ? options->tracePath : options->chartPath) = value;
            return true;
        }
        if (option == "--send-file") {
            if (!need()) return false;
            if (value.empty()) return Fail(option + ": the file name is empty");
            Add(Options::Step::SendFile, value);
            return true;
        }
        if (option == "--chunk") {
            if (!need() || !U32(option, value, &chunkBytes)) return false;
            if (chunkBytes == 0) return Fail("--chunk: a write needs at least 1 byte");
            return true;
        }
        if (option == "--register") {
            options->action = Action::Register;
            return flag();
        }
        if (option == "--unregister") {
            options->action = Action::Unregister;
            return flag();
        }
        if (option == "--port") {
            if (!need()) return false;
            options->port = value;
            return true;
        }
        if (option == "--baud") {
            if (!need() || !U32(option, value, &options->baudRate)) return false;
            if (options->baudRate == 0) return Fail("--baud: the rate must be above 0");
            return true;
        }
        if (option == "--data-bits") {
            uint32_t bits = 0;
            if (!need() || !U32(option, value, &bits)) return false;
            if (bits < 5 || bits > 8) return Fail("--data-bits: 5, 6, 7 or 8");
            options->dataBits = static_cast<uint8_t>(bits);
            return true;
        }
        if (option == "--parity") {
            static const char* const kWords[] = {"none", "odd", "even", "mark", "space"};
            if (!need()) return false;
            for (uint8_t code = 0; code < 5; ++code) {
                if (value == kWords[code]) {
                    options->parity = code;
                    return true;
                }
            }
            return Fail("--parity: none, odd, even, mark or space");
        }
        if (option == "--stop-bits") {
            if (!need()) return false;
            if (value == "1") options->stopBits = 0;
            else if (value == "1.5") options->stopBits = 1;
            else if (value == "2") options->stopBits = 2;
            else return Fail("--stop-bits: 1, 1.5 or 2");
            return true;
        }
        if (option == "--timeout") return need() && U32(option, value, &options->timeoutMs);
        if (option == "--buffer") return need() && U32(option, value, &options->outputBufferSize);
        if (option == "--handshake") {
            if (!need()) return false;
            if (value == "none") options->handshakeMode = 0;
            else if (value == "cts") options->handshakeMode = 1;
            else if (value == "dsr") options->handshakeMode = 2;
            else return Fail("--handshake: none, cts or dsr");
            return true;
        }
        if (option == "--device") {
            if (!need()) return false;
            if (value.empty()) return Fail("--device: the device name is empty");
            options->device = value;
            return true;
        }
        if (option == "--claim-timeout") {
            return need() && U32(option, value, &options->claimTimeoutMs);
        }
        if (option == "--no-claim") {
            options->claim = false;
            return flag();
        }
        if (option == "--send") {
            if (!need()) return false;
            Add(Options::Step::Send, value);
            return true;
        }
        if (option == "--hex") {
            if (!need()) return false;
            Add(Options::Step::Hex, value);
            return true;
        }
        if (option == "--flags") {
            if (!need()) return false;
            sendFlags = 0;
            size_t start = 0;
            while (start <= value.size()) {
                size_t comma = value.find(',', start);
                if (comma == std::string::npos) comma = value.size();
                const std::string word = value.substr(start, comma - start);
                if (word == "no-handshake") sendFlags |= 1;
                else if (word == "priority") sendFlags |= 2;
                else if (word == "wait-reply") sendFlags |= 4;
                else if (word != "none") {
                    return Fail("--flags: '" + word +
                                "' is none of no-handshake, priority, wait-reply, none");
                }
                start = comma + 1;
            }
            return true;
        }
        if (option == "-e" || option == "--exec") {
            if (!need()) return false;
            Add(Options::Step::Command, value);
            return true;
        }
        if (option == "--script") {
            if (!need()) return false;
            Add(Options::Step::Script, value);
            return true;
        }
        if (option == "-i" || option == "--interactive") {
            options->interactive = true;
            return flag();
        }
        if (option == "--wait") return need() && U32(option, value, &options->settleMs);
        if (option == "--eol") {
            if (!need()) return false;
            if (value == "crlf") options->lineEnd = "\r\n";
            else if (value == "cr") options->lineEnd = "\r";
            else if (value == "lf") options->lineEnd = "\n";
            else if (value == "none") options->lineEnd.clear();
            else return Fail("--eol: crlf, cr, lf or none");
            return true;
        }
        if (option == "--import-reg") {
            if (!SimOnly(option) || !need()) return false;
            options->regFiles.push_back(value);
            return true;
        }
        if (option == "--no-echo") {
            if (!SimOnly(option)) return false;
            options->simEcho = false;
            return flag();
        }
        if (option == "--no-device") {
            if (!SimOnly(option)) return false;
            options->simDevice = false;
            return flag();
        }
        return Fail("unknown option '" + arg + "'");
    }
};

}  // namespace

bool ParseU32(const std::string& word, uint32_t* value) {
    long long v = 0;
    if (!ParseNumber(word, 0, 0xFFFFFFFFll, &v)) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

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
    if (options->steps.empty() && options->action == Action::Session) {
        options->interactive = true;
    }
    return true;
}

std::string UsageText() {
    return "usage: tarnwick-term [--port COMn] [--baud N] [--handshake none|cts|dsr] ... "
           "[--device NAME] [--send TEXT] [--send-file FILE] [-e COMMAND] [-i] [--log FILE] "
           "[--trace FILE.vcd] [--chart FILE.svg] | --list | --demo | --register | "
           "--unregister | --help\n";
}

std::string HelpText() {
    std::string text =
        "tarnwick-term: opens a COM port through Tarnwick.dll, claims it and prints every event.\n"
        "\n"
        "Opening the port (explicit settings; defaults in brackets):\n"
        "  --port COMn              port name, COM1 to COM99 [COM1]         --port COM3\n"
        "  --baud N                 bits per second [9600]                  --baud 19200\n"
        "  --data-bits 5..8         data bits [8]                           --data-bits 7\n"
        "  --parity WORD            none, odd, even, mark, space [none]     --parity even\n"
        "  --stop-bits 1|1.5|2      stop bits [1]                           --stop-bits 2\n"
        "  --timeout MS             port time-out for writes [1000]         --timeout 2000\n"
        "  --buffer BYTES           output buffer size [4096]               --buffer 8192\n"
        "  --handshake MODE         none, cts, dsr [none]                   --handshake cts\n"
        "  --device NAME            use the registry configuration of NAME instead of the\n"
        "                           settings above                          --device Printer1\n"
        "  --claim-timeout MS       how long Claim waits for another program [1000]\n"
        "                                                                   --claim-timeout 5000\n"
        "  --no-claim               open only; claim later with the 'claim' command\n"
        "\n"
        "Sending and commands (run in the order given, after the claim):\n"
        "  --send TEXT              write TEXT; \\r \\n \\t \\\\ \\xHH are escapes\n"
        "                                                                   --send 'hello\\r\\n'\n"
        "  --hex BYTES              write bytes given in hex                --hex '1b 40 0a'\n"
        "  --flags LIST             flags of the sends that follow: no-handshake, priority,\n"
        "                           wait-reply, none                        --flags priority,wait-reply\n"
        "  -e, --exec COMMAND       run a console command (see below)       -e 'get handshake'\n"
        "  --script FILE            run the console commands in FILE        --script session.txt\n"
        "  -i, --interactive        then read from the terminal (the default when nothing\n"
        "                           else is given)                          -i\n"
        "  --wait MS                let the port run this long after the last command [500]\n"
        "                                                                   --wait 2000\n"
        "  --eol crlf|cr|lf|none    appended to each typed line [crlf]      --eol lf\n"
        "  --send-file FILE         write the file (up to " +
        std::to_string(kMaxSendFileBytes >> 20) + " MiB) in writes of --chunk bytes\n"
        "                           under --flags; on a terminal a progress line shows bytes\n"
        "                           sent, rate and time left                --send-file logo.bin\n"
        "  --chunk BYTES            size of the writes of the --send-file options that\n"
        "                           follow [256]                            --chunk 64\n"
        "\n"
        "Keeping the session (each a file on a disk, of its own, written anew):\n"
        "  --log FILE               every line printed also goes to FILE, headed by the date,\n"
        "                           the library, the command line and the port settings\n"
        "                                                                   --log session.log\n"
        "  --trace FILE.vcd         a timing trace in the Value Change Dump format, for\n"
        "                           waveform and logic-analyser viewers     --trace session.vcd\n"
        "  --chart FILE.svg         the same timeline drawn as an SVG picture\n"
        "                                                                   --chart session.svg\n"
        "\n"
        "Other actions:\n"
        "  --list                   the COM ports, whether each can be opened now, and the\n"
        "                           configured devices with their settings or why OpenDevice\n"
        "                           refuses them                            --list\n"
        "  --demo                   a scripted session on a simulated echo device\n"
        "  --register               run DllRegisterServer and exit with its Win32 code\n"
        "  --unregister             run DllUnregisterServer and exit with its Win32 code\n"
        "  -h, --help               this text\n";
    if (FarEnd::Simulated()) {
        text +=
            "\n"
            "Simulated device (this is the sim build: the port is an echo device on a virtual\n"
            "clock, created under the port name; its CTS and DSR start on):\n"
            "  --import-reg FILE        load a .reg file into the simulated registry\n"
            "                                                                   --import-reg dev.reg\n"
            "  --no-echo                the device does not send back what it receives\n"
            "  --no-device              no device at all (Claim then fails with PORT_E_NOPORT)\n";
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
            "  later MS COMMAND         a device command after MS ms (while others wait)\n";
    }
    text +=
        "Typed lines that do not begin with ':' are sent as text.\n"
        "\n"
        "Exit status: 0, or the result code of the operation that failed (on Linux the shell\n"
        "sees it modulo 256); 2 for bad options.\n"
        "\n"
        "Examples:\n"
        "  tarnwick-term --port COM3 --baud 19200 --handshake cts\n"
        "  tarnwick-term --device Printer1 --send 'hello\\n' --wait 1000\n"
        "  tarnwick-term --list\n"
        "  tarnwick-term --port COM3 --handshake cts --chunk 128 --send-file logo.bin \\\n"
        "      --log printer.log --trace printer.vcd --chart printer.svg\n"
        "  tarnwick-term --demo\n";
    return text;
}

}  // namespace term
