// A coverage-guided fuzzer over one target of the reliability suite's fuzz
// cases, chosen when it is built (TARNWICK_FUZZ_TARGET names the function).
// A case the model judges wrong aborts, so that libFuzzer keeps its bytes as
// a crash; the seeded suite replays them from the regressions directory.
#include <cstdio>
#include <cstdlib>

#include "tests/sim/reliability/fuzz_cases.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace fuzz = tarnwick_test::reliability::fuzz;
    fuzz::Problems problems;
    fuzz::TARNWICK_FUZZ_TARGET(data, size, &problems);
    // The outcome counts serve the seeded suite's summary; here they would
    // only grow.
    fuzz::TakeOutcomes();
    if (problems.empty()) return 0;
    for (const std::string& problem : problems) std::fprintf(stderr, "fuzz case: %s\n", problem.c_str());
    std::abort();
}
