// The fuzz targets: each reads one whole case from a byte string, runs it on
// a fresh simulation kernel and judges it by a model of the rules, the report
// sequence of every request, and the leak, hang and kernel-report checks.
//
// Two drivers run the same cases: the seeded gtest suite (fuzz_test.cpp), and
// the coverage-guided fuzzers of tests/fuzz, built with clang. A case is only
// bytes, so what either of them finds is kept as a file and replayed by both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarnwick_test {
namespace reliability {
namespace fuzz {

// What a case found wrong, one line each; empty when it passed.
using Problems = std::vector<std::string>;
using TargetFn = void (*)(const uint8_t* data, size_t size, Problems* problems);

// A device's registry configuration for OpenDevice: values of every type and
// size, a missing key or value, a key that cannot be read, a handle open
// before it whose line settings the device must match.
void RegistryConfiguration(const uint8_t* data, size_t size, Problems* problems);
// A sequence of PortSettings records of every size and field, then a claim
// with whatever the handles adopted.
void PortSettingsRecord(const uint8_t* data, size_t size, Problems* problems);
// Up to 40 API calls with their arguments, and the device's lines, input and
// errors, against a simulated device.
void ApiSequence(const uint8_t* data, size_t size, Problems* problems);

struct Target {
    const char* name;       // the gtest case name
    const char* directory;  // under tests/fuzz/corpus and tests/fuzz/regressions
    TargetFn run;
};

const std::vector<Target>& Targets();

// How the cases since the last call ended (the result codes of the calls that
// matter), so that a run shows it reached past the first refusal.
std::map<std::string, uint64_t> TakeOutcomes();

}  // namespace fuzz
}  // namespace reliability
}  // namespace tarnwick_test
