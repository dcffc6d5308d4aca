// tarnwick-bench: the library's performance against the serial line's limit.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/bench/bench_support.h"
#include "tests/bench/call_counts.h"

namespace {

// The framework appends the run's set-up to each name ("/iterations:60",
// "/manual_time"). Every benchmark here fixes its iterations and most time
// on the virtual clock, so those parts say nothing; the names are reported
// as registered. (--benchmark_filter still sees the long names.)
class PlainNameReporter : public benchmark::BenchmarkReporter {
public:
    explicit PlainNameReporter(std::unique_ptr<benchmark::BenchmarkReporter> inner)
        : inner_(std::move(inner)) {}

    bool ReportContext(const Context& context) override {
        Context trimmed(context);
        static const size_t kLongestSuffix = std::strlen("/iterations:200000/manual_time");
        if (trimmed.name_field_width > kLongestSuffix + 36) {
            trimmed.name_field_width -= kLongestSuffix;
        }
        return inner_->ReportContext(trimmed);
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> plain(runs);
        for (Run& run : plain) {
            run.run_name.min_time.clear();
            run.run_name.min_warmup_time.clear();
            run.run_name.iterations.clear();
            run.run_name.time_type.clear();
        }
        inner_->ReportRuns(plain);
    }

    void Finalize() override { inner_->Finalize(); }

private:
    std::unique_ptr<benchmark::BenchmarkReporter> inner_;
};

// The display options the framework would pick from these flags.
std::unique_ptr<benchmark::BenchmarkReporter> DisplayReporter(int argc, char** argv) {
    std::string format = "console";
    bool tabular = false;
    bool color = isatty(STDOUT_FILENO) != 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--benchmark_format=", 0) == 0) format = arg.substr(19);
        if (arg == "--benchmark_counters_tabular" || arg == "--benchmark_counters_tabular=true") {
            tabular = true;
        }
        if (arg == "--benchmark_color=false" || arg == "--benchmark_color=no") color = false;
    }
    if (format == "json") return std::make_unique<benchmark::JSONReporter>();
    // Any other format is left to the framework, with its own names.
    if (format != "console") return nullptr;
    int options = benchmark::ConsoleReporter::OO_None;
    if (color) options |= benchmark::ConsoleReporter::OO_Color;
    if (tabular) options |= benchmark::ConsoleReporter::OO_Tabular;
    return std::make_unique<benchmark::ConsoleReporter>(
        static_cast<benchmark::ConsoleReporter::OutputOptions>(options));
}

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<benchmark::BenchmarkReporter> display = DisplayReporter(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext(
        "clock", "host costs (Write, Clear, Open) in wall time; line, latency, idle and claim "
                 "figures in kernel time of the simulated line");
    if (display) {
        PlainNameReporter reporter(std::move(display));
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    tarnwick_bench::PrintReports();
    benchmark::Shutdown();
    return 0;
}
