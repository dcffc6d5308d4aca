#include "tools/term/term.h"

#include <string>

#include "boundary/tarnwick.h"
#include "tools/term/code_names.h"
#include "tools/term/commands.h"
#include "tools/term/demo.h"
#include "tools/term/event_printer.h"
#include "tools/term/far_end.h"
#include "tools/term/library.h"
#include "tools/term/options.h"
#include "tools/term/session.h"

namespace term {
namespace {

constexpr int kBadOptions = 2;
// A scripted run that has not ended after this much port time is stuck.
constexpr uint32_t kScriptGuardMs = 10 * 60 * 1000;

int Usage(FILE* err, const std::string& message) {
    std::fprintf(err, "tarnwick-term: %s\n%s", message.c_str(), UsageText().c_str());
    return kBadOptions;
}

// The commands, then the terminal if asked for; the first failure ends it.
int RunCommands(Console& console, Commands& commands, FarEnd& farEnd, const Options& options) {
    for (const std::string& line : options.commands) {
        const CommandResult result = commands.Run(line);
        if (result.kind == CommandResult::BadCommand) return kBadOptions;
        if (result.kind == CommandResult::Quit) return PORT_SUCCESS;
        if (result.code != PORT_SUCCESS) return result.code;
    }
    if (!options.interactive) {
        farEnd.RunFor(options.settleMs);
        return PORT_SUCCESS;
    }
    console.Line("note", "type text to send it, ':help' for the commands, ':quit' to end");
    std::string line;
    while (farEnd.ReadLine(&line)) {
        if (commands.RunTyped(line).kind == CommandResult::Quit) break;
    }
    return PORT_SUCCESS;
}

int RunSession(Console& console, FarEnd& farEnd, Library& library, const Options& options) {
    Session session(console, library, options);
    if (options.action == Action::Register) return session.Register();
    if (options.action == Action::Unregister) return session.Unregister();

    int32_t code = session.Connect();
    if (code == PORT_SUCCESS) code = session.OpenFirst();
    if (code == PORT_SUCCESS && options.claim) code = session.Claim(options.claimTimeoutMs);
    if (code == PORT_SUCCESS) {
        Commands commands(console, session, farEnd, options);
        code = RunCommands(console, commands, farEnd, options);
        // Delayed device commands run through `commands`: let them end first.
        farEnd.Finish();
    }
    session.Teardown();
    return code;
}

}  // namespace

int RunTerm(int argc, const char* const* argv, FILE* out, FILE* err) {
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, &options, &error)) return Usage(err, error);
    if (options.action == Action::Help) {
        std::fputs(HelpText().c_str(), out);
        return 0;
    }
    if (options.action == Action::Demo) {
        if (!FarEnd::Simulated()) {
            return Usage(err, "--demo runs on the simulated device; build the sim preset");
        }
        options = DemoOptions();
    }

    Library library;
    if (!library.Load(&error)) {
        std::fprintf(err, "tarnwick-term: %s\n", error.c_str());
        return PORT_E_FAILURE;
    }

    FarEnd farEnd;  // first: in the sim build it makes the kernel the rest runs on
    Console console(out);
    console.Start();
    for (const std::string& path : options.regFiles) {
        if (!farEnd.ImportRegistry(path, &error)) return Usage(err, "--import-reg " + error);
    }

    if (FarEnd::Simulated()) {
        if (options.action == Action::Demo) console.Plain(DemoBanner());
        if (!options.interactive) farEnd.GuardTime(kScriptGuardMs);
        const std::string port =
            options.device.empty() ? options.port : farEnd.RegistryPort(options.device);
        if (options.simDevice && !port.empty()) {
            farEnd.CreateDevice(port, options.simEcho);
            console.Line("device", "simulated device on " + port +
                                       (options.simEcho ? ", echoing" : ", not echoing") +
                                       ", CTS and DSR on");
        }
    }
    const int code = RunSession(console, farEnd, library, options);
    farEnd.Finish();
    return code;
}

}  // namespace term
