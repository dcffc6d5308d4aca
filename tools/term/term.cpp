// One whole tarnwick-term run: options, files, log header, far end, session, trace and chart.
#include "tools/term/term.h"

#include <ctime>
#include <string>

#ifdef _WIN32
#include <io.h>
#define TERM_ISATTY _isatty
#define TERM_FILENO _fileno
#else
#include <unistd.h>
#define TERM_ISATTY isatty
#define TERM_FILENO fileno
#endif

#include "include/tarnwick.h"
#include "tools/term/code_names.h"
#include "tools/term/commands.h"
#include "tools/term/delivery.h"
#include "tools/term/demo.h"
#include "tools/term/disk_file.h"
#include "tools/term/event_printer.h"
#include "tools/term/far_end.h"
#include "tools/term/file_sender.h"
#include "tools/term/interrupt.h"
#include "tools/term/library.h"
#include "tools/term/options.h"
#include "tools/term/port_list.h"
#include "tools/term/session.h"
#include "tools/term/session_files.h"
#include "tools/term/svg_chart.h"
#include "tools/term/timeline.h"
#include "tools/term/trace_replay.h"
#include "tools/term/vcd_trace.h"

namespace term {
namespace {

// A scripted run that has not ended after this much port time is stuck.
constexpr uint32_t kScriptGuardMs = 10 * 60 * 1000;

int Usage(FILE* err, const std::string& message) {
    std::fprintf(err, "tarnwick-term: %s\n%s", message.c_str(), UsageText().c_str());
    return kExitBadOptions;
}

// Bad input that is no option error: one line, exit 2.
int BadInput(FILE* err, const std::string& message) {
    std::fprintf(err, "tarnwick-term: %s\n", message.c_str());
    return kExitBadOptions;
}

std::string LocalTime() {
    const std::time_t now = std::time(nullptr);
    char text[64];
    // strftime returns 0 when the text does not fit, and the buffer's contents are then
    // unspecified, so they must not be returned.
    if (!std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", std::localtime(&now))) {
        return "unknown";
    }
    return text;
}

std::string CommandLine(const Options& options) {
    std::string text;
    for (const std::string& arg : options.commandLine) {
        if (!text.empty()) text += ' ';
        // An empty argument is quoted too, otherwise it would vanish from the joined line.
        const bool quote = arg.empty() || arg.find_first_of(" \t'\"\\") != std::string::npos;
        if (!quote) {
            text += arg;
            continue;
        }
        text += '\'';
        // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
        // escaped quote added and the quoting reopened: it's becomes 'it'\''s'.
        for (char c : arg) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        text += '\'';
    }
    return text;
}

std::string PortSettingsText(const Options& options) {
    if (!options.device.empty()) {
        return "device " + options.device + ": " + DescribeDevice(options.device, false);
    }
    return DescribeSettings(SettingsFromOptions(options, options.handshakeMode));
}

void WriteLogHeader(FILE* log, const Options& options, const Library& library) {
    // The strings behind these c_str() pointers are temporaries; they live until the end of this
    // full expression, so the calls must stay inside it.
    std::fprintf(log,
                 "# tarnwick-term session log\n"
                 "# started:  %s\n"
                 "# library:  %s\n"
                 "# command:  %s\n"
                 "# port:     %s\n",
                 LocalTime().c_str(), library.Description().c_str(),
                 CommandLine(options).c_str(), PortSettingsText(options).c_str());
    std::fflush(log);
}

// The commands, then the terminal if asked for; the first failure ends it.
int RunCommands(Console& console, Commands& commands, FarEnd& farEnd, const Options& options) {
    for (const Options::Step& step : options.steps) {
        const CommandResult result = commands.RunStep(step);
        if (result.kind == CommandResult::BadCommand) return kExitBadOptions;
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

int RunSession(Console& console, FarEnd& farEnd, Library& library, const Options& options,
               Timeline& timeline) {
    Session session(console, library, options, timeline);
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
    // Every write gets its final report before the release, which would drop
    // what is still queued unreported and send what is under way without
    // flow control: once the run stops waiting (the patience ran out, or
    // Ctrl-C) it clears them, and their reports say what went.
    const bool allEnded = AwaitWrites(farEnd, timeline, options.Patience());
    if (Interrupted()) {
        console.Line("host", "interrupted: ending the session as ':quit' does");
        ClearOpenWrites(session, farEnd, timeline, false);
    } else if (!allEnded) {
        ClearOpenWrites(session, farEnd, timeline, true);
    }
    const WriteTally tally = timeline.Tally();
    session.Teardown();
    console.Line("host", TallyText(tally));
    // The demo cancels writes to show how; elsewhere a clear counts as any
    // other cause of a write that did not reach the device.
    if (code == PORT_SUCCESS && !Delivered(tally) && options.action != Action::Demo) {
        code = kExitNotDelivered;
    }
    return code;
}

// The session's outputs, each put in place once whole; a failure is one
// line each, and the run's status unless it has one already.
int CommitOutputs(int code, SessionFiles& files, FILE* err) {
    std::vector<std::string> errors;
    if (files.Commit(&errors)) return code;
    for (const std::string& line : errors) std::fprintf(err, "tarnwick-term: %s\n", line.c_str());
    return code == 0 ? kExitOutputFailed : code;
}

// The header of a log read back from a field trace: where it came from.
void WriteTraceLogHeader(FILE* log, const Options& options, const TraceReplay& replay) {
    const TraceHeader& h = replay.reader().header();
    std::fprintf(log,
                 "# tarnwick-term log of a field trace\n"
                 "# read:     %s\n"
                 "# command:  %s\n"
                 "# trace:    %s, format %u, part %u\n"
                 "# library:  Tarnwick %s, process %u\n"
                 "# port:     %s\n"
                 "# data:     %s\n",
                 LocalTime().c_str(), CommandLine(options).c_str(),
                 options.fromTracePath.c_str(), static_cast<unsigned>(h.version),
                 static_cast<unsigned>(h.part), h.library.empty() ? "?" : h.library.c_str(),
                 static_cast<unsigned>(h.process), replay.LineText().c_str(),
                 h.withData ? "bytes recorded" : "lengths only, the bytes not recorded");
    std::fflush(log);
}

// --from-trace: the trace read whole before any output is touched, then
// played into the outputs a live session writes.
int RunFromTrace(const Options& options, FILE* out, FILE* err) {
    const std::string& path = options.fromTracePath;
    FarEnd farEnd;  // in the sim build, the kernel the console's and timeline's locks live on
    TraceReplay replay;
    {
        DiskFile file;
        std::string why;
        if (!file.OpenToRead(path, &why)) return BadInput(err, "--from-trace " + path + ": " + why);
        std::vector<char> buffer(64 * 1024);
        for (size_t n; (n = file.Read(buffer.data(), buffer.size())) > 0;) {
            replay.Feed(buffer.data(), n);
        }
        replay.Finish();
    }
    if (replay.Refused()) {
        return BadInput(err, "--from-trace " + path + ": " + replay.reader().problem());
    }
    SessionFiles files;
    std::string error;
    if (!files.Open(options, &error)) return BadInput(err, error);

    // With an output to write, the event lines go there, not to the screen.
    const bool printed = !files.log && !files.trace && !files.chart;
    Console console(printed ? out : nullptr);
    Timeline timeline;
    if (files.log) {
        WriteTraceLogHeader(files.log, options, replay);
        console.SetLog(files.log);
    }
    replay.Play(console, timeline, files.trace || files.chart);
    console.SetLog(nullptr);
    if (!printed) std::fprintf(out, "%s\n", replay.Summary().c_str());
    if (files.trace || files.chart) {
        const TimelineSnapshot snapshot = timeline.Snapshot({});
        const TraceHeader& h = replay.reader().header();
        // The line settings are in the log and the dump; the chart's title
        // stays within the picture.
        const std::string from = "field trace of " + (h.port.empty() ? "a port" : h.port) +
                                 ", process " + std::to_string(h.process) + ", part " +
                                 std::to_string(h.part) + " (Tarnwick " +
                                 (h.library.empty() ? "?" : h.library) + ")";
        if (files.trace) {
            WriteVcd(snapshot, LocalTime(),
                     "tarnwick-term, from " + path + ": " + from + ", " + replay.LineText(),
                     files.trace);
        }
        if (files.chart) {
            WriteSvgChart(snapshot,
                          "tarnwick-term: " + from + (h.withData ? "" : ", bytes not recorded"),
                          files.chart);
        }
    }
    const TraceReader::Status status = replay.reader().status();
    const bool damaged =
        status == TraceReader::Status::Cut || status == TraceReader::Status::Damaged;
    if (damaged) {
        std::fprintf(err, "tarnwick-term: --from-trace %s: %s; what came before it is read\n",
                     path.c_str(), replay.reader().problem().c_str());
    }
    // An output missing outranks a trace read in part: the status says
    // whether the files asked for are there.
    const int committed = CommitOutputs(0, files, err);
    return committed ? committed : damaged ? kExitTraceDamaged : 0;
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
    if (options.action == Action::FromTrace) return RunFromTrace(options, out, err);
    if (options.action == Action::Demo) {
        // The demo's session, kept as asked for.
        Options demo = DemoOptions();
        demo.logPath = options.logPath;
        demo.tracePath = options.tracePath;
        demo.chartPath = options.chartPath;
        demo.commandLine = options.commandLine;
        options = demo;
    }
    // Everything that can refuse the run comes before an output is touched.
    Library library;
    if (!library.Load(&error)) {
        std::fprintf(err, "tarnwick-term: %s\n", error.c_str());
        return PORT_E_FAILURE;
    }
    FarEnd farEnd;  // before the rest: in the sim build it makes the kernel they run on
    for (const std::string& path : options.regFiles) {
        if (!farEnd.ImportRegistry(path, &error)) return Usage(err, "--import-reg " + error);
    }
    SessionFiles files;
    if (!files.Open(options, &error)) return BadInput(err, error);

    InterruptScope interrupts;
    Console console(out);
    console.SetTerminal(TERM_ISATTY(TERM_FILENO(out)) != 0);
    console.Start();
    Timeline timeline;
    timeline.Start(files.trace || files.chart);
    if (files.log) {
        WriteLogHeader(files.log, options, library);
        console.SetLog(files.log);
    }

    if (FarEnd::Simulated()) {
        if (options.action == Action::Demo) {
            farEnd.SeededOrder();
            console.Plain(DemoBanner());
        }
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
    if (options.action == Action::List) {
        console.Plain(ListPortsAndDevices(farEnd));
        console.SetLog(nullptr);
        return CommitOutputs(0, files, err);
    }
    const int code = RunSession(console, farEnd, library, options, timeline);
    farEnd.Finish();
    console.SetLog(nullptr);
    if (files.trace || files.chart) {
        const TimelineSnapshot snapshot = timeline.Snapshot(farEnd.DeviceLines(), farEnd.DeviceReceived());
        if (files.trace) WriteVcd(snapshot, LocalTime(), "tarnwick-term, " + library.Description(),
                                  files.trace);
        if (files.chart) {
            WriteSvgChart(snapshot, "tarnwick-term: " + PortSettingsText(options), files.chart);
        }
    }
    return CommitOutputs(code, files, err);
}

}  // namespace term
