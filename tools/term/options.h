// tarnwick-term's command-line options with their defaults, their parsing and their help.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace term {

enum class Action { Session, Demo, List, Register, Unregister, FromTrace, Help };

struct Options {
    Action action = Action::Session;

    // Line settings of OpenWithSettings; unused when `device` is given.
    std::string port = "COM1";
    uint32_t baudRate = 9600;
    uint8_t dataBits = 8;
    uint8_t parity = 0;    // DCB code: 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stopBits = 0;  // DCB code: 0 one, 1 one and a half, 2 two
    uint32_t timeoutMs = 1000;
    uint32_t outputBufferSize = 4096;
    uint32_t handshakeMode = 0;
    // Open from the registry configuration of this device name instead.
    std::string device;

    uint32_t claimTimeoutMs = 1000;
    bool claim = true;

    // What --send, --hex, --send-file, -e and --script ask for, in the order
    // given. The values are kept as given, not put into a command's text to
    // be split again: a file name or a text may begin with a blank.
    struct Step {
        enum Kind { Command, Send, Hex, SendFile, Script } kind = Command;
        std::string value;   // the console command, text, hex bytes or file name
        uint32_t flags = 0;  // the WRITE_ flags of a Send, Hex or SendFile
        uint32_t chunk = 0;  // the size of a SendFile's writes
    };
    // The size of a SendFile's writes when no --chunk (or -c) gives one.
    static constexpr uint32_t kDefaultChunkBytes = 256;
    std::vector<Step> steps;
    // Read commands and text from the terminal after the commands above.
    bool interactive = false;
    // How long the port runs after the last command before it is released.
    uint32_t settleMs = 500;
    // How long the run waits for a write whose reports have stopped moving
    // it on, before it gives up on it; 0 for 10 s plus twice the write
    // time-out, after which a stalled write has had two time-out reports.
    uint32_t patienceMs = 0;
    uint64_t Patience() const {
        return patienceMs ? patienceMs : 10000 + 2 * uint64_t{timeoutMs};
    }
    // Appended to every typed line that is sent.
    std::string lineEnd = "\r\n";

    // A copy of every line printed, with a header (--log).
    std::string logPath;
    // The session's timeline as a Value Change Dump and as an SVG chart.
    std::string tracePath;
    std::string chartPath;
    // The field trace that --from-trace reads instead of running a session.
    std::string fromTracePath;
    // The command line, for the log's header.
    std::vector<std::string> commandLine;

    // Simulated device (sim build only).
    std::vector<std::string> regFiles;
    bool simEcho = true;
    bool simDevice = true;
};

// Parses argv[1..]. False with a one-line message in *error for a bad option.
bool ParseOptions(int argc, const char* const* argv, Options* options, std::string* error);

// One line of synopsis, and the full help with every option and examples.
std::string UsageText();
std::string HelpText();

// Strict number parsing shared with the console commands: decimal or 0x hex,
// the whole word, within 32 bits.
bool ParseU32(const std::string& word, uint32_t* value);
bool ParseI32(const std::string& word, int32_t* value);

}  // namespace term
