// The fuzz targets of fuzz_cases.cpp, driven by a seeded generator: the same
// seed gives the same cases, and TARNWICK_FUZZ_SEED / TARNWICK_FUZZ_RUNS
// choose others or more; TARNWICK_FUZZ_CASE=<hex> replays one case that a
// failure printed. The cases the coverage-guided fuzzers keep (their corpora
// and every crash found) replay here too, so each simulation preset runs them
// without clang.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "tests/sim/reliability/fuzz_cases.h"
#include "tests/sim/reliability/reliability.h"

namespace tarnwick_test {
namespace {

using namespace reliability;

// Writes two lowercase digits per byte with no separators, the form TARNWICK_FUZZ_CASE is parsed
// from: bytes 0x0a 0xff become "0aff".
std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string hex;
    char pair[4];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    return hex;
}

// Cases of a seeded run per target; the API sequences are the longest.
uint64_t BaseRuns(const std::string& name) {
    // These strings must equal Target::name exactly; a name that matches neither gets 1500 runs.
    if (name == "RegistryConfiguration") return 4000;
    if (name == "PortSettings") return 3000;
    return 1500;
}

// Taking the outcomes starts a new count, so each test calls this once, after its last case. Every
// entry begins with a comma because the text is appended to the case count.
std::string OutcomeSummary() {
    std::string text;
    for (const auto& entry : fuzz::TakeOutcomes()) {
        text += ", " + entry.first + " " + std::to_string(entry.second);
    }
    return text;
}

class Fuzz : public ::testing::TestWithParam<fuzz::Target> {};

TEST_P(Fuzz, EveryCaseEndsInAnAllowedResultAndCleanly) {
    const fuzz::Target& target = GetParam();
    const uint64_t seed = EnvNumber("TARNWICK_FUZZ_SEED", 20240601);
    const uint64_t runs = EnvNumber("TARNWICK_FUZZ_RUNS", Scaled(BaseRuns(target.name)));
    // Mixing in the target's name gives targets different byte streams under one seed.
    std::mt19937_64 rng(seed ^ std::hash<std::string>()(target.name));
    std::vector<uint8_t> replay;
    if (const char* hex = std::getenv("TARNWICK_FUZZ_CASE")) {
        // Reads whole pairs only, so "0a1" yields the single byte 0x0a. A pair that does not start
        // with a hex digit makes std::stoul throw.
        for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
            replay.push_back(static_cast<uint8_t>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
        }
    }
    // An empty replay means none was requested, and the seeded runs go ahead.
    const uint64_t cases = replay.empty() ? runs : 1;
    int reported = 0;
    // The limit counts failing cases, not problems: one case may add several failures, and the
    // loop stops after the tenth such case.
    for (uint64_t run = 0; run < cases && reported < 10; ++run) {
        std::vector<uint8_t> bytes = replay;
        if (bytes.empty()) {
            // Lengths run from 32 to 511 bytes. Length and content come from the same generator,
            // so a case depends on every draw before it; the printed bytes replay it alone.
            bytes.resize(32 + rng() % 480);
            for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
        }
        fuzz::Problems problems;
        target.run(bytes.data(), bytes.size(), &problems);
        if (problems.empty()) continue;
        for (const std::string& p : problems) {
            ADD_FAILURE() << target.name << " case " << run << " of seed " << seed << ": " << p
                          << "\n  case bytes: " << Hex(bytes);
        }
        ++reported;
    }
    std::printf("[ fuzz     ] %s: %llu cases from seed %llu%s\n", target.name,
                static_cast<unsigned long long>(cases), static_cast<unsigned long long>(seed),
                OutcomeSummary().c_str());
}

TEST_P(Fuzz, EveryKeptCaseStillPasses) {
    const fuzz::Target& target = GetParam();
    namespace fs = std::filesystem;
    uint64_t cases = 0;
    for (const char* kept : {"corpus", "regressions"}) {
        const fs::path directory = fs::path(TARNWICK_FUZZ_DIR) / kept / target.directory;
        // A target without a kept directory is skipped, not failed.
        if (!fs::is_directory(directory)) continue;
        for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
            // Names starting with a dot are passed over, so placeholder files are not run as
            // cases.
            if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
            std::ifstream file(entry.path(), std::ios::binary);
            // Stream buffer iterators keep whitespace bytes, which formatted extraction would
            // skip.
            const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                             std::istreambuf_iterator<char>()};
            fuzz::Problems problems;
            target.run(bytes.data(), bytes.size(), &problems);
            ++cases;
            for (const std::string& p : problems) {
                ADD_FAILURE() << target.name << " " << entry.path().string() << ": " << p;
            }
        }
    }
    std::printf("[ fuzz     ] %s: %llu kept cases%s\n", target.name,
                static_cast<unsigned long long>(cases), OutcomeSummary().c_str());
}

INSTANTIATE_TEST_SUITE_P(Targets, Fuzz, ::testing::ValuesIn(fuzz::Targets()),
                         [](const ::testing::TestParamInfo<fuzz::Target>& p) {
                             // gtest requires these suffixes to be unique and free of spaces and
                             // punctuation, which limits what Target::name may hold.
                             return std::string(p.param.name);
                         });

}  // namespace
}  // namespace tarnwick_test
