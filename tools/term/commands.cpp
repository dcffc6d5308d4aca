// Parsing and running the console's commands: typed, given with -e, from a script or the demo.
#include "tools/term/commands.h"

#include <fstream>

#include "tools/term/code_names.h"
#include "tools/term/disk_file.h"
#include "tools/term/file_sender.h"
#include "tools/term/port_list.h"

namespace term {
namespace {

// Turns command lines into calls on the session, which works the port, and on the far end, which
// plays the device. RunTyped tells commands from plain text, Run picks a branch by the first word,
// and RunStep enters with values already separated from their options. Write is shared by RunWrite
// and RunStep and decodes the value before anything is sent. Run and RunScript call each other, so
// a script can start further scripts, with scriptDepth_ as the bound. Results come back as a
// CommandResult whose kind has to be looked at before its code, since a bad command and quit both
// carry code 0.
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Splits off the first blank-separated word; rest starts at the next word.
void SplitWord(const std::string& text, std::string* word, std::string* rest) {
    // The rest may be the same string as text, as in the clear and -u parsing, because it is
    // assigned last; word must be a different one, since text is still read after word is set.
    // Blanks at the end of text stay in rest, so "send hi " keeps its last blank.
    size_t start = 0;
    while (start < text.size() && IsSpace(text[start])) ++start;
    size_t end = start;
    while (end < text.size() && !IsSpace(text[end])) ++end;
    *word = text.substr(start, end - start);
    while (end < text.size() && IsSpace(text[end])) ++end;
    *rest = text.substr(end);
}

// The match is exact, and for any other word *on keeps its value.
bool OnOff(const std::string& word, bool* on) {
    if (word == "on") *on = true;
    else if (word == "off") *on = false;
    else return false;
    return true;
}

// Callers test for a negative result, and use the same -1 for a digit that is not there.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Has to agree with the branches of RunDevice: a word listed here without a branch there would be
// reported as failed with an empty reason. The later command accepts just these words.
bool IsDeviceCommand(const std::string& word) {
    return word == "cts" || word == "dsr" || word == "device" || word == "error" ||
           word == "echo" || word == "lines" || word == "unplug";
}

}  // namespace

bool UnescapeText(const std::string& text, std::string* bytes) {
    // After a failure bytes holds what was decoded before the bad escape, so the return value has
    // to be checked first.
    bytes->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *bytes += text[i];
            continue;
        }
        // A backslash at the very end has nothing to escape and makes the text invalid.
        if (++i == text.size()) return false;
        switch (text[i]) {
            case 'r': *bytes += '\r'; break;
            case 'n': *bytes += '\n'; break;
            case 't': *bytes += '\t'; break;
            // This is one NUL byte and not the start of an octal number: \01 gives a NUL followed
            // by the character 1.
            case '0': *bytes += '\0'; break;
            case '\\': *bytes += '\\'; break;
            case 'x': {
                // Exactly two digits are needed, and the bounds are checked so that a text ending
                // in \x4 is refused instead of read past its end.
                const int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
                const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
                if (high < 0 || low < 0) return false;
                *bytes += static_cast<char>(high * 16 + low);
                // Skips the two digits, and the loop's own step then leaves the second one. In
                // \x41B the digits give 4 * 16 + 1 = 65, the letter A, and B follows as plain
                // text.
                i += 2;
                break;
            }
            default: return false;
        }
    }
    return true;
}

bool ParseHexBytes(const std::string& text, std::string* bytes) {
    bytes->clear();
    // Holds the first digit of a pair until the second arrives, and -1 between pairs. For "1b 40"
    // it goes 1, -1 (byte 0x1b), 4, -1 (byte 0x40), and the blank is accepted because it falls
    // between pairs.
    int high = -1;
    for (char c : text) {
        if (IsSpace(c)) {
            if (high >= 0) return false;  // a lone digit
            continue;
        }
        const int digit = HexDigit(c);
        if (digit < 0) return false;
        if (high < 0) {
            high = digit;
        } else {
            *bytes += static_cast<char>(high * 16 + digit);
            high = -1;
        }
    }
    // Refuses a digit left without its partner, as in "1b4", and a text that holds no byte at all.
    return high < 0 && !bytes->empty();
}

Commands::Commands(Console& console, Session& session, FarEnd& farEnd, const Options& options)
    : console_(console), session_(session), farEnd_(farEnd), options_(options) {}

// Prints the complaint at once, so callers only pass the result on and need not report it again.
CommandResult Commands::Bad(const std::string& message) {
    console_.Line("host", "bad command: " + message);
    return CommandResult{CommandResult::BadCommand, 0};
}

CommandResult Commands::RunTyped(const std::string& line) {
    // Tested before the single colon, which would match too. Dropping one colon makes "::x" go out
    // as ":x" plus the line end. Typed text is written as it stands, without decoding escapes.
    if (line.compare(0, 2, "::") == 0) {
        return Done(session_.Write(line.substr(1) + options_.lineEnd, 0, false, 0));
    }
    if (!line.empty() && line[0] == ':') return Run(line.substr(1));
    return Done(session_.Write(line + options_.lineEnd, 0, false, 0));
}

CommandResult Commands::Run(const std::string& line) {
    std::string word, rest;
    SplitWord(line, &word, &rest);
    if (word.empty() || word[0] == '#') return Done(PORT_SUCCESS);
    // These get the rest of the line unsplit, so that the blanks inside a text to send survive.
    if (word == "send" || word == "hex" || word == "send-file") return RunWrite(word, rest);
    if (word == "list") {
        console_.Plain(ListPortsAndDevices(farEnd_));
        return Done(PORT_SUCCESS);
    }
    if (IsDeviceCommand(word)) return RunDevice(word, rest);

    std::string arg, more;
    SplitWord(rest, &arg, &more);
    uint32_t number = 0;
    if (word == "say") {
        console_.Line("note", rest);
        return Done(PORT_SUCCESS);
    }
    if (word == "get") {
        if (arg.empty()) return Done(session_.GetAll());
        // Names are tried first, then a plain number, which lets a property outside the name table
        // be read as well.
        const PropertyName* p = FindPropertyWord(arg);
        if (p) return Done(session_.Get(p->number));
        if (ParseU32(arg, &number)) return Done(session_.Get(number));
        return Bad("get: no property '" + arg + "'");
    }
    if (word == "set") {
        std::string valueWord, extra;
        SplitWord(more, &valueWord, &extra);
        int32_t value = 0;
        const PropertyName* p = FindPropertyWord(arg);
        // The property is checked before the value, so a line with both wrong complains about the
        // property.
        if (!p && !ParseU32(arg, &number)) return Bad("set: no property '" + arg + "'");
        if (!ParseI32(valueWord, &value) || !extra.empty()) {
            return Bad("set: usage 'set PROPERTY VALUE'");
        }
        return Done(session_.Set(p ? p->number : number, value));
    }
    if (word == "clear") {
        static const struct {
            const char* word;
            uint32_t kind;
        } kKinds[] = {{"queued", CLEAR_QUEUED},
                      {"current", CLEAR_CURRENT},
                      {"output", CLEAR_OUTPUT},
                      {"input", CLEAR_INPUT}};
        uint32_t kind = 0;
        // A flag of its own, so that the result does not hang on which values the CLEAR_ constants
        // have.
        bool known = false;
        for (const auto& k : kKinds) {
            if (arg == k.word) {
                kind = k.kind;
                known = true;
            }
        }
        if (!known && !ParseU32(arg, &kind)) {
            return Bad("clear: queued, current, output or input");
        }
        // The user value and the handle are optional and come in that order. "clear output 42 3"
        // gives userWord "42", then handleWord "3", and leaves extra empty; a further word would
        // stay in extra and be refused. The defaults -1 and 0 are what ClearOpenWrites passes to
        // reach the writes of every handle.
        std::string userWord, handleWord, extra;
        SplitWord(more, &userWord, &extra);
        SplitWord(extra, &handleWord, &extra);
        int32_t userValue = -1;
        uint32_t handleId = 0;
        if ((!userWord.empty() && !ParseI32(userWord, &userValue)) ||
            (!handleWord.empty() && !ParseU32(handleWord, &handleId)) || !extra.empty()) {
            return Bad("clear: usage 'clear KIND [USER [HANDLE]]'");
        }
        return Done(session_.Clear(kind, userValue, handleId));
    }
    if (word == "claim") {
        // The configured time-out stands unless the command names one.
        number = options_.claimTimeoutMs;
        if ((!arg.empty() && !ParseU32(arg, &number)) || !more.empty()) {
            return Bad("claim: usage 'claim [MS]'");
        }
        return Done(session_.Claim(number));
    }
    if (word == "release") return Done(session_.Release());
    if (word == "open") {
        number = options_.handshakeMode;
        if (arg == "none") number = HANDSHAKE_NONE;
        else if (arg == "cts") number = HANDSHAKE_CTS;
        else if (arg == "dsr") number = HANDSHAKE_DSR;
        else if (!arg.empty()) return Bad("open: none, cts or dsr");
        return Done(session_.OpenAnother(number));
    }
    if (word == "use") {
        if (!ParseU32(arg, &number) || !session_.Use(number)) {
            return Bad("use: '" + arg + "' is no handle of this session");
        }
        return Done(PORT_SUCCESS);
    }
    if (word == "close") {
        // Without an ID the handle in use is the one closed.
        number = session_.currentHandle();
        if (!arg.empty() && !ParseU32(arg, &number)) return Bad("close: usage 'close [ID]'");
        return Done(session_.Close(number));
    }
    if (word == "register") return Done(session_.Register());
    if (word == "unregister") return Done(session_.Unregister());
    if (word == "wait") {
        if (!ParseU32(arg, &number) || !more.empty()) return Bad("wait: usage 'wait MS'");
        farEnd_.RunFor(number);
        return Done(PORT_SUCCESS);
    }
    if (word == "later") {
        std::string deviceWord, deviceRest;
        SplitWord(more, &deviceWord, &deviceRest);
        if (!ParseU32(arg, &number) || !IsDeviceCommand(deviceWord)) {
            return Bad("later: usage 'later MS DEVICE-COMMAND' (cts, dsr, device, error, echo)");
        }
        std::string error;
        // The words are captured by copy because this call's strings end with it, while the
        // captured this means the Commands object must outlive the waiting action. Its result is
        // dropped: "later 300 cts maybe" is accepted here and complains only when RunDevice runs.
        if (!farEnd_.Later(number, [this, deviceWord, deviceRest] {
                RunDevice(deviceWord, deviceRest);
            }, &error)) {
            return Bad("later: " + error);
        }
        return Done(PORT_SUCCESS);
    }
    if (word == "expect") {
        // Stays null when the name is not in the result table; the name must be spelled exactly as
        // there.
        const CodeName* expected = nullptr;
        const CodeTable& results = ResultCodes();
        for (size_t i = 0; i < results.count; ++i) {
            if (arg == results.entries[i].name) expected = &results.entries[i];
        }
        if (!expected || more.empty()) return Bad("expect: usage 'expect RESULT_NAME COMMAND'");
        const CommandResult result = Run(more);
        // A bad command or a quit is no operation result to compare, so it goes up unchanged, and
        // "expect ... quit" still quits.
        if (result.kind != CommandResult::Done) return result;
        if (result.code == expected->value) {
            console_.Line("note", std::string("as expected: ") + expected->name);
            return Done(PORT_SUCCESS);
        }
        console_.Line("note", std::string("expected ") + expected->name + ", got " +
                                  DescribeResult(result.code));
        // A mismatch must not look like success. If an error was expected but the command returned
        // PORT_SUCCESS, that code would let a script run on, so PORT_E_FAILURE takes its place.
        return Done(result.code != PORT_SUCCESS ? result.code : PORT_E_FAILURE);
    }
    if (word == "script") {
        // The whole rest is the path, so a file name may contain blanks.
        if (rest.empty()) return Bad("script: usage 'script FILE'");
        return RunScript(rest);
    }
    if (word == "help") {
        console_.Plain(HelpText());
        return Done(PORT_SUCCESS);
    }
    if (word == "quit" || word == "exit") return CommandResult{CommandResult::Quit, 0};
    return Bad("unknown command '" + word + "' (try 'help')");
}

CommandResult Commands::RunWrite(const std::string& word, const std::string& args) {
    uint32_t flags = 0;
    uint32_t chunk = Options::kDefaultChunkBytes;
    bool ownUserValue = false;
    int32_t userValue = 0;
    std::string rest = args, option, after;
    // Takes options off the front until a word is none. In "send -p -u 7 hi" the first round takes
    // -p, the second takes -u with its 7, and the third sees "hi" and leaves rest at "hi".
    for (;;) {
        SplitWord(rest, &option, &after);
        // Ends the options by hand, so that "send -- -n" sends the text -n.
        if (option == "--") {
            rest = after;
            break;
        }
        if (option == "-n") flags |= WRITE_NO_HANDSHAKE;
        else if (option == "-p") flags |= WRITE_PRIORITY;
        else if (option == "-w") flags |= WRITE_WAIT_REPLY;
        else if (option == "-u") {
            std::string value;
            SplitWord(after, &value, &after);
            if (!ParseI32(value, &userValue)) return Bad(word + ": -u needs a number");
            ownUserValue = true;
        } else if (option == "-c" && word == "send-file") {
            // Only send-file knows -c; after send it counts as the start of the text. A chunk of 0
            // bytes is refused.
            std::string value;
            SplitWord(after, &value, &after);
            if (!ParseU32(value, &chunk) || chunk == 0) return Bad("send-file: -c needs a size");
        } else {
            break;
        }
        rest = after;
    }
    // SendFile is given no user value, so -u is turned down here instead of being dropped
    // silently. An empty text is left to Write, where hex refuses it.
    if (word == "send-file" && (rest.empty() || ownUserValue)) {
        return Bad("send-file: usage 'send-file [-n] [-p] [-w] [-c BYTES] FILE'");
    }
    return Write(word, rest, flags, chunk, ownUserValue, userValue);
}

CommandResult Commands::RunStep(const Options::Step& step) {
    // The values are not searched for options, since flags and chunk come with the step: a Send
    // step with the value "-n" sends those two characters. Only a Command step is parsed as a
    // line, by Run.
    switch (step.kind) {
        case Options::Step::Send: return Write("send", step.value, step.flags, 0, false, 0);
        case Options::Step::Hex: return Write("hex", step.value, step.flags, 0, false, 0);
        case Options::Step::SendFile:
            return Write("send-file", step.value, step.flags, step.chunk, false, 0);
        case Options::Step::Script: return RunScript(step.value);
        case Options::Step::Command: break;
    }
    return Run(step.value);
}

CommandResult Commands::Write(const std::string& word, const std::string& value, uint32_t flags,
                              uint32_t chunk, bool ownUserValue, int32_t userValue) {
    std::string bytes, error;
    // Leaves before the decoding below, because here value is a path and a backslash in it must
    // stay a backslash.
    if (word == "send-file") {
        if (!ReadSendFile(value, &bytes, &error)) return Bad("send-file: " + error);
        return Done(SendFile(console_, session_, farEnd_, value, bytes, chunk, flags,
                             options_.Patience()));
    }
    if (word == "send" && !UnescapeText(value, &bytes)) {
        return Bad("send: bad escape in '" + value + "' (\\r \\n \\t \\0 \\\\ \\xHH)");
    }
    if (word == "hex" && !ParseHexBytes(value, &bytes)) {
        return Bad("hex: '" + value + "' is not a list of hex bytes such as '1b 40 0a'");
    }
    return Done(session_.Write(bytes, flags, ownUserValue, userValue));
}

CommandResult Commands::RunDevice(const std::string& word, const std::string& rest) {
    std::string error, text;
    bool on = false;
    // Each branch sets done from its far end call, which gives the reason in error when it fails;
    // the device line is printed only after a success.
    bool done = false;
    if (word == "cts" || word == "dsr" || word == "echo") {
        if (!OnOff(rest, &on)) return Bad(word + ": on or off");
        done = word == "cts"   ? farEnd_.SetCts(on, &error)
               : word == "dsr" ? farEnd_.SetDsr(on, &error)
                               : farEnd_.SetEcho(on, &error);
        text = (word == "echo" ? std::string("echo ") : word == "cts" ? "CTS " : "DSR ") +
               (on ? "on" : "off");
    } else if (word == "device") {
        std::string bytes;
        if (!UnescapeText(rest, &bytes) || bytes.empty()) {
            return Bad("device: usage 'device TEXT' (with \\r \\n \\t \\0 \\\\ \\xHH)");
        }
        done = farEnd_.Send(bytes, &error);
        text = "sends " + QuotedText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    } else if (word == "error") {
        static const struct {
            const char* word;
            uint32_t flags;
        } kErrors[] = {{"overrun", plat::CE_OVERRUN},
                       {"rxover", plat::CE_RXOVER},
                       {"framing", plat::CE_FRAME},
                       {"parity", plat::CE_RXPARITY},
                       {"break", plat::CE_BREAK}};
        // Zero doubles as the sign that no name matched.
        uint32_t flags = 0;
        for (const auto& e : kErrors) {
            if (rest == e.word) flags = e.flags;
        }
        if (!flags) return Bad("error: overrun, rxover, framing, parity or break");
        done = farEnd_.InjectErrors(flags, &error);
        text = "line error " + rest;
    } else if (word == "lines") {
        done = farEnd_.Lines(&text, &error);
    } else if (word == "unplug") {
        if (!rest.empty()) return Bad("unplug: no arguments");
        done = farEnd_.Unplug(&error);
        text = "adapter pulled out";
    }
    if (!done) return Bad(word + ": " + error);
    console_.Line("device", text);
    return Done(PORT_SUCCESS);
}

CommandResult Commands::RunScript(const std::string& path) {
    // Counts the scripts now running, so a script that calls itself ends with an error: eight
    // levels run and the ninth is refused.
    if (scriptDepth_ >= 8) return Bad("script: scripts nested too deep");
    // A folder opens as a stream with nothing in it: a run of no commands.
    DiskFile disk;
    std::string why;
    // Checked before the stream opens the path, so that a device or a pipe is refused with a
    // reason.
    if (!disk.OpenToRead(path, &why)) return Bad("script: " + path + ": " + why);
    std::ifstream file(path);
    if (!file) return Bad("script: cannot read '" + path + "'");
    ++scriptDepth_;
    // Starts as Done with code 0, which is what an empty script returns.
    CommandResult result;
    std::string line;
    while (std::getline(file, line)) {
        // A file with CR LF line ends can leave the CR on the line, where it would become part of
        // the last word or of the text sent.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        result = Run(line);
        // The first failure, bad command or quit ends the script. As the result is returned, it
        // ends the scripts that called this one too.
        if (result.kind != CommandResult::Done || result.code != PORT_SUCCESS) break;
    }
    --scriptDepth_;
    return result;
}

}  // namespace term
