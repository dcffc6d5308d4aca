// Checking every file of a session before any is written, then opening its log, trace and chart.
#include "tools/term/session_files.h"

#include <vector>

#include "tools/term/disk_file.h"
#include "tools/term/file_sender.h"

namespace term {
namespace {

// Opens a session's inputs and outputs for checking before any output is emptied. Each opened file
// is kept with the option that named it, so a refusal can name both sides of a clash. Open gathers
// the inputs, compares each output with them and with the outputs before it, and only then takes
// the emptied streams, which the destructor closes.
struct NamedFile {
    std::string option;
    std::string path;
    DiskFile file;
    FILE** stream = nullptr;  // where an output goes once it is taken
};

}  // namespace

SessionFiles::~SessionFiles() {
    for (FILE* f : {log, trace, chart}) {
        if (f) std::fclose(f);
    }
}

bool SessionFiles::Open(const Options& options, std::string* error) {
    std::vector<NamedFile> inputs;
    std::string why;
    for (const Options::Step& step : options.steps) {
        // The "--script" label is provisional for other kinds of step; those are dropped below
        // without being opened.
        NamedFile input{step.kind == Options::Step::SendFile ? "--send-file" : "--script",
                        step.value, DiskFile()};
        if (step.kind == Options::Step::SendFile) {
            if (!OpenSendFile(step.value, &input.file, error)) {
                *error = "--send-file " + *error;
                return false;
            }
        } else if (step.kind != Options::Step::Script ||
                   !input.file.OpenToRead(step.value, &why)) {
            continue;  // a script that cannot be read is reported when it runs
        }
        inputs.push_back(std::move(input));
    }
    for (const std::string& path : options.regFiles) {
        NamedFile input{"--import-reg", path, DiskFile()};
        // A file that cannot be opened is left out silently; only readable ones take part in the
        // comparison.
        if (input.file.OpenToRead(path, &why)) inputs.push_back(std::move(input));
    }

    const struct {
        const char* option;
        const std::string& path;
        FILE** stream;
    } kOutputs[] = {{"--log", options.logPath, &log},
                    {"--trace", options.tracePath, &trace},
                    {"--chart", options.chartPath, &chart}};
    std::vector<NamedFile> outputs;
    auto refuse = [&](const std::string& message) {
        *error = message;
        for (NamedFile& o : outputs) o.file.Discard();
        return false;
    };
    for (const auto& o : kOutputs) {
        if (o.path.empty()) continue;
        NamedFile output{o.option, o.path, DiskFile(), o.stream};
        if (!output.file.OpenToWrite(o.path, &why)) {
            return refuse(std::string(o.option) + " " + o.path + ": " + why);
        }
        for (const std::vector<NamedFile>* others : {&inputs, &outputs}) {
            for (const NamedFile& other : *others) {
                if (!output.file.SameFileAs(other.file)) continue;
                // refuse discards only outputs already in the list, and this one has not been
                // added yet.
                output.file.Discard();
                return refuse(std::string(o.option) + " " + o.path + ": is the same file as " +
                              other.option + " " + other.path);
            }
        }
        // Added after the comparison, so an output never meets itself and each pair is checked
        // once: trace against log, then chart against both.
        outputs.push_back(std::move(output));
    }
    // A separate pass, because emptying a file any earlier could destroy data before a later
    // output is refused.
    for (NamedFile& o : outputs) {
        *o.stream = o.file.TakeEmptied(&why);
        if (!*o.stream) return refuse(o.option + " " + o.path + ": " + why);
    }
    return true;
}

}  // namespace term
