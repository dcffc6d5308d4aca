// Writing the session's timeline as a Value Change Dump, received bytes as UART frames.
#include "tools/term/vcd_trace.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "tools/term/code_names.h"

namespace term {
namespace {

constexpr uint64_t kPulseMicros = 1000;
constexpr size_t kNoWire = static_cast<size_t>(-1);

struct Change {
    uint64_t micros;
    size_t var;
    char value;  // '0', '1', 'x'
};

// Characters back to back on one direction of the line.
struct FrameRun {
    uint64_t startMicros = 0;
    uint64_t endMicros = 0;
    std::string bytes;
    // Characters whose values are not known (a field trace of lengths
    // only): the wire is unknown from the run's start to its end.
    bool unrecorded = false;
};

// The changes of a UART wire (and of the wire that is high while a run is on
// the line), made as they are written: a long send has millions of them.
class UartLane {
public:
    using Runs = std::function<bool(FrameRun*)>;  // the next run in time order
    UartLane(size_t wire, size_t runWire, const TimelineSnapshot& t, Runs runs)
        : wire_(wire), runWire_(runWire), t_(t), runs_(std::move(runs)) {}

    // The next change, if any, without taking it.
    const Change* Peek() {
        if (pending_.empty()) Refill();
        return pending_.empty() ? nullptr : &pending_.front();
    }
    void Pop() { pending_.pop_front(); }

private:
    void Refill();

    size_t wire_, runWire_;
    const TimelineSnapshot& t_;
    Runs runs_;
    FrameRun run_;
    size_t nextByte_ = 0;
    bool inRun_ = false;
    std::deque<Change> pending_;
};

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

    void Uart(size_t wire, size_t runWire, const TimelineSnapshot& t, UartLane::Runs runs) {
        lanes_.emplace_back(new UartLane(wire, runWire, t, std::move(runs)));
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

        std::stable_sort(changes_.begin(), changes_.end(),
                         [](const Change& a, const Change& b) { return a.micros < b.micros; });
        // The levels at time 0: each wire's first change there, else unknown.
        std::vector<char> current(vars_.size(), 'x');
        size_t next = 0;
        while (next < changes_.size() && changes_[next].micros == 0) {
            current[changes_[next].var] = changes_[next].value;
            ++next;
        }
        std::fprintf(out, "#0\n$dumpvars\n");
        for (size_t i = 0; i < vars_.size(); ++i) {
            std::fprintf(out, "%c%s\n", current[i], vars_[i].code.c_str());
        }
        std::fprintf(out, "$end\n");
        uint64_t stamp = 0;
        for (;;) {
            // The earliest of the levels' next change and each lane's.
            const Change* earliest = next < changes_.size() ? &changes_[next] : nullptr;
            UartLane* from = nullptr;
            for (const std::unique_ptr<UartLane>& lane : lanes_) {
                const Change* c = lane->Peek();
                if (c && (!earliest || c->micros < earliest->micros)) {
                    earliest = c;
                    from = lane.get();
                }
            }
            if (!earliest) break;
            const Change c = *earliest;
            if (from) from->Pop();
            else ++next;
            if (current[c.var] == c.value) continue;
            if (c.micros != stamp) {
                stamp = c.micros;
                std::fprintf(out, "#%llu\n", static_cast<unsigned long long>(stamp));
            }
            current[c.var] = c.value;
            std::fprintf(out, "%c%s\n", c.value, vars_[c.var].code.c_str());
        }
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
    std::vector<std::unique_ptr<UartLane>> lanes_;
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

void UartLane::Refill() {
    const double bitMicros = 1e6 / t_.baudRate;
    while (pending_.empty()) {
        if (!inRun_) {
            if (!runs_(&run_)) return;
            inRun_ = true;
            nextByte_ = 0;
            if (runWire_ != kNoWire) pending_.push_back({run_.startMicros, runWire_, '1'});
            if (run_.unrecorded) pending_.push_back({run_.startMicros, wire_, 'x'});
        } else if (nextByte_ < run_.bytes.size()) {
            const std::vector<int> bits = FrameBits(static_cast<uint8_t>(run_.bytes[nextByte_]), t_);
            const double at = static_cast<double>(run_.startMicros) +
                              static_cast<double>(nextByte_ * bits.size()) * bitMicros;
            for (size_t i = 0; i < bits.size(); ++i) {
                pending_.push_back(
                    {static_cast<uint64_t>(at + static_cast<double>(i) * bitMicros + 0.5), wire_,
                     bits[i] ? '1' : '0'});
            }
            ++nextByte_;
        } else {
            inRun_ = false;
            if (run_.unrecorded) pending_.push_back({run_.endMicros, wire_, '1'});
            if (runWire_ != kNoWire) pending_.push_back({run_.endMicros, runWire_, '0'});
        }
    }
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

namespace {

// Characters that a report said were moved, to be laid out on the line.
struct Portion {
    uint64_t earliest;  // they cannot have started before this
    uint64_t reported;
    uint64_t count;
    bool endAtReport;  // else as soon as the line is free
};

// One direction of the line carries one character at a time: each portion
// takes the time its characters need and starts after the one before.
std::vector<BurstSpan> LayOut(const std::vector<Portion>& portions, const TimelineSnapshot& t) {
    std::vector<BurstSpan> spans;
    const double charMicros = t.frameBits * 1e6 / t.baudRate;
    // The line idles a bit time first, so the first start bit is an edge.
    uint64_t free = static_cast<uint64_t>(1e6 / t.baudRate) + 1;
    for (const Portion& p : portions) {
        const uint64_t need = static_cast<uint64_t>(charMicros * static_cast<double>(p.count) + 0.5);
        uint64_t start = p.endAtReport && p.reported > need ? p.reported - need : 0;
        start = std::max({start, free, p.earliest});
        const uint64_t end = p.endAtReport ? std::max(p.reported, start + need) : start + need;
        spans.push_back({start, end});
        free = end;
    }
    return spans;
}

}  // namespace

std::vector<BurstSpan> BurstSpans(const TimelineSnapshot& t) {
    std::vector<Portion> portions;
    for (const Burst& b : t.bursts) portions.push_back({0, b.micros, b.size(), true});
    return LayOut(portions, t);
}

std::vector<TxSpan> TxSpans(const TimelineSnapshot& t) {
    std::vector<std::pair<TxSpan, Portion>> sent;
    for (size_t i = 0; i < t.writes.size(); ++i) {
        const WriteSpan& w = t.writes[i];
        uint32_t before = 0;
        for (const WriteReport& r : w.reports) {
            const uint32_t upTo = std::min(r.bytesSent, w.length);
            if (upTo <= before) continue;
            // One that waits for the reply completes once the reply is over.
            const bool atReport = r.result == OUTPUT_COMPLETE && !(w.flags & WRITE_WAIT_REPLY);
            sent.push_back({{0, 0, i, before, upTo}, {w.startMicros, r.micros, upTo - before, atReport}});
            before = upTo;
        }
    }
    // The line's order is that of the reports.
    std::stable_sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) {
        return a.second.reported < b.second.reported;
    });
    std::vector<Portion> portions;
    for (const auto& s : sent) portions.push_back(s.second);
    const std::vector<BurstSpan> laid = LayOut(portions, t);
    std::vector<TxSpan> spans;
    for (size_t i = 0; i < sent.size(); ++i) {
        TxSpan span = sent[i].first;
        span.startMicros = laid[i].startMicros;
        span.endMicros = laid[i].endMicros;
        spans.push_back(span);
    }
    return spans;
}

void WriteVcd(const TimelineSnapshot& t, const std::string& date, const std::string& version,
              FILE* out) {
    Dump dump;
    const size_t dtr = dump.Wire("host", "dtr_set");
    const size_t rts = dump.Wire("host", "rts_set");
    for (const ControlLevel& c : t.control) {
        dump.Level(dtr, c.micros, c.dtr);
        dump.Level(rts, c.micros, c.rts);
    }

    const std::vector<HandleEvents> byHandle = EventsByHandle(t);
    for (size_t index = 0; index < t.handles.size(); ++index) {
        const uint32_t handle = t.handles[index];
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
        for (size_t i : byHandle[index].levels) {
            dump.Level(ready, t.handleLevels[i].micros, t.handleLevels[i].ready);
        }
        // Writes overlap while queued: "writing" is high while any is open,
        // "stalled" while one that had a stall report is.
        std::map<uint64_t, int> open, stalls;
        std::map<size_t, std::vector<uint64_t>> pulses;
        for (size_t i : byHandle[index].writes) {
            const WriteSpan& w = t.writes[i];
            const uint64_t end = w.ended ? w.endMicros : t.endMicros;
            ++open[w.startMicros];
            --open[end];
            if (w.refusedCode) pulses[refused].push_back(end);
            for (const WriteReport& r : w.reports) {
                if (r.result == OUTPUT_TIMEOUT || r.result == OUTPUT_BLOCKED) {
                    ++stalls[r.micros];
                    --stalls[end];
                    break;
                }
            }
            for (const WriteReport& r : w.reports) {
                const size_t var = r.result == OUTPUT_COMPLETE    ? complete
                                   : r.result == OUTPUT_CANCELLED ? cancelled
                                   : r.result == OUTPUT_TIMEOUT   ? timeout
                                                                  : blocked;
                pulses[var].push_back(r.micros);
            }
        }
        for (auto* counts : {&open, &stalls}) {
            const size_t var = counts == &open ? writing : stalled;
            dump.Level(var, 0, 0);
            int depth = 0;
            for (const auto& entry : *counts) {
                depth += entry.second;
                dump.Level(var, entry.first, depth > 0);
            }
        }
        for (size_t var : {complete, cancelled, timeout, blocked, refused}) {
            dump.Level(var, 0, 0);
            dump.Pulses(var, pulses[var]);
        }
    }

    const size_t rx = dump.Wire("receiver", "rx");
    const size_t rxBurst = dump.Wire("receiver", "rx_burst");
    dump.Level(rx, 0, 1);
    dump.Level(rxBurst, 0, 0);
    const std::vector<BurstSpan> bursts = BurstSpans(t);
    size_t nextBurst = 0;
    dump.Uart(rx, rxBurst, t, [&t, bursts, nextBurst](FrameRun* run) mutable {
        if (nextBurst >= bursts.size()) return false;
        const Burst& b = t.bursts[nextBurst];
        *run = {bursts[nextBurst].startMicros, bursts[nextBurst].endMicros, b.bytes,
                b.unrecorded > 0};
        ++nextBurst;
        return true;
    });

    const size_t tx = dump.Wire("transmitter", "tx");
    const size_t txBurst = dump.Wire("transmitter", "tx_burst");
    dump.Level(tx, 0, 1);
    dump.Level(txBurst, 0, 0);
    size_t nextSpan = 0;
    dump.Uart(tx, txBurst, t, [&t, sent = TxSpans(t), nextSpan](FrameRun* run) mutable {
        // Without the history a write's bytes are not kept, and there is nothing to draw.
        auto drawn = [&t](const TxSpan& s) {
            return t.writes[s.write].unrecorded || !t.writes[s.write].bytes.empty();
        };
        while (nextSpan < sent.size() && !drawn(sent[nextSpan])) ++nextSpan;
        if (nextSpan >= sent.size()) return false;
        const TxSpan& s = sent[nextSpan++];
        const WriteSpan& w = t.writes[s.write];
        *run = {s.startMicros, s.endMicros,
                w.unrecorded ? std::string() : w.bytes.substr(s.from, s.to - s.from),
                w.unrecorded};
        return true;
    });

    static const struct {
        uint32_t code;
        const char* name;
    } kErrors[] = {{COMM_ERROR_OVERRUN, "overrun"},
                   {COMM_ERROR_RXOVERFLOW, "rxover"},
                   {COMM_ERROR_FRAMING, "framing"},
                   {COMM_ERROR_PARITY, "parity"},
                   {COMM_ERROR_LINE, "line"}};
    for (const auto& kind : kErrors) {
        const size_t var = dump.Wire("monitor", std::string("error_") + kind.name);
        std::vector<uint64_t> times;
        for (const ErrorMark& e : t.errors) {
            if (e.code == kind.code) times.push_back(e.micros);
        }
        dump.Level(var, 0, 0);
        dump.Pulses(var, times);
    }

    if (!t.lost.empty()) {
        // Where a field trace lost records: the lanes may lack events there.
        const size_t lost = dump.Wire("trace", "records_lost");
        std::vector<uint64_t> times;
        for (const LostRecords& l : t.lost) times.push_back(l.micros);
        dump.Level(lost, 0, 0);
        dump.Pulses(lost, times);
    }

    if (!t.deviceLines.empty()) {
        std::map<char, size_t> wires;
        for (const char* name : {"C", "D", "T", "R"}) {
            static const std::map<char, std::string> kNames{
                {'C', "device_cts"}, {'D', "device_dsr"}, {'T', "device_dtr"}, {'R', "device_rts"}};
            wires[name[0]] = dump.Wire("device", kNames.at(name[0]));
        }
        for (const DeviceLineChange& c : t.deviceLines) {
            dump.Level(wires[c.line], c.micros, c.on ? 1 : 0);
        }
        // What the device took off the line, each byte ending when it did:
        // the far end's view of what tx draws from the reports.
        const size_t deviceRx = dump.Wire("device", "device_rx");
        dump.Level(deviceRx, 0, 1);
        const double charMicros = t.frameBits * 1e6 / t.baudRate;
        uint64_t free = static_cast<uint64_t>(1e6 / t.baudRate) + 1;
        size_t nextByte = 0;
        dump.Uart(deviceRx, kNoWire, t, [&t, charMicros, free, nextByte](FrameRun* run) mutable {
            if (nextByte >= t.deviceReceived.size()) return false;
            const DeviceByte& b = t.deviceReceived[nextByte++];
            const uint64_t need = static_cast<uint64_t>(charMicros + 0.5);
            const uint64_t start = std::max(b.micros > need ? b.micros - need : 0, free);
            free = start + need;
            *run = {start, free, std::string(1, static_cast<char>(b.value))};
            return true;
        });
    }
    std::string comment = WritesComment(t);
    for (const LostRecords& l : t.lost) {
        comment += "  " + std::to_string(l.count) + " trace records lost at " + Millis(l.micros) +
                   " (the trace's buffer was full)\n";
    }
    dump.Write(out, date, version, comment, t.endMicros);
}

}  // namespace term
