// Platform calls as the benchmarks report them: the kernel's tally summed by
// the role of the thread that made each call, and the tables printed after
// the benchmark run, one row per kind of call and one column per figure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/call_counter.h"

namespace tarnwick_bench {

// The host is the benchmark's own thread, calling into the library.
enum Role { ROLE_HOST, ROLE_PORT, ROLE_RECEIVER, ROLE_MONITOR, ROLE_OTHER, ROLE_COUNT };
const char* RoleName(Role role);
Role RoleOf(const std::string& thread);

struct RoleCalls {
    double counts[ROLE_COUNT][sim::kCallKinds] = {};

    // Round trips only: GetTickCount and a finished GetOverlappedResult stay
    // in user mode.
    double Total(Role role) const;
    double Total() const;
    double Kind(sim::Call kind) const;  // over every role
    RoleCalls operator-(const RoleCalls& before) const;
    RoleCalls& operator+=(const RoleCalls& more);
    RoleCalls Scaled(double factor) const;
    bool operator==(const RoleCalls& other) const;
};

// The kernel's tally now, by role.
RoleCalls SnapshotByRole();

// A column of the call table: the calls one operation makes.
void AddCallColumn(const std::string& figure, const RoleCalls& calls);
// Lines printed after the benchmarks under a title; lines added under a
// title already there go below the earlier ones.
void AddReportLines(const std::string& title, const std::vector<std::string>& lines);
// Prints what the benchmarks that ran have added.
void PrintReports();

}  // namespace tarnwick_bench
