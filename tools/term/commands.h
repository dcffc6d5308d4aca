// The console's commands: typed at the terminal after ':', given with -e,
// read from a script, or played by the demo.
#pragma once

#include <cstdint>
#include <string>

#include "tools/term/event_printer.h"
#include "tools/term/far_end.h"
#include "tools/term/options.h"
#include "tools/term/session.h"

namespace term {

struct CommandResult {
    enum Kind { Done, BadCommand, Quit } kind = Done;
    int32_t code = 0;  // result code of the operation (Done)
};

class Commands {
public:
    Commands(Console& console, Session& session, FarEnd& farEnd, const Options& options);

    // One command line; empty lines and lines starting with '#' do nothing.
    CommandResult Run(const std::string& line);
    // A line typed at the terminal: ':' starts a command, anything else is
    // sent as text with the line end ("::" sends a line that starts with ':').
    CommandResult RunTyped(const std::string& line);
    // One step of the command line, its value taken as given.
    CommandResult RunStep(const Options::Step& step);

private:
    CommandResult Bad(const std::string& message);
    CommandResult Done(int32_t code) { return CommandResult{CommandResult::Done, code}; }
    CommandResult RunWrite(const std::string& word, const std::string& rest);
    // send (text with escapes), hex (bytes) or send-file (a file name) of value.
    CommandResult Write(const std::string& word, const std::string& value, uint32_t flags,
                        uint32_t chunk, bool ownUserValue, int32_t userValue);
    CommandResult RunDevice(const std::string& word, const std::string& rest);
    CommandResult RunScript(const std::string& path);

    Console& console_;
    Session& session_;
    FarEnd& farEnd_;
    const Options& options_;
    int scriptDepth_ = 0;
};

// Text with the escapes \r \n \t \0 \\ \xHH; false for a bad escape.
bool UnescapeText(const std::string& text, std::string* bytes);
// Hex bytes such as "1b 40 0a" or "1b400a"; false for anything else.
bool ParseHexBytes(const std::string& text, std::string* bytes);

}  // namespace term
