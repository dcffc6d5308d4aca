// The interleaving explorer's suite: each scenario of explorer.cpp under a
// fixed budget of schedules, and the proof that a schedule replays.
//
// Schedule n of a scenario is random:n, pct:2:H:n or pct:3:H:n in turn, H
// being the number of choices the scenario's first run made. A failure
// prints the schedule; TARNWICK_SCHEDULE=<it> runs just that one again,
// step for step. TARNWICK_EXPLORE_SCHEDULES sets the budget per scenario
// (TARNWICK_RELIABILITY_SCALE scales the default).
#include <chrono>
#include <cstdio>

#include "tests/sim/reliability/explorer.h"

namespace tarnwick_test {
namespace explore {
namespace {

using namespace reliability;

constexpr uint64_t kSchedulesPerScenario = 1500;

sim::Schedule NthSchedule(uint64_t n, uint64_t horizon) {
    sim::Schedule schedule;
    schedule.seed = n;
    schedule.horizon = horizon;
    switch (n % 3) {
        case 1: schedule.strategy = sim::Schedule::Strategy::Random; break;
        case 2: schedule.strategy = sim::Schedule::Strategy::Pct; schedule.depth = 2; break;
        default: schedule.strategy = sim::Schedule::Strategy::Pct; schedule.depth = 3; break;
    }
    return schedule;
}

bool Report(const Scenario& scenario, const sim::Schedule& schedule, const Outcome& outcome) {
    if (outcome.problems.empty()) return false;
    const std::string text = sim::ScheduleText(schedule);
    for (const std::string& p : outcome.problems) {
        ADD_FAILURE() << scenario.name << " under schedule " << text << " (" << outcome.steps
                      << " steps; replay with TARNWICK_SCHEDULE=" << text << "): " << p;
    }
    return true;
}

class Explore : public ::testing::TestWithParam<Scenario> {};

TEST_P(Explore, EveryScheduleKeepsTheContract) {
    const Scenario& scenario = GetParam();
    const char* replay = std::getenv("TARNWICK_SCHEDULE");
    if (replay && *replay) {
        sim::Schedule schedule;
        ASSERT_TRUE(sim::ParseSchedule(replay, &schedule)) << "TARNWICK_SCHEDULE=" << replay;
        const Outcome outcome = RunOnce(scenario, schedule);
        Report(scenario, schedule, outcome);
        std::printf("[ explore  ] %s under %s: %llu steps, schedule hash %016llx, outcome hash %016llx\n",
                    scenario.name, replay, static_cast<unsigned long long>(outcome.steps),
                    static_cast<unsigned long long>(outcome.scheduleHash),
                    static_cast<unsigned long long>(outcome.outcomeHash));
        return;
    }
    const uint64_t budget = EnvNumber("TARNWICK_EXPLORE_SCHEDULES", Scaled(kSchedulesPerScenario));
    // For measuring a fault: every schedule runs, and those that fail are
    // counted by strategy (the first one still prints in full).
    const bool keepGoing = EnvNumber("TARNWICK_EXPLORE_KEEP_GOING", 0) != 0;
    const auto start = std::chrono::steady_clock::now();
    uint64_t horizon = 100;
    uint64_t steps = 0;
    uint64_t holds = 0;
    uint64_t runs = 0;
    uint64_t failed[3] = {0, 0, 0};
    for (uint64_t n = 1; n <= budget; ++n) {
        const sim::Schedule schedule = NthSchedule(n, horizon);
        const Outcome outcome = RunOnce(scenario, schedule);
        ++runs;
        steps += outcome.steps;
        holds += outcome.holds;
        if (n == 1 && outcome.choices > horizon) horizon = outcome.choices;
        if (!outcome.problems.empty()) ++failed[n % 3];
        if (failed[0] + failed[1] + failed[2] > 1) continue;
        if (Report(scenario, schedule, outcome) && !keepGoing) break;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ explore  ] %s: %llu schedules, %llu steps, %llu holds (PCT horizon %llu), %.1f s, "
                "%.0f schedules/s\n",
                scenario.name, static_cast<unsigned long long>(runs),
                static_cast<unsigned long long>(steps), static_cast<unsigned long long>(holds),
                static_cast<unsigned long long>(horizon), seconds,
                seconds > 0 ? static_cast<double>(runs) / seconds : 0.0);
    if (keepGoing) {
        std::printf("[ explore  ] %s: %llu failed (uniform %llu, PCT depth 2 %llu, depth 3 %llu)\n",
                    scenario.name,
                    static_cast<unsigned long long>(failed[0] + failed[1] + failed[2]),
                    static_cast<unsigned long long>(failed[1]), static_cast<unsigned long long>(failed[2]),
                    static_cast<unsigned long long>(failed[0]));
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Explore, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& param) {
                             return std::string(param.param.name);
                         });

// The seed and the strategy define the run: the same schedule twice gives the
// same threads chosen at every step and the same events and results; another
// seed gives another interleaving.
TEST(ExploreReplay, OneScheduleRunsTwiceStepForStep) {
    const Scenario& scenario = Scenarios().front();
    for (const char* text : {"random:7", "pct:3:400:7"}) {
        sim::Schedule schedule;
        ASSERT_TRUE(sim::ParseSchedule(text, &schedule));
        const Outcome first = RunOnce(scenario, schedule);
        const Outcome second = RunOnce(scenario, schedule);
        EXPECT_TRUE(first.problems.empty()) << text;
        EXPECT_GT(first.choices, 10u) << text;
        EXPECT_GT(first.holds, 0u) << text << ": the replay should cover holds too";
        EXPECT_EQ(first.steps, second.steps) << text;
        EXPECT_EQ(first.scheduleHash, second.scheduleHash) << text;
        EXPECT_EQ(first.outcomeHash, second.outcomeHash) << text;
        schedule.seed = 8;
        EXPECT_NE(RunOnce(scenario, schedule).scheduleHash, first.scheduleHash) << text;
    }
}

}  // namespace
}  // namespace explore
}  // namespace tarnwick_test
