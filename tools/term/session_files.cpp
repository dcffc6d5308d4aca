// Checking every file of a session before any is written, then writing its log, trace and
// chart beside their targets and putting each in place once whole.
#include "tools/term/session_files.h"

#include <cerrno>
#include <cstring>

#include "tools/term/disk_file.h"
#include "tools/term/file_sender.h"

namespace term {
namespace {

struct NamedFile {
    std::string option;
    std::string path;
    DiskFile file;
};

}  // namespace

std::string PartialPath(const std::string& path) { return path + ".partial"; }

SessionFiles::~SessionFiles() { Abandon(); }

void SessionFiles::Abandon() {
    for (Pending& p : pending_) {
        if (*p.stream) std::fclose(*p.stream);
        *p.stream = nullptr;
        RemoveDiskFile(PartialPath(p.target));
    }
    pending_.clear();
}

bool SessionFiles::Open(const Options& options, std::string* error) {
    std::vector<NamedFile> inputs;
    std::string why;
    for (const Options::Step& step : options.steps) {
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
        if (input.file.OpenToRead(path, &why)) inputs.push_back(std::move(input));
    }
    if (!options.fromTracePath.empty()) {
        NamedFile input{"--from-trace", options.fromTracePath, DiskFile()};
        if (!input.file.OpenToRead(options.fromTracePath, &why)) {
            *error = "--from-trace " + options.fromTracePath + ": " + why;
            return false;
        }
        inputs.push_back(std::move(input));
    }

    const struct {
        const char* option;
        const std::string& path;
        FILE** stream;
    } kOutputs[] = {{"--log", options.logPath, &log},
                    {"--trace", options.tracePath, &trace},
                    {"--chart", options.chartPath, &chart}};
    // Each output's target, then its partial file.
    std::vector<NamedFile> outputs;
    auto refuse = [&](const std::string& message) {
        *error = message;
        for (NamedFile& o : outputs) o.file.Discard();
        return false;
    };
    for (const auto& o : kOutputs) {
        if (o.path.empty()) continue;
        // Through a link to the file it names, which the rename replaces.
        const std::string target = LinkedFile(o.path);
        for (const std::string& path : {o.path, PartialPath(target)}) {
            NamedFile output{o.option, path, DiskFile()};
            if (!output.file.OpenToWrite(path, &why)) {
                return refuse(std::string(o.option) + " " + path + ": " + why);
            }
            for (const std::vector<NamedFile>* others : {&inputs, &outputs}) {
                for (const NamedFile& other : *others) {
                    if (!output.file.SameFileAs(other.file)) continue;
                    output.file.Discard();
                    return refuse(std::string(o.option) + " " + path + ": is the same file as " +
                                  other.option + " " + other.path);
                }
            }
            outputs.push_back(std::move(output));
        }
        pending_.push_back({o.option, o.path, target, o.stream});
    }
    // The targets are let go, a new one removed again, until each is whole.
    for (size_t i = 0; i < outputs.size(); i += 2) {
        outputs[i].file.Discard();
        FILE** stream = pending_[i / 2].stream;
        *stream = outputs[i + 1].file.TakeEmptied(&why);
        if (!*stream) {
            Abandon();
            return refuse(outputs[i + 1].option + " " + outputs[i + 1].path + ": " + why);
        }
    }
    return true;
}

bool SessionFiles::Commit(std::vector<std::string>* errors) {
    bool all = true;
    for (Pending& p : pending_) {
        FILE* stream = *p.stream;
        *p.stream = nullptr;
        std::string why;
        errno = 0;
        if (std::fflush(stream) != 0) why = std::strerror(errno);
        if (why.empty() && std::ferror(stream)) {
            // The flag stays from the first write that failed, its reason
            // gone; one more byte, on a file that is thrown away, finds it.
            std::clearerr(stream);
            errno = 0;
            const bool probe = std::fputc('\n', stream) != EOF && std::fflush(stream) == 0;
            why = probe || errno == 0 ? "a write to it failed" : std::strerror(errno);
        }
        errno = 0;
        if (std::fclose(stream) != 0 && why.empty()) why = std::strerror(errno);
        if (!why.empty()) {
            RemoveDiskFile(PartialPath(p.target));
            errors->push_back(p.option + " " + p.path + ": cannot be written (" + why +
                              "); the file is as it was");
        } else if (!ReplaceDiskFile(PartialPath(p.target), p.target, &why)) {
            // Whole, only not in place: the session's record is kept.
            errors->push_back(p.option + " " + p.path + ": " + why + "; the file is as it was, " +
                              "the session's is kept in " + PartialPath(p.target));
        } else {
            continue;
        }
        all = false;
    }
    pending_.clear();
    return all;
}

}  // namespace term
