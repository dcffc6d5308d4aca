// Drawing the session's timeline as an SVG chart.
#include "tools/term/svg_chart.h"

#include <algorithm>
#include <map>

#include "tools/term/code_names.h"
#include "tools/term/vcd_trace.h"

namespace term {
namespace {

// Turns a timeline snapshot into one SVG picture. Chart maps microseconds onto a plot of fixed
// width and stacks lanes downwards, each call adding markup to a shared body and Lane moving the
// running height. WriteSvgChart adds line levels, writes, received bursts and errors in that
// order. Axis has to follow the last lane, because its grid lines run down to that point, and
// Finish comes last, since the picture's height is known only then.
constexpr double kLabelWidth = 170;
constexpr double kPlotWidth = 1000;
constexpr double kLaneHeight = 30;
constexpr double kRowHeight = 16;

const char* const kGood = "#2e7d32";
const char* const kBad = "#c62828";
const char* const kUnknownFill = "#bdbdbd";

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
    // At least 1, so that X never divides by zero on an empty timeline.
    explicit Chart(uint64_t endMicros) : end_(std::max<uint64_t>(endMicros, 1)) {}

    // Times past the end are held at the right edge. With an end of 2,000,000, 500,000 maps to 170
    // + 250 = 420, and 3,000,000 to 1170.
    double X(uint64_t micros) const {
        return kLabelWidth + kPlotWidth * static_cast<double>(std::min(micros, end_)) /
                                 static_cast<double>(end_);
    }
    // A new lane of rows rows; returns its top.
    double Lane(const std::string& label, int rows = 1) {
        const double top = y_;
        // One row needs 16 + 8 = 24 and gets the minimum of 30; two rows get 40.
        const double height = std::max(kLaneHeight, rows * kRowHeight + 8);
        // SVG paints in document order, so the background must be added before anything drawn in
        // the lane.
        body_ += "<rect x=\"0\" y=\"" + Num(top) + "\" width=\"" + Num(kLabelWidth + kPlotWidth + 10) +
                 "\" height=\"" + Num(height) + "\" fill=\"" + (lanes_ % 2 ? "#fafafa" : "#f0f0f0") +
                 "\"/>\n";
        Text(8, top + height / 2 + 4, label, "start", 12);
        y_ += height;
        ++lanes_;
        return top;
    }
    // The minimum width of 1.5 keeps very short events visible. extra goes into the tag unchanged,
    // so it must begin with a space.
    void Rect(double x, double y, double w, double h, const std::string& fill,
              const std::string& extra = "") {
        body_ += "<rect x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(std::max(w, 1.5)) +
                 "\" height=\"" + Num(h) + "\" fill=\"" + fill + "\"" + extra + "/>\n";
    }
    void Line(double x1, double y1, double x2, double y2, const std::string& stroke, double width) {
        body_ += "<line x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) + "\" x2=\"" + Num(x2) + "\" y2=\"" +
                 Num(y2) + "\" stroke=\"" + stroke + "\" stroke-width=\"" + Num(width) + "\"/>\n";
    }
    void Text(double x, double y, const std::string& text, const char* anchor, int size,
              const std::string& fill = "#212121") {
        body_ += "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" font-size=\"" +
                 std::to_string(size) + "\" text-anchor=\"" + anchor + "\" fill=\"" + fill + "\">" +
                 Escape(text) + "</text>\n";
    }
    // A level lane: high and green while 1, low and red while 0, grey while unknown.
    template <typename Levels>
    void Levels_(const std::string& label, const Levels& levels, const char* onWord,
                 const char* offWord) {
        const double top = Lane(label);
        // A level lasts until the next entry, and the last one until the end of the chart.
        for (size_t i = 0; i < levels.size(); ++i) {
            const uint64_t from = levels[i].first;
            const uint64_t to = i + 1 < levels.size() ? levels[i + 1].first : end_;
            // When entries share a time, only the last is drawn. This also hides the initial
            // unknown level when a real one is recorded at 0.
            if (to <= from) continue;
            const int level = levels[i].second;
            const double x = X(from), w = X(to) - X(from);
            // Must be tested first, because the code below takes any nonzero level as high.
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
    // Picks the first step that gives at most 12 intervals: for 250 ms, 20 gives 12.5 and is
    // passed over, so 50 is used, with labels from 0 to 250. Beyond the range of the table the
    // largest step stays.
    void Axis() {
        const double top = y_ + 6;
        Line(kLabelWidth, top, kLabelWidth + kPlotWidth, top, "#424242", 1);
        const double ms = static_cast<double>(end_) / 1000.0;
        double step = 1;
        for (double s : {1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0,
                         5000.0, 10000.0, 20000.0, 60000.0, 300000.0, 600000.0}) {
            step = s;
            if (ms / s <= 12) break;
        }
        for (double t = 0; t <= ms + 1e-9; t += step) {
            const double x = X(static_cast<uint64_t>(t * 1000));
            Line(x, top, x, top + 5, "#424242", 1);
            // Starts at 40, where the first lane begins, so it must follow the initial value of
            // y_. Drawn after the lanes, it lies on top of them.
            body_ += "<line x1=\"" + Num(x) + "\" y1=\"40\" x2=\"" + Num(x) + "\" y2=\"" + Num(top) +
                     "\" stroke=\"#e0e0e0\" stroke-width=\"0.5\"/>\n";
            Text(x, top + 17, Num(t).substr(0, Num(t).size() - 2) + " ms", "middle", 10);
        }
        y_ = top + 28;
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
    uint64_t end_;
    // Leaves room above the first lane for the title, whose baseline is at 22.
    double y_ = 40;
    int lanes_ = 0;
    std::string body_;
};

// The order matters: a refused write or one still open may have no reports, so back() is reached
// only for an ended write, which must have at least one. That last report decides, so a write that
// timed out and later completed is green.
const char* OutcomeColour(const WriteSpan& w) {
    if (w.refusedCode) return "#757575";
    if (!w.ended) return "#90a4ae";
    return w.reports.back().result == OUTPUT_COMPLETE ? "#43a047" : "#fb8c00";
}

}  // namespace

void WriteSvgChart(const TimelineSnapshot& t, const std::string& title, FILE* out) {
    Chart chart(t.endMicros);
    using Levels = std::vector<std::pair<uint64_t, int>>;

    for (uint32_t handle : t.handles) {
        // Starts as unknown at 0; without this entry the stretch before the first reading would
        // stay blank.
        Levels levels{{0, kUnknown}};
        for (const HandleLevel& l : t.handleLevels) {
            if (l.handle == handle) levels.push_back({l.micros, l.ready});
        }
        chart.Levels_("handle " + std::to_string(handle) + " line status", levels, "ready",
                      "not ready");
    }
    {
        Levels levels{{0, kUnknown}};
        for (const ControlLevel& c : t.control) levels.push_back({c.micros, c.raised});
        chart.Levels_("DTR/RTS as set", levels, "raised", "dropped");
    }
    static const struct {
        char line;
        const char* label;
    } kDeviceLanes[] = {{'C', "device CTS"}, {'D', "device DSR"}, {'T', "device sees DTR"},
                        {'R', "device sees RTS"}};
    for (const auto& lane : kDeviceLanes) {
        // No unknown level is put in front here: the lane is drawn from the first change onwards,
        // and a line without changes gets no lane.
        Levels levels;
        for (const DeviceLineChange& c : t.deviceLines) {
            if (c.line == lane.line) levels.push_back({c.micros, c.on ? 1 : 0});
        }
        if (!levels.empty()) chart.Levels_(lane.label, levels, "on", "off");
    }

    for (uint32_t handle : t.handles) {
        // Writes that overlap in time go to rows of their own.
        std::vector<const WriteSpan*> spans;
        for (const WriteSpan& w : t.writes) {
            if (w.handle == handle) spans.push_back(&w);
        }
        std::vector<uint64_t> rowEnds;
        std::vector<size_t> rows;
        for (const WriteSpan* w : spans) {
            const uint64_t end = w->ended ? w->endMicros : t.endMicros;
            const double x0 = chart.X(w->startMicros);
            // Takes the first row whose last bar ends at least 2 units before this one starts.
            // Bars at 170 to 300, 200 to 250 and 310 to 400 land in rows 0, 1 and 0.
            size_t row = 0;
            while (row < rowEnds.size() && chart.X(rowEnds[row]) + 2 > x0) ++row;
            // The 0 is only a placeholder, overwritten on the next line.
            if (row == rowEnds.size()) rowEnds.push_back(0);
            rowEnds[row] = end;
            rows.push_back(row);
        }
        if (spans.empty()) continue;
        const double top = chart.Lane("handle " + std::to_string(handle) + " writes",
                                      static_cast<int>(rowEnds.size()));
        for (size_t i = 0; i < spans.size(); ++i) {
            const WriteSpan& w = *spans[i];
            const uint64_t end = w.ended ? w.endMicros : t.endMicros;
            const double y = top + 4 + rows[i] * kRowHeight;
            const double x = chart.X(w.startMicros), width = chart.X(end) - x;
            chart.Rect(x, y, width, kRowHeight - 3, OutcomeColour(w), " rx=\"2\"");
            for (const WriteReport& r : w.reports) {
                // These reports are marked at their own time on top of the bar, whose colour shows
                // only the final result.
                if (r.result == OUTPUT_TIMEOUT || r.result == OUTPUT_BLOCKED) {
                    chart.Rect(chart.X(r.micros) - 1, y - 2, 3, kRowHeight + 1, kBad);
                    chart.Text(chart.X(r.micros) + 3, y + 10,
                               r.result == OUTPUT_TIMEOUT ? "TIMEOUT" : "BLOCKED", "start", 9,
                               "white");
                }
            }
            // Narrower bars go without a label, which would spill over the edge.
            if (width > 34) {
                chart.Text(x + 3, y + 10, "user " + std::to_string(w.userValue), "start", 9,
                           "white");
            }
        }
    }

    {
        const double top = chart.Lane("received");
        // Read by the same index as t.bursts below, so it must give one span per burst in the same
        // order.
        const std::vector<BurstSpan> spans = BurstSpans(t);
        double lastLabel = -1e9;
        for (size_t i = 0; i < t.bursts.size(); ++i) {
            const double x = chart.X(spans[i].startMicros);
            chart.Rect(x, top + 14, chart.X(spans[i].endMicros) - x, 12, "#1e88e5");
            // Labels closer than 28 to the last printed one are left out, though the bar is still
            // drawn: bursts at 200, 220 and 240 are labelled at 200 and 240. The very low starting
            // value lets the first through.
            if (x - lastLabel > 28) {
                chart.Text(x, top + 11, std::to_string(t.bursts[i].bytes.size()) + " B", "start",
                           9, "#1565c0");
                lastLabel = x;
            }
        }
    }
    {
        const double top = chart.Lane("line errors");
        for (const ErrorMark& e : t.errors) {
            const double x = chart.X(e.micros);
            chart.Line(x, top + 4, x, top + 26, kBad, 2);
            std::string name = CommErrorName(e.code);
            // Removes the 11-character prefix, if the name begins with it, to keep labels short.
            if (name.rfind("COMM_ERROR_", 0) == 0) name = name.substr(11);
            chart.Text(x + 4, top + 18, name, "start", 10, kBad);
        }
    }
    chart.Axis();
    // Finish breaks this after "still open.", the first full stop followed by a space. Keep the
    // colours named here in step with OutcomeColour.
    const std::string legend =
        "Bars: each write from its Write call to its final report: green OUTPUT_COMPLETE, "
        "orange OUTPUT_CANCELLED, grey refused or still open. Red marks: OUTPUT_TIMEOUT or "
        "OUTPUT_BLOCKED reports; blue: received bursts, each ending when it was reported.";
    const std::string svg = chart.Finish(title, legend);
    // The stream stays open; closing it is left to the caller.
    std::fwrite(svg.data(), 1, svg.size(), out);
}

}  // namespace term
