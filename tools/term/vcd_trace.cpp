// Writing the session's timeline as a Value Change Dump, received bytes as UART frames.
#include "tools/term/vcd_trace.h"

#include <algorithm>
#include <map>

#include "tools/term/code_names.h"

namespace term {
namespace {

// Turns a timeline snapshot into a Value Change Dump. WriteVcd declares wires on a Dump scope by
// scope and queues level changes for them in whatever order is handy; Dump::Write then prints the
// header, sorts the changes by time and emits those that alter a wire. Overlapping writes are
// reduced to levels by counting, single events become short pulses, and BurstSpans with FrameBits
// lay received bytes out as bits on one line. What a wire cannot carry goes into the header
// comment through WritesComment.
constexpr uint64_t kPulseMicros = 1000;

struct Change {
    uint64_t micros;
    size_t var;
    char value;  // '0', '1', 'x'
};

// Holds the declared wires and their changes until Write. Changes may be queued in any time order,
// but wires of one scope must be declared one after another, because Write opens a new scope block
// whenever the name differs from the previous wire's.
class Dump {
public:
    // A wire in a scope; returns its index.
    size_t Wire(const std::string& scope, const std::string& name) {
        vars_.push_back({scope, name, Code(vars_.size())});
        return vars_.size() - 1;
    }
    void Set(size_t var, uint64_t micros, char value) { changes_.push_back({micros, var, value}); }
    void Level(size_t var, uint64_t micros, int level) {
        Set(var, micros, level == kUnknown ? 'x' : level ? '1' : '0');
    }
    // A one-millisecond pulse; pulses on one wire closer than that share the gap.
    void Pulses(size_t var, std::vector<uint64_t> times) {
        std::sort(times.begin(), times.end());
        uint64_t last = 0;
        bool any = false;
        for (size_t i = 0; i < times.size(); ++i) {
            uint64_t at = times[i];
            // The any flag lets a first pulse at time 0 stay there, since last also starts at 0.
            // For times 100 and 100 the first pulse runs from 100 to 101 and the second is moved
            // to 102, so a low level lies between them.
            if (any && at <= last) at = last + 1;  // two at one instant stay two
            uint64_t width = kPulseMicros;
            if (i + 1 < times.size() && times[i + 1] > at) {
                // Half the gap at most, so the wire falls before the next pulse: events at 0 and
                // 400 give 0 to 200, then 400 to 1400. The minimum of 1 keeps a pulse from rising
                // and falling at the same instant.
                width = std::min(width, std::max<uint64_t>(1, (times[i + 1] - at) / 2));
            } else if (i + 1 < times.size()) {
                width = 1;
            }
            Set(var, at, '1');
            Set(var, at + width, '0');
            last = at + width;
            any = true;
        }
    }

    void Write(FILE* out, const std::string& date, const std::string& version,
               const std::string& comment, uint64_t endMicros) {
        std::fprintf(out, "$date\n  %s\n$end\n$version\n  %s\n$end\n", date.c_str(),
                     version.c_str());
        if (!comment.empty()) std::fprintf(out, "$comment\n%s$end\n", comment.c_str());
        std::fprintf(out, "$timescale 1 us $end\n$scope module tarnwick $end\n");
        std::string scope;
        for (const Var& v : vars_) {
            if (v.scope != scope) {
                if (!scope.empty()) std::fprintf(out, "$upscope $end\n");
                scope = v.scope;
                std::fprintf(out, "$scope module %s $end\n", scope.c_str());
            }
            std::fprintf(out, "$var wire 1 %s %s $end\n", v.code.c_str(), v.name.c_str());
        }
        if (!scope.empty()) std::fprintf(out, "$upscope $end\n");
        std::fprintf(out, "$upscope $end\n$enddefinitions $end\n");

        // The sort must be stable, because changes at the same microsecond count in the order they
        // were queued. When one burst ends as the next starts, rx_burst gets 0 and then 1;
        // swapped, it would stay low through the second burst.
        std::stable_sort(changes_.begin(), changes_.end(),
                         [](const Change& a, const Change& b) { return a.micros < b.micros; });
        // The levels at time 0: each wire's first change there, else unknown.
        std::vector<char> current(vars_.size(), 'x');
        size_t next = 0;
        while (next < changes_.size() && changes_[next].micros == 0) {
            // A later change at time 0 overwrites an earlier one, so a pulse at 0 wins over the
            // idle level queued before it.
            current[changes_[next].var] = changes_[next].value;
            ++next;
        }
        std::fprintf(out, "#0\n$dumpvars\n");
        for (size_t i = 0; i < vars_.size(); ++i) {
            std::fprintf(out, "%c%s\n", current[i], vars_[i].code.c_str());
        }
        std::fprintf(out, "$end\n");
        uint64_t stamp = 0;
        for (; next < changes_.size(); ++next) {
            const Change& c = changes_[next];
            // Skipped before the time stamp is printed, so a repeated level leaves no stamp
            // without a change under it.
            if (current[c.var] == c.value) continue;
            if (c.micros != stamp) {
                stamp = c.micros;
                std::fprintf(out, "#%llu\n", static_cast<unsigned long long>(stamp));
            }
            current[c.var] = c.value;
            std::fprintf(out, "%c%s\n", c.value, vars_[c.var].code.c_str());
        }
        // Extends the dump to the end of the recording when the last change came earlier. A burst
        // may be drawn past endMicros, and the test then keeps time from running backwards.
        if (endMicros > stamp) std::fprintf(out, "#%llu\n", static_cast<unsigned long long>(endMicros));
    }

private:
    struct Var {
        std::string scope, name, code;
    };
    // Identifier codes from the printable characters, without '#' and '$',
    // which some readers take for a time stamp or a keyword.
    static std::string Code(size_t index) {
        static const std::string kChars = [] {
            std::string chars;
            for (char c = '!'; c <= '~'; ++c) {
                if (c != '#' && c != '$') chars += c;
            }
            return chars;
        }();
        std::string code;
        do {
            code += kChars[index % kChars.size()];
            index /= kChars.size();
        } while (index);
        return code;
    }

    std::vector<Var> vars_;
    std::vector<Change> changes_;
};

// The level of each bit of one character on the line, start bit first.
std::vector<int> FrameBits(uint8_t byte, const TimelineSnapshot& t) {
    std::vector<int> bits{0};
    int ones = 0;
    for (uint32_t i = 0; i < t.dataBits; ++i) {
        // Data bits go out lowest first, as on a UART line. For 0x41 with 8 data bits, even parity
        // and one stop bit the result is 0, then 1 0 0 0 0 0 1 0, then parity 0 for two ones, then
        // 1.
        const int bit = (byte >> i) & 1;
        ones += bit;
        bits.push_back(bit);
    }
    switch (t.parity) {
        case 1: bits.push_back((ones & 1) ? 0 : 1); break;  // odd
        case 2: bits.push_back(ones & 1); break;            // even
        case 3: bits.push_back(1); break;                   // mark
        case 4: bits.push_back(0); break;                   // space
    }
    bits.push_back(1);
    if (t.stopBits == 2) bits.push_back(1);
    return bits;
}

// Three decimals keep the full microsecond: 1234567 becomes "1234.567 ms".
std::string Millis(uint64_t micros) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(micros) / 1000.0);
    return text;
}

// One line per write: the user value and every report, which one-bit wires
// cannot carry.
std::string WritesComment(const TimelineSnapshot& t) {
    std::string text;
    for (const WriteSpan& w : t.writes) {
        text += "  write h" + std::to_string(w.handle) + " user " + std::to_string(w.userValue) +
                ", " + std::to_string(w.length) + " bytes, flags " + WriteFlagsText(w.flags) +
                ": Write at " + Millis(w.startMicros);
        if (w.refusedCode) {
            const std::string result = DescribeResult(w.refusedCode);
            // Keeps the part before the first colon; without a colon, find returns npos and substr
            // takes the whole text.
            text += ", refused with " + result.substr(0, result.find(':'));
        }
        for (const WriteReport& r : w.reports) {
            text += ", " + OutputResultName(r.result) + " at " + Millis(r.micros) + " (" +
                    std::to_string(r.bytesSent) + " sent)";
        }
        if (!w.ended) text += ", no final report";
        text += "\n";
    }
    return text;
}

}  // namespace

// Returns one span per burst in the same order, which WriteVcd relies on when it indexes both by
// i.
std::vector<BurstSpan> BurstSpans(const TimelineSnapshot& t) {
    std::vector<BurstSpan> spans;
    const double charMicros = t.frameBits * 1e6 / t.baudRate;
    // The line idles a bit time first, so the first start bit is an edge.
    uint64_t free = static_cast<uint64_t>(1e6 / t.baudRate) + 1;
    for (const Burst& b : t.bursts) {
        // At 9600 baud with 10-bit frames a character takes about 1041.67 us, so 10 bytes need
        // 10417. Reported at 20000 they lie from 9583 to 20000. Reported at 5000 as the first
        // burst, they start at 105, the end of the idle time, and end at 10522, and the next burst
        // cannot start before that.
        const uint64_t need = static_cast<uint64_t>(charMicros * b.bytes.size() + 0.5);
        uint64_t start = b.micros > need ? b.micros - need : 0;
        start = std::max(start, free);
        const uint64_t end = std::max(b.micros, start + need);
        spans.push_back({start, end});
        free = end;
    }
    return spans;
}

void WriteVcd(const TimelineSnapshot& t, const std::string& date, const std::string& version,
              FILE* out) {
    Dump dump;
    const size_t dtr = dump.Wire("host", "dtr_set");
    const size_t rts = dump.Wire("host", "rts_set");
    for (const ControlLevel& c : t.control) {
        dump.Level(dtr, c.micros, c.raised);
        dump.Level(rts, c.micros, c.raised);
    }

    for (uint32_t handle : t.handles) {
        const std::string scope = "handle" + std::to_string(handle);
        const std::string h = "h" + std::to_string(handle) + "_";
        const size_t ready = dump.Wire(scope, h + "ready");
        const size_t writing = dump.Wire(scope, h + "writing");
        const size_t stalled = dump.Wire(scope, h + "stalled");
        const size_t complete = dump.Wire(scope, h + "complete");
        const size_t cancelled = dump.Wire(scope, h + "cancelled");
        const size_t timeout = dump.Wire(scope, h + "timeout");
        const size_t blocked = dump.Wire(scope, h + "blocked");
        const size_t refused = dump.Wire(scope, h + "refused");
        for (const HandleLevel& level : t.handleLevels) {
            if (level.handle == handle) dump.Level(ready, level.micros, level.ready);
        }
        // Writes overlap while queued: "writing" is high while any is open,
        // "stalled" while one that had a stall report is.
        std::map<uint64_t, int> open, stalls;
        std::map<size_t, std::vector<uint64_t>> pulses;
        for (const WriteSpan& w : t.writes) {
            if (w.handle != handle) continue;
            const uint64_t end = w.ended ? w.endMicros : t.endMicros;
            // Counts are deltas keyed by time, summed below in time order. Writes from 100 to 500
            // and from 300 to 800 give depths 1, 2, 1, 0, so the wire is high from 100 to 800. A
            // write that starts just as another ends cancels out in the same entry and causes no
            // dip.
            ++open[w.startMicros];
            --open[end];
            if (w.refusedCode) pulses[refused].push_back(end);
            for (const WriteReport& r : w.reports) {
                if (r.result == OUTPUT_TIMEOUT || r.result == OUTPUT_BLOCKED) {
                    ++stalls[r.micros];
                    --stalls[end];
                    // Only the first stall report counts; a second one would raise the depth twice
                    // for one write.
                    break;
                }
            }
            for (const WriteReport& r : w.reports) {
                // A result other than the three tested here lands on the blocked wire.
                const size_t var = r.result == OUTPUT_COMPLETE    ? complete
                                   : r.result == OUTPUT_CANCELLED ? cancelled
                                   : r.result == OUTPUT_TIMEOUT   ? timeout
                                                                  : blocked;
                pulses[var].push_back(r.micros);
            }
        }
        for (auto* counts : {&open, &stalls}) {
            const size_t var = counts == &open ? writing : stalled;
            // The idle level is queued at time 0 so that the wire starts low instead of unknown,
            // even for a handle without writes.
            dump.Level(var, 0, 0);
            int depth = 0;
            for (const auto& entry : *counts) {
                depth += entry.second;
                dump.Level(var, entry.first, depth > 0);
            }
        }
        for (size_t var : {complete, cancelled, timeout, blocked, refused}) {
            // Queued before the pulses, so that a pulse at time 0 still shows.
            dump.Level(var, 0, 0);
            dump.Pulses(var, pulses[var]);
        }
    }

    const size_t rx = dump.Wire("receiver", "rx");
    const size_t burst = dump.Wire("receiver", "rx_burst");
    dump.Level(rx, 0, 1);
    dump.Level(burst, 0, 0);
    const std::vector<BurstSpan> spans = BurstSpans(t);
    // Kept fractional and rounded for each bit, so errors do not add up: at 9600 baud a bit is
    // about 104.17 us, and the tenth boundary falls at 1042 rather than 1040. Each frame ends in a
    // stop bit of 1, which leaves the line idle after a burst.
    const double bitMicros = 1e6 / t.baudRate;
    for (size_t i = 0; i < t.bursts.size(); ++i) {
        dump.Level(burst, spans[i].startMicros, 1);
        dump.Level(burst, spans[i].endMicros, 0);
        double at = static_cast<double>(spans[i].startMicros);
        for (char byte : t.bursts[i].bytes) {
            for (int bit : FrameBits(static_cast<uint8_t>(byte), t)) {
                dump.Level(rx, static_cast<uint64_t>(at + 0.5), bit);
                at += bitMicros;
            }
        }
    }

    static const struct {
        uint32_t code;
        const char* name;
    } kErrors[] = {{COMM_ERROR_OVERRUN, "overrun"},
                   {COMM_ERROR_RXOVERFLOW, "rxover"},
                   {COMM_ERROR_FRAMING, "framing"},
                   {COMM_ERROR_PARITY, "parity"},
                   {COMM_ERROR_LINE, "line"}};
    // Codes are compared whole, not as bit masks, and each table row gets a wire even if its error
    // never occurred. A further code needs its own row to show up.
    for (const auto& kind : kErrors) {
        const size_t var = dump.Wire("monitor", std::string("error_") + kind.name);
        std::vector<uint64_t> times;
        for (const ErrorMark& e : t.errors) {
            if (e.code == kind.code) times.push_back(e.micros);
        }
        dump.Level(var, 0, 0);
        dump.Pulses(var, times);
    }

    // Without device changes the whole scope is left out. Wires are looked up by the line's
    // letter, so another line needs an entry both in the loop's list and in kNames, whose at()
    // throws for a missing key.
    if (!t.deviceLines.empty()) {
        std::map<char, size_t> wires;
        for (const char* name : {"C", "D", "T", "R"}) {
            static const std::map<char, std::string> kNames{
                {'C', "device_cts"}, {'D', "device_dsr"}, {'T', "device_dtr"}, {'R', "device_rts"}};
            wires[name[0]] = dump.Wire("device", kNames.at(name[0]));
        }
        for (const DeviceLineChange& c : t.deviceLines) {
            // Snapshot moves changes from before the start to time 0, so the last of them queued
            // gives the wire its opening level. A line without such a change starts as unknown.
            dump.Level(wires[c.line], c.micros, c.on ? 1 : 0);
        }
    }
    // Must come last, because nothing is printed until here and later changes would be lost.
    dump.Write(out, date, version, WritesComment(t), t.endMicros);
}

}  // namespace term
