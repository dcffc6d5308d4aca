/*
 * Sums the simulation kernel's per-thread call tally into counts per thread role, does arithmetic
 * on those counts, and prints the results as text tables. A benchmark takes snapshots, subtracts,
 * scales or compares them, and hands the outcome to AddCallColumn or AddReportLines. Both append
 * to lists that live as long as the process, and PrintReports reads them, so it has to run after
 * the benchmarks. The lists have no lock, so they rely on being used from one thread at a time.
 */
#include "tests/bench/call_counts.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace tarnwick_bench {
namespace {

struct Column {
    std::string figure;
    RoleCalls calls;
};

std::vector<Column>& Columns() {
    static std::vector<Column> columns;
    return columns;
}

// A vector of pairs rather than a map, so that titles print in the order they were first added.
std::vector<std::pair<std::string, std::vector<std::string>>>& Reports() {
    static std::vector<std::pair<std::string, std::vector<std::string>>> reports;
    return reports;
}

// A dash means exactly zero; a small mean such as 0.004 still shows as "0.00". Scaling can leave a
// whole count off by a rounding error, hence the 1e-9 tolerance: 12 prints as "12", 2.3 as "2.30".
std::string Cell(double value) {
    char text[32];
    if (value == 0) return "-";
    if (std::fabs(value - std::round(value)) < 1e-9) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else {
        std::snprintf(text, sizeof text, "%.2f", value);
    }
    return text;
}

}  // namespace

// The names stand in the order of the Role enumerators, so a new role needs its name at the same
// position.
const char* RoleName(Role role) {
    static const char* const names[] = {"host", "port thread", "receiver", "monitor", "other"};
    return role < ROLE_COUNT ? names[role] : "?";
}

// "benchmark" must match in full, as Session names its thread scope; the library's threads are
// recognised by an entry function's name anywhere in theirs. An unmatched thread counts as
// ROLE_OTHER, so its calls still reach the totals.
Role RoleOf(const std::string& thread) {
    if (thread == "benchmark") return ROLE_HOST;
    if (thread.find("PortThreadEntry") != std::string::npos) return ROLE_PORT;
    if (thread.find("ReceiverThreadEntry") != std::string::npos) return ROLE_RECEIVER;
    if (thread.find("MonitorThreadEntry") != std::string::npos) return ROLE_MONITOR;
    return ROLE_OTHER;
}

double RoleCalls::Total(Role role) const {
    double total = 0;
    for (size_t k = 0; k < sim::kCallKinds; ++k) {
        if (sim::IsRoundTrip(static_cast<sim::Call>(k))) total += counts[role][k];
    }
    return total;
}

double RoleCalls::Total() const {
    double total = 0;
    for (int r = 0; r < ROLE_COUNT; ++r) total += Total(static_cast<Role>(r));
    return total;
}

// Unlike Total, this takes user-mode kinds too.
double RoleCalls::Kind(sim::Call kind) const {
    double total = 0;
    for (int r = 0; r < ROLE_COUNT; ++r) total += counts[r][static_cast<size_t>(kind)];
    return total;
}

// Both snapshots must come from the same counting period: a ResetCallCounts between them could
// make differences negative.
RoleCalls RoleCalls::operator-(const RoleCalls& before) const {
    RoleCalls diff;
    for (int r = 0; r < ROLE_COUNT; ++r) {
        for (size_t k = 0; k < sim::kCallKinds; ++k) diff.counts[r][k] = counts[r][k] - before.counts[r][k];
    }
    return diff;
}

RoleCalls& RoleCalls::operator+=(const RoleCalls& more) {
    for (int r = 0; r < ROLE_COUNT; ++r) {
        for (size_t k = 0; k < sim::kCallKinds; ++k) counts[r][k] += more.counts[r][k];
    }
    return *this;
}

RoleCalls RoleCalls::Scaled(double factor) const {
    RoleCalls scaled;
    for (int r = 0; r < ROLE_COUNT; ++r) {
        for (size_t k = 0; k < sim::kCallKinds; ++k) scaled.counts[r][k] = counts[r][k] * factor;
    }
    return scaled;
}

// Exact comparison suits unscaled tallies, which are whole numbers; scaled counts may differ by
// rounding alone.
bool RoleCalls::operator==(const RoleCalls& other) const {
    for (int r = 0; r < ROLE_COUNT; ++r) {
        for (size_t k = 0; k < sim::kCallKinds; ++k) {
            if (counts[r][k] != other.counts[r][k]) return false;
        }
    }
    return true;
}

RoleCalls SnapshotByRole() {
    RoleCalls calls;
    for (const sim::ThreadCalls& thread : sim::CallCounts()) {
        const Role role = RoleOf(thread.thread);
        for (size_t k = 0; k < sim::kCallKinds; ++k) {
            // Added, not assigned, because several threads can map to one role.
            calls.counts[role][k] += static_cast<double>(thread.counts[k]);
        }
    }
    return calls;
}

void AddCallColumn(const std::string& figure, const RoleCalls& calls) {
    Columns().push_back({figure, calls});
}

void AddReportLines(const std::string& title, const std::vector<std::string>& lines) {
    for (auto& report : Reports()) {
        if (report.first == title) {
            report.second.insert(report.second.end(), lines.begin(), lines.end());
            return;
        }
    }
    Reports().push_back({title, lines});
}

void PrintReports() {
    const std::vector<Column>& columns = Columns();
    if (!columns.empty()) {
        std::printf(
            "\nPlatform calls per operation, counted by the simulation kernel (exact; "
            "each one a kernel call on Windows, a round trip to the Wine server under Wine)\n\n");
        for (size_t i = 0; i < columns.size(); ++i) {
            std::printf("  [%zu] %s\n", i + 1, columns[i].figure.c_str());
        }
        std::printf("\n%-28s", "call");
        for (size_t i = 0; i < columns.size(); ++i) std::printf("%8s", ("[" + std::to_string(i + 1) + "]").c_str());
        std::printf("\n");
        for (size_t k = 0; k < sim::kCallKinds; ++k) {
            const auto kind = static_cast<sim::Call>(k);
            bool any = false;
            // A kind that no column used gets no row.
            for (const Column& c : columns) any = any || c.calls.Kind(kind) != 0;
            if (!any) continue;
            std::string name = sim::CallName(kind);
            if (!sim::IsRoundTrip(kind)) name += " (user mode)";
            std::printf("%-28s", name.c_str());
            for (const Column& c : columns) std::printf("%8s", Cell(c.calls.Kind(kind)).c_str());
            std::printf("\n");
        }
        std::printf("%-28s", "round trips");
        for (const Column& c : columns) std::printf("%8s", Cell(c.calls.Total()).c_str());
        std::printf("\n");
        for (int r = 0; r < ROLE_COUNT; ++r) {
            const auto role = static_cast<Role>(r);
            bool any = false;
            // Counts round trips only, so a role with nothing but user-mode calls is left out, and
            // the role rows add up to the "round trips" row above.
            for (const Column& c : columns) any = any || c.calls.Total(role) != 0;
            if (!any) continue;
            std::printf("%-28s", ("  on the " + std::string(RoleName(role))).c_str());
            for (const Column& c : columns) std::printf("%8s", Cell(c.calls.Total(role)).c_str());
            std::printf("\n");
        }
    }
    for (const auto& report : Reports()) {
        std::printf("\n%s\n\n", report.first.c_str());
        for (const std::string& line : report.second) std::printf("%s\n", line.c_str());
    }
}

}  // namespace tarnwick_bench
