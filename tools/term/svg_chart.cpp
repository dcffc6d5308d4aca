// Drawing the session's timeline as an SVG chart.
#include "tools/term/svg_chart.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "tools/term/code_names.h"
#include "tools/term/vcd_trace.h"

namespace term {
namespace {

constexpr double kLabelWidth = 170;
constexpr double kPlotWidth = 1000;
constexpr double kLaneHeight = 30;
constexpr double kRowHeight = 16;
// A lane of more rows than this squeezes them into its height, down to
// kThinRow each, and past that they share rows: the picture stays a screen
// or two whatever the session did.
constexpr int kFullRows = 10;
constexpr double kThinRow = 2;
// The writes of a file sent are drawn one by one only when so few.
constexpr size_t kDetailWrites = 8;

// Fills that white text can be read on (contrast 5:1 or more).
const char* const kGood = "#2e7d32";
const char* const kBad = "#c62828";
const char* const kCancelled = "#b45309";
const char* const kRefused = "#616161";
const char* const kOpen = "#546e7a";
const char* const kUnknownFill = "#bdbdbd";
const char* const kData = "#1565c0";

// The width a text takes, near enough for placing it.
double TextWidth(const std::string& text, int size, bool bold = false) {
    return (bold ? 0.7 : 0.6) * size * static_cast<double>(text.size());
}

// Works character by character, so an ampersand it has just produced is not escaped again: a<b&c
// becomes a&lt;b&amp;c.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// One decimal is always written, 50 as "50.0"; Axis relies on that when it cuts the last two
// characters off.
std::string Num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

class Chart {
public:
    Chart(uint64_t startMicros, uint64_t endMicros)
        : start_(std::min(startMicros, endMicros)),
          end_(std::max<uint64_t>(endMicros, start_ + 1)) {}

    double X(uint64_t micros) const {
        const uint64_t at = std::min(std::max(micros, start_), end_);
        return kLabelWidth + kPlotWidth * static_cast<double>(at - start_) /
                                 static_cast<double>(end_ - start_);
    }
    // A new lane of rows rows; returns its top.
    double Lane(const std::string& label, int rows = 1) {
        const double top = y_;
        const double height = std::max(kLaneHeight, rows * kRowHeight + 8);
        body_ += "<rect x=\"0\" y=\"" + Num(top) + "\" width=\"" + Num(kLabelWidth + kPlotWidth + 10) +
                 "\" height=\"" + Num(height) + "\" fill=\"" + (lanes_ % 2 ? "#fafafa" : "#f0f0f0") +
                 "\"/>\n";
        Text(8, top + height / 2 + 4, label, "start", 12);
        y_ += height;
        ++lanes_;
        return top;
    }
    void Rect(double x, double y, double w, double h, const std::string& fill,
              const std::string& extra = "") {
        body_ += "<rect x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(std::max(w, 1.5)) +
                 "\" height=\"" + Num(h) + "\" fill=\"" + fill + "\"" + extra + "/>\n";
    }
    void Line(double x1, double y1, double x2, double y2, const std::string& stroke, double width) {
        body_ += "<line x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) + "\" x2=\"" + Num(x2) + "\" y2=\"" +
                 Num(y2) + "\" stroke=\"" + stroke + "\" stroke-width=\"" + Num(width) + "\"/>\n";
    }
    // With a halo, the text is outlined in that colour: it stays readable
    // where a mark crosses the bar it lies on.
    void Text(double x, double y, const std::string& text, const char* anchor, int size,
              const std::string& fill = "#212121", const char* halo = nullptr) {
        body_ += "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" font-size=\"" +
                 std::to_string(size) + "\" text-anchor=\"" + anchor + "\" fill=\"" + fill + "\"";
        if (halo) {
            body_ += std::string(" stroke=\"") + halo +
                     "\" stroke-width=\"3\" stroke-linejoin=\"round\" paint-order=\"stroke\"";
        }
        body_ += ">" + Escape(text) + "</text>\n";
    }
    // A level lane: high and green while 1, low and red while 0, grey while unknown.
    template <typename Levels>
    void Levels_(const std::string& label, const Levels& levels, const char* onWord,
                 const char* offWord) {
        const double top = Lane(label);
        for (size_t i = 0; i < levels.size(); ++i) {
            const uint64_t from = levels[i].first;
            const uint64_t to = i + 1 < levels.size() ? levels[i + 1].first : end_;
            if (to <= from) continue;
            const int level = levels[i].second;
            const double x = X(from), w = X(to) - X(from);
            if (level == kUnknown) {
                Rect(x, top + 13, w, 4, kUnknownFill);
                continue;
            }
            // High and low, each with its word inside.
            const double y = level ? top + 3 : top + 15;
            Rect(x, y, w, 12, level ? kGood : kBad);
            if (w > 44) Text(x + 3, y + 9.5, level ? onWord : offWord, "start", 9, "white");
        }
    }
    // The time axis: its labels above the line at the top of the lanes,
    // below it at the bottom, where the grid lines end.
    void Axis(bool top) {
        const double line = top ? y_ + 20 : y_ + 6;
        Line(kLabelWidth, line, kLabelWidth + kPlotWidth, line, "#424242", 1);
        const double ms = static_cast<double>(end_ - start_) / 1000.0;
        double step = 1;
        for (double s : {1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0,
                         5000.0, 10000.0, 20000.0, 60000.0, 300000.0, 600000.0, 1800000.0,
                         3600000.0, 7200000.0, 21600000.0, 86400000.0, 604800000.0,
                         2592000000.0, 31536000000.0, 315360000000.0}) {
            step = s;
            if (ms / s <= 12) break;
        }
        const double from = std::ceil(static_cast<double>(start_) / 1000.0 / step) * step;
        for (double t = from; t <= static_cast<double>(end_) / 1000.0 + 1e-9; t += step) {
            const double x = X(static_cast<uint64_t>(t * 1000));
            const std::string label = Num(t).substr(0, Num(t).size() - 2) + " ms";
            if (top) {
                Line(x, line - 5, x, line, "#424242", 1);
                Text(x, line - 8, label, "middle", 10);
            } else {
                Line(x, line, x, line + 5, "#424242", 1);
                body_ += "<line x1=\"" + Num(x) + "\" y1=\"" + Num(axisTop_) + "\" x2=\"" + Num(x) +
                         "\" y2=\"" + Num(line) + "\" stroke=\"#e0e0e0\" stroke-width=\"0.5\"/>\n";
                Text(x, line + 17, label, "middle", 10);
            }
        }
        if (top) axisTop_ = line;
        y_ = top ? line + 2 : line + 28;
    }
    // A label in a white box with a border of its colour: it reads on any bar.
    // Returns its right edge.
    double Tag(double x, double y, const std::string& text, const char* colour) {
        const double w = TextWidth(text, 9, true) + 6;
        body_ += "<rect x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(w) +
                 "\" height=\"12\" rx=\"2\" fill=\"white\" stroke=\"" + colour +
                 "\" stroke-width=\"1\"/>\n";
        body_ += "<text x=\"" + Num(x + 3) + "\" y=\"" + Num(y + 9.5) +
                 "\" font-size=\"9\" font-weight=\"bold\" text-anchor=\"start\" fill=\"" + colour +
                 "\">" + Escape(text) + "</text>\n";
        return x + w;
    }
    double y() const { return y_; }
    void Skip(double h) { y_ += h; }
    std::string Finish(const std::string& title, const std::string& legend) {
        const double height = y_ + 30;
        std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                          Num(kLabelWidth + kPlotWidth + 20) + "\" height=\"" + Num(height) +
                          "\" viewBox=\"0 0 " + Num(kLabelWidth + kPlotWidth + 20) + " " +
                          Num(height) + "\" font-family=\"DejaVu Sans, Verdana, sans-serif\">\n";
        svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
        svg += "<text x=\"8\" y=\"22\" font-size=\"15\" font-weight=\"bold\">" + Escape(title) +
               "</text>\n";
        svg += body_;
        // Two lines: one would run past the picture.
        const size_t cut = legend.find(". ") + 1;
        svg += "<text x=\"8\" y=\"" + Num(y_ + 4) + "\" font-size=\"10\" fill=\"#424242\">" +
               Escape(legend.substr(0, cut)) + "</text>\n";
        svg += "<text x=\"8\" y=\"" + Num(y_ + 18) + "\" font-size=\"10\" fill=\"#424242\">" +
               Escape(legend.substr(cut + 1)) + "</text>\n</svg>\n";
        return svg;
    }

private:
    // The time axis: the session's start, or a later part's first record.
    uint64_t start_;
    uint64_t end_;
    double y_ = 40;
    double axisTop_ = 40;
    int lanes_ = 0;
    std::string body_;
};

const char* OutcomeColour(const WriteSpan& w) {
    if (w.refusedCode) return kRefused;
    if (!w.ended) return kOpen;
    return w.reports.back().result == OUTPUT_COMPLETE ? kGood : kCancelled;
}

uint64_t EndOf(const WriteSpan& w, const TimelineSnapshot& t) {
    return w.ended ? w.endMicros : t.endMicros;
}

const char* StallName(uint32_t result) {
    return result == OUTPUT_TIMEOUT ? "TIMEOUT" : result == OUTPUT_BLOCKED ? "BLOCKED" : nullptr;
}

// One bar of a writes lane: a write, or a file sent as one span.
struct Bar {
    uint64_t start = 0, end = 0;
    std::vector<const WriteSpan*> writes;  // one, or the group's
    std::string label;                     // a group's totals
    const char* colour = kGood;
};

Bar GroupBar(const WriteGroup& g, const std::vector<const WriteSpan*>& writes,
             const TimelineSnapshot& t) {
    Bar bar;
    bar.writes = writes;
    bar.start = writes.front()->startMicros;
    uint64_t asked = 0, sent = 0;
    size_t complete = 0, cancelled = 0, refused = 0, open = 0, stalled = 0;
    for (const WriteSpan* w : writes) {
        bar.end = std::max(bar.end, EndOf(*w, t));
        asked += w->length;
        if (!w->reports.empty()) sent += std::min(w->reports.back().bytesSent, w->length);
        const char* colour = OutcomeColour(*w);
        complete += colour == kGood;
        cancelled += colour == kCancelled;
        refused += colour == kRefused;
        open += colour == kOpen;
        for (const WriteReport& r : w->reports) {
            if (StallName(r.result)) {
                ++stalled;
                break;
            }
        }
    }
    bar.colour = open ? kOpen : refused ? kRefused : cancelled ? kCancelled : kGood;
    bar.label = g.name + ": " + std::to_string(sent) + " of " + std::to_string(asked) +
                " bytes sent, " + std::to_string(writes.size()) +
                (writes.size() == 1 ? " write: " : " writes: ") + std::to_string(complete) +
                " complete";
    for (const auto& part : {std::make_pair(cancelled, " cancelled"),
                             std::make_pair(refused, " refused"), std::make_pair(open, " open"),
                             std::make_pair(stalled, " stalled")}) {
        if (part.first) bar.label += ", " + std::to_string(part.first) + part.second;
    }
    return bar;
}

// The group each write belongs to, or -1.
std::vector<int> GroupOfEachWrite(const TimelineSnapshot& t) {
    std::vector<int> groupOf(t.writes.size(), -1);
    for (size_t g = 0; g < t.groups.size(); ++g) {
        for (size_t i = t.groups[g].firstWrite; i < t.groups[g].endWrite && i < t.writes.size(); ++i) {
            groupOf[i] = static_cast<int>(g);
        }
    }
    return groupOf;
}

// The bars of one handle's writes (mine, indexes into t.writes), in the
// order of their start: each file sent as one bar, followed by its writes
// when they are few.
std::vector<Bar> WriteBars(uint32_t handle, const std::vector<size_t>& mine,
                           const std::vector<int>& groupOf, const TimelineSnapshot& t) {
    std::vector<Bar> bars;
    enum { kNotYet, kSummary, kDetail };
    std::map<int, int> drawn;  // of the groups this handle's writes are in
    for (size_t i : mine) {
        const WriteSpan& w = t.writes[i];
        const int g = groupOf[i];
        if (g >= 0 && drawn[g] == kNotYet) {
            std::vector<const WriteSpan*> members;
            for (size_t j = i; j < t.groups[g].endWrite && j < t.writes.size(); ++j) {
                if (t.writes[j].handle == handle) members.push_back(&t.writes[j]);
            }
            bars.push_back(GroupBar(t.groups[g], members, t));
            drawn[g] = members.size() > kDetailWrites ? kSummary : kDetail;
        }
        if (g >= 0 && drawn[g] == kSummary) continue;
        Bar bar;
        bar.start = w.startMicros;
        bar.end = EndOf(w, t);
        bar.writes = {&w};
        bar.colour = OutcomeColour(w);
        bars.push_back(bar);
    }
    return bars;
}

// Marks of characters on one direction of the line, those closer than two
// pixels drawn as one, labelled with their bytes where there is room.
void DataLane(Chart& chart, const std::string& label,
              const std::vector<std::pair<BurstSpan, uint64_t>>& spans) {
    const double top = chart.Lane(label);
    double labelEnd = -1e9;
    size_t i = 0;
    while (i < spans.size()) {
        const double x = chart.X(spans[i].first.startMicros);
        double x1 = chart.X(spans[i].first.endMicros);
        uint64_t bytes = spans[i].second;
        for (++i; i < spans.size() && chart.X(spans[i].first.startMicros) <= x1 + 2; ++i) {
            x1 = std::max(x1, chart.X(spans[i].first.endMicros));
            bytes += spans[i].second;
        }
        chart.Rect(x, top + 14, x1 - x, 12, kData);
        const std::string text = std::to_string(bytes) + " B";
        if (x > labelEnd + 4) {
            chart.Text(x, top + 11, text, "start", 9, kData);
            labelEnd = x + TextWidth(text, 9);
        }
    }
}

}  // namespace

void WriteSvgChart(const TimelineSnapshot& t, const std::string& title, FILE* out) {
    Chart chart(t.startMicros, t.endMicros);
    using Levels = std::vector<std::pair<uint64_t, int>>;
    chart.Axis(true);

    const std::vector<HandleEvents> byHandle = EventsByHandle(t);
    for (size_t h = 0; h < t.handles.size(); ++h) {
        Levels levels{{0, kUnknown}};
        for (size_t i : byHandle[h].levels) {
            levels.push_back({t.handleLevels[i].micros, t.handleLevels[i].ready});
        }
        chart.Levels_("handle " + std::to_string(t.handles[h]) + " line status", levels, "ready",
                      "not ready");
    }
    {
        // One lane while the two lines move together, as a live session
        // sets them; a lane each once a trace shows them apart.
        const bool apart = std::any_of(t.control.begin(), t.control.end(),
                                       [](const ControlLevel& c) { return c.dtr != c.rts; });
        Levels dtr{{0, kUnknown}}, rts{{0, kUnknown}};
        for (const ControlLevel& c : t.control) {
            dtr.push_back({c.micros, c.dtr});
            rts.push_back({c.micros, c.rts});
        }
        chart.Levels_(apart ? "DTR as set" : "DTR/RTS as set", dtr, "raised", "dropped");
        if (apart) chart.Levels_("RTS as set", rts, "raised", "dropped");
    }
    static const struct {
        char line;
        const char* label;
    } kDeviceLanes[] = {{'C', "device CTS"}, {'D', "device DSR"}, {'T', "device sees DTR"},
                        {'R', "device sees RTS"}};
    for (const auto& lane : kDeviceLanes) {
        Levels levels;
        for (const DeviceLineChange& c : t.deviceLines) {
            if (c.line == lane.line) levels.push_back({c.micros, c.on ? 1 : 0});
        }
        if (!levels.empty()) chart.Levels_(lane.label, levels, "on", "off");
    }

    const std::vector<int> groupOf = GroupOfEachWrite(t);
    for (size_t index = 0; index < t.handles.size(); ++index) {
        const uint32_t handle = t.handles[index];
        const std::vector<Bar> bars = WriteBars(handle, byHandle[index].writes, groupOf, t);
        if (bars.empty()) continue;
        // Bars that overlap in time go to rows of their own, as many as there
        // is room for; past that, to the row that is free first.
        const size_t maxRows = static_cast<size_t>(kFullRows * kRowHeight / kThinRow);
        std::vector<uint64_t> rowEnds;
        std::vector<size_t> rows;
        for (const Bar& bar : bars) {
            const double x0 = chart.X(bar.start);
            size_t row = 0;
            while (row < rowEnds.size() && chart.X(rowEnds[row]) + 2 > x0) ++row;
            if (row == rowEnds.size() && rowEnds.size() == maxRows) {
                row = static_cast<size_t>(std::min_element(rowEnds.begin(), rowEnds.end()) -
                                          rowEnds.begin());
            }
            if (row == rowEnds.size()) rowEnds.push_back(0);
            rowEnds[row] = std::max(rowEnds[row], bar.end);
            rows.push_back(row);
        }
        const int rowCount = static_cast<int>(rowEnds.size());
        const double rowHeight =
            rowCount <= kFullRows ? kRowHeight : kFullRows * kRowHeight / rowCount;
        const double top = chart.Lane("handle " + std::to_string(handle) + " writes",
                                      std::min(rowCount, kFullRows));
        const bool labels = rowHeight >= kRowHeight;
        for (size_t i = 0; i < bars.size(); ++i) {
            const Bar& bar = bars[i];
            const double y = top + 4 + rows[i] * rowHeight;
            const double h = std::max(1.0, rowHeight - (labels ? 3 : 0.5));
            const double x = chart.X(bar.start), width = chart.X(bar.end) - x;
            chart.Rect(x, y, width, h, bar.colour, labels ? " rx=\"2\"" : "");
            const std::string text =
                bar.label.empty() ? "user " + std::to_string(bar.writes[0]->userValue) : bar.label;
            const bool inside = labels && TextWidth(text, 9) + 4 <= width;
            // Stalls: a red mark at each report, and its name where it has room.
            std::vector<std::pair<uint64_t, const char*>> stalls;
            for (const WriteSpan* w : bar.writes) {
                for (const WriteReport& r : w->reports) {
                    if (StallName(r.result)) stalls.push_back({r.micros, StallName(r.result)});
                }
            }
            std::sort(stalls.begin(), stalls.end());
            double markEnd = -1e9, tagEnd = inside ? x + TextWidth(text, 9) + 6 : -1e9;
            for (const auto& stall : stalls) {
                const double mx = chart.X(stall.first);
                if (mx < markEnd) continue;
                chart.Rect(mx - 1, y - 2, 3, h + 4, kBad);
                markEnd = mx + 3;
                if (labels && mx + 3 > tagEnd) tagEnd = chart.Tag(mx + 3, y, stall.second, kBad) + 4;
            }
            if (inside) {
                chart.Text(x + 3, y + 10, text, "start", 9, "white", bar.colour);
            } else if (labels && !bar.label.empty()) {
                // A group's totals beside its bar when they do not fit on it.
                const bool after =
                    chart.X(bar.end) + 4 + TextWidth(text, 9) <= kLabelWidth + kPlotWidth;
                chart.Text(after ? chart.X(bar.end) + 4 : x - 4, y + 10, text,
                           after ? "start" : "end", 9);
            }
        }
    }

    {
        std::vector<std::pair<BurstSpan, uint64_t>> sent;
        for (const TxSpan& s : TxSpans(t)) sent.push_back({{s.startMicros, s.endMicros}, s.to - s.from});
        DataLane(chart, "sent", sent);
        std::vector<std::pair<BurstSpan, uint64_t>> received;
        const std::vector<BurstSpan> spans = BurstSpans(t);
        for (size_t i = 0; i < spans.size(); ++i) received.push_back({spans[i], t.bursts[i].size()});
        DataLane(chart, "received", received);
    }
    {
        const double top = chart.Lane("line errors");
        for (const ErrorMark& e : t.errors) {
            const double x = chart.X(e.micros);
            chart.Line(x, top + 4, x, top + 26, kBad, 2);
            std::string name = CommErrorName(e.code);
            if (name.rfind("COMM_ERROR_", 0) == 0) name = name.substr(11);
            chart.Text(x + 4, top + 18, name, "start", 10, kBad);
        }
    }
    if (!t.lost.empty()) {
        // Where a field trace lost records, the lanes above may lack events.
        const double top = chart.Lane("trace records lost");
        for (const LostRecords& l : t.lost) {
            const double x = chart.X(l.micros);
            chart.Line(x, top + 4, x, top + 26, kRefused, 2);
            chart.Text(x + 4, top + 18, std::to_string(l.count) + " lost", "start", 10, kRefused);
        }
    }
    chart.Axis(false);
    const std::string legend =
        "Bars: each write from its Write call to its final report, a file sent as one bar with "
        "its totals: green OUTPUT_COMPLETE, orange OUTPUT_CANCELLED, grey refused, blue-grey still "
        "open. Red marks: OUTPUT_TIMEOUT or OUTPUT_BLOCKED reports; blue: the bytes sent, placed "
        "from the reports, and received, each burst ending when it was reported.";
    const std::string svg = chart.Finish(title, legend);
    std::fwrite(svg.data(), 1, svg.size(), out);
}

}  // namespace term
