/*
 * Builds the picture of a recording as one SVG string in memory. plotSvg fixes a single TimeAxis,
 * stacks four panels and then appends title, legend, time grid and panels in that order, because
 * later markup is painted over earlier. The panel drawings reduce their series to pixel columns,
 * so that the document's size is bounded by the page width and not by the recording's length, and
 * place values with a ValueAxis. The legend and the beat panel both ask beatLines which beats are
 * drawn, so they agree. Text put into the document must already be XML text; xmlText makes it so
 * for the file name.
 */
#include "cli/plot_picture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>

#include "cli/output.h"
#include "diagnostics/logging.h"

namespace kadro::cli {

namespace {

// Page geometry in pixels. The plot area is kColumns wide: one column per pixel.
constexpr int kWidth = 1600;
// The left margin holds the tick labels, which end 8 pixels before the plot area, and the turned
// axis title at x 18.
constexpr int kLeft = 84;
constexpr int kRight = 24;
// 1600 - 84 - 24 gives 1492 columns, numbered 0 to 1491. The vectors with one entry per column
// have this size.
constexpr int kColumns = kWidth - kLeft - kRight;
constexpr double kFirstPanelTop = 96;  // below the title and two rows of legend
constexpr double kPanelGap = 30;
constexpr double kBelowPanels = 56;  // time tick labels and the axis title
// Beat lines closer than this many columns would merge into one band.
constexpr double kLeastLineSpacing = 4;

// The legend swatches use these same constants, so a changed colour stays matched. kBeatColour
// marks both the beat lines and the dashed beat tempo in the tempo panel.
constexpr const char* kWaveColour = "#4a6fa5";
constexpr const char* kEnvelopeColour = "#d9822b";
constexpr const char* kThresholdColour = "#6b6b6b";
constexpr const char* kPeakColour = "#c0392b";
constexpr const char* kBeatColour = "#2e8b57";
constexpr const char* kBarColour = "#14452a";
constexpr const char* kTempoColour = "#7d3c98";
constexpr const char* kGridColour = "#e3e3e3";

// One horizontal band of the page. plotSvg sets `top` before anything is drawn; pixel y grows
// downwards, so the bottom is the larger number.
struct Panel {
    const char* id;  // of the panel's group, for readers of the document
    const char* axisTitle;
    double height;
    double top = 0;
    double bottom() const { return top + height; }
};

// A value range drawn over a panel's height, and the tick step of its axis.
struct ValueAxis {
    // `high` must lie above `low`, as y() divides by their difference. The drawings ensure it with
    // fixed ranges for missing data and a least span for flat data.
    double low;
    double high;
    double step;
    // Larger values lie higher on the page, and values outside the range are held at the panel's
    // edge. With top 96, height 170 and a range of 0 to 4, the value 1 is a quarter of the way up:
    // 266 - 42.5 = 223.5.
    double y(const Panel& panel, double value) const {
        const double fraction = (value - low) / (high - low);
        return panel.bottom() - std::clamp(fraction, 0.0, 1.0) * panel.height;
    }
};

void appendNumber(std::string& out, double value) {
    char text[32];
    // A tenth of a pixel is enough for coordinates and keeps the document short. Adding 0.0 turns
    // a negative zero into a plain one, so it is not printed with a sign.
    const int length = std::snprintf(text, sizeof text, "%.1f", value + 0.0);
    out.append(text, static_cast<std::size_t>(std::max(length, 0)));
}

std::string number(double value) {
    std::string text;
    appendNumber(text, value);
    return text;
}

// 1, 2 or 5 times a power of ten: the smallest such step not below `rough`.
double niceStep(double rough) {
    // Written as a negation so that NaN, for which every comparison is false, also gets the step
    // 1, as zero and negative input do.
    if (!(rough > 0) || !std::isfinite(rough)) {
        return 1;
    }
    // The power of ten at or below `rough`. For 0.3 it is 0.1, and of the candidates 0.1, 0.2 and
    // 0.5 the last is the first that is large enough.
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (const double factor : {1.0, 2.0, 5.0}) {
        // The small tolerance keeps a `rough` that rounding left a hair above 0.2 from jumping to
        // 0.5.
        if (factor * power >= rough * (1 - 1e-9)) {
            return factor * power;
        }
    }
    // Reached when `rough` is more than five times the power: 7 gives 10.
    return 10 * power;
}

// Digits after the point that a tick step needs (0.25 needs 2, 5 needs none).
int decimalsFor(double step) {
    int decimals = 0;
    // Each pass asks whether the step is whole once shifted by that many digits. The tolerance
    // absorbs the binary error of steps such as 0.1, and the limit of 6 ends the loop for a step
    // that never comes out whole.
    while (decimals < 6 && std::abs(step * std::pow(10.0, decimals) -
                                    std::round(step * std::pow(10.0, decimals))) > 1e-6) {
        ++decimals;
    }
    return decimals;
}

std::string tickLabel(double value, int decimals) {
    // The added 0.0 matters for an axis that starts at 0: its first tick comes from ceil(0 -
    // 1e-9), which is negative zero and would be labelled "-0".
    return strprintf("%.*f", decimals, value + 0.0);
}

// Times from a minute up read as m:ss or h:mm:ss.
std::string clockLabel(double seconds) {
    // Rounding to whole seconds comes before the split, so 59.6 reads 1:00 and not 0:60. 3725
    // gives 1:02:05. The title uses this for short times too, where 7 reads 0:07.
    const auto total = static_cast<int64_t>(std::llround(seconds));
    if (total >= 3600) {
        return strprintf("%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                         static_cast<long long>(total / 60 % 60),
                         static_cast<long long>(total % 60));
    }
    return strprintf("%lld:%02lld", static_cast<long long>(total / 60),
                     static_cast<long long>(total % 60));
}

// The shared time axis of the stretch drawn, from `start` for `duration` seconds:
// seconds to x, and pixel columns.
class TimeAxis {
  public:
    // An empty stretch, or a duration that is NaN, gets one second, so the divisions by duration_
    // below stay defined.
    TimeAxis(double start, double duration)
        : start_(start), duration_(duration > 0 ? duration : 1) {}

    double start() const { return start_; }
    double duration() const { return duration_; }
    double pixelsPerSecond() const { return kColumns / duration_; }
    // Not limited to the plot area: a time outside the stretch gives an x outside it. Callers
    // filter with column() first or pass times taken from the axis itself.
    double x(double seconds) const { return kLeft + (seconds - start_) / duration_ * kColumns; }
    // The column a time falls in; none outside the stretch.
    std::optional<int> column(double seconds) const {
        // Both ends of the stretch count as inside, and the negated test turns NaN away as well.
        const double offset = seconds - start_;
        if (!(offset >= 0 && offset <= duration_)) {
            return std::nullopt;
        }
        // A time exactly at the end computes to column 1492, one past the last, and is moved back
        // to 1491.
        return std::min(static_cast<int>(offset / duration_ * kColumns), kColumns - 1);
    }
    // Column 0 is centred at 84.5, in the middle of its pixel.
    static double columnCentre(int column) { return kLeft + column + 0.5; }

    // About ten ticks: decimal steps (labelled in seconds) for a stretch under a minute,
    // clock steps above.
    double tickStep() const {
        if (duration_ < 60) {
            return niceStep(duration_ / 10);
        }
        // In rising order, so the first step that gives at most 12 intervals is the finest that
        // fits. For 300 seconds, 20 would give 15 intervals and 30 gives 10, so 30 is taken.
        static constexpr std::array<double, 14> clockSteps{10,  15,  20,   30,   60,   120,  300,
                                                           600, 900, 1200, 1800, 3600, 7200, 21600};
        for (const double step : clockSteps) {
            if (duration_ / step <= 12) {
                return step;
            }
        }
        // Reached above 72 hours, where even the step of 21600 seconds gives more than 12
        // intervals.
        return niceStep(duration_ / 10);
    }
    std::string label(double seconds, double step) const {
        // The format follows the length of the stretch and not the single time, so that all ticks
        // of one axis read alike and match title().
        return duration_ < 60 ? tickLabel(seconds, decimalsFor(step)) : clockLabel(seconds);
    }
    const char* title() const {
        return duration_ < 60 ? "Time (s)" : duration_ < 3600 ? "Time (m:ss)" : "Time (h:mm:ss)";
    }

  private:
    double start_;
    double duration_;
};

using ColumnRange = ValueRange;

// The waveform covers the stretch drawn, from its first sample.
std::vector<ColumnRange> samplesByColumn(const WaveformOutline& waveform) {
    // Columns in which no stretch begins stay empty, as happens when there are fewer stretches
    // than columns; the drawing skips them.
    std::vector<ColumnRange> columns(kColumns);
    const uint64_t count = waveform.sampleCount();
    const uint64_t length = waveform.stretchLength();
    const std::vector<ValueRange>& stretches = waveform.stretches();
    // A stretch counts in the column of its first sample.
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        // i * length is the stretch's first sample, scaled from the sample count to the column
        // count. With 14920 samples in stretches of 100, stretch 75 starts at sample 7500 and
        // falls in column 750. Multiplying before dividing keeps the integer result exact.
        columns[static_cast<std::size_t>(i * length * kColumns / count)].add(stretches[i]);
    }
    return columns;
}

std::vector<ColumnRange> framesByColumn(std::span<const float> frames, double framesPerSecond,
                                        const TimeAxis& time) {
    std::vector<ColumnRange> columns(kColumns);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Frame times count from the start of the recording, not of the stretch, so frames before
        // or after the stretch get no column and are left out. framesPerSecond must be above zero,
        // which drawOnsets checks first.
        if (const auto column = time.column(static_cast<double>(i) / framesPerSecond)) {
            columns[static_cast<std::size_t>(*column)].add(frames[i]);
        }
    }
    return columns;
}

// Collects markup in the order of the calls, which is also the painting order. Attributes and text
// are inserted as they are, so callers supply well-formed XML.
class SvgDocument {
  public:
    SvgDocument(int width, int height) {
        out_.reserve(256 * 1024);
        out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        out_ += strprintf(
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
            "viewBox=\"0 0 %d %d\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\" "
            "font-size=\"12\">\n",
            width, height, width, height);
        out_ += strprintf("<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", width, height);
    }

    // `escaped` is already XML text.
    void text(double x, double y, const std::string& escaped, const std::string& attributes = "") {
        out_ += "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\"";
        if (!attributes.empty()) {
            out_ += ' ' + attributes;
        }
        out_ += '>' + escaped + "</text>\n";
    }
    void verticalText(double x, double y, const std::string& escaped) {
        // The text is first moved to (x, y) and then turned about that point, so it reads upwards
        // and is centred on y.
        out_ += "<text transform=\"translate(" + number(x) + ' ' + number(y) +
                ") rotate(-90)\" text-anchor=\"middle\">" + escaped + "</text>\n";
    }
    void line(double x1, double y1, double x2, double y2, const std::string& attributes) {
        out_ += "<line x1=\"" + number(x1) + "\" y1=\"" + number(y1) + "\" x2=\"" + number(x2) +
                "\" y2=\"" + number(y2) + "\" " + attributes + "/>\n";
    }
    void rect(double x, double y, double width, double height, const std::string& attributes) {
        out_ += "<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" + number(width) +
                "\" height=\"" + number(height) + "\" " + attributes + "/>\n";
    }
    // Path data and points are built by the caller; an empty one draws nothing.
    void path(const std::string& data, const std::string& attributes) {
        if (!data.empty()) {
            out_ += "<path d=\"" + data + "\" " + attributes + "/>\n";
        }
    }
    void polyline(const std::string& points, const std::string& attributes) {
        if (!points.empty()) {
            out_ += "<polyline points=\"" + points + "\" fill=\"none\" " + attributes + "/>\n";
        }
    }
    void polygon(const std::string& points, const std::string& attributes) {
        if (!points.empty()) {
            out_ += "<polygon points=\"" + points + "\" " + attributes + "/>\n";
        }
    }
    void raw(const std::string& markup) { out_ += markup; }

    std::string finish() {
        // Closes the root element and moves the text out, so this must be the last call on the
        // document.
        out_ += "</svg>\n";
        return std::move(out_);
    }

  private:
    std::string out_;
};

void appendPoint(std::string& points, double x, double y) {
    // The separator goes in front of each point but the first, so a finished list has no space at
    // either end and two lists can be joined with a single one.
    if (!points.empty()) {
        points += ' ';
    }
    appendNumber(points, x);
    points += ',';
    appendNumber(points, y);
}

// A round-capped stroke of length zero draws a dot; one path holds them all.
void appendDot(std::string& data, double x, double y) {
    data += 'M';
    appendNumber(data, x);
    data += ' ';
    appendNumber(data, y);
    // The zero-length line shows nothing by itself: the path that uses this data must set round
    // line caps, as the onset peaks do.
    data += "h0";
}

// The V command takes an absolute y, so the two ends may come in either order. Equal ends give a
// zero-length stroke, which round caps turn into a dot; the tempo marks rely on that.
void appendVertical(std::string& data, double x, double y1, double y2) {
    data += 'M';
    appendNumber(data, x);
    data += ' ';
    appendNumber(data, y1);
    data += 'V';
    appendNumber(data, y2);
}

void drawValueAxis(SvgDocument& svg, const Panel& panel, const ValueAxis& axis) {
    const int decimals = decimalsFor(axis.step);
    // Ticks are whole multiples of the step inside the range. The tolerances keep a tick that sits
    // on an end: 0.3 / 0.1 computes to slightly less than 3, and a bare floor would lose the top
    // tick.
    const double first = std::ceil(axis.low / axis.step - 1e-9);
    const double last = std::floor(axis.high / axis.step + 1e-9);
    // Multiplying a whole count by the step avoids the error that repeated adding would build up.
    for (double k = first; k <= last; ++k) {
        const double value = k * axis.step;
        const double y = axis.y(panel, value);
        svg.line(kLeft, y, kLeft + kColumns, y, std::string("stroke=\"") + kGridColour + "\"");
        svg.line(kLeft - 5, y, kLeft, y, "stroke=\"#000000\"");
        svg.text(kLeft - 8, y + 4, tickLabel(value, decimals), "text-anchor=\"end\"");
    }
}

// Drawn after the panel's content, so that the border stays visible over lines and fills that
// reach it.
void drawPanelFrame(SvgDocument& svg, const Panel& panel) {
    svg.rect(kLeft, panel.top, kColumns, panel.height, "fill=\"none\" stroke=\"#000000\"");
    svg.verticalText(18, panel.top + panel.height / 2, panel.axisTitle);
}

void drawNote(SvgDocument& svg, const Panel& panel, const std::string& note) {
    svg.text(kLeft + kColumns / 2.0, panel.top + panel.height / 2 + 4, note,
             "text-anchor=\"middle\" fill=\"#808080\"");
}

void drawTimeGrid(SvgDocument& svg, const TimeAxis& time, const std::vector<Panel>& panels) {
    // Ticks fall on multiples of the step, not at offsets from the start. A stretch of 30 seconds
    // from 7 has step 5, so k runs from 2 to 7 and the ticks stand at 10 to 35 seconds.
    const double step = time.tickStep();
    // The last panel must be the lowest one: the tick marks, labels and axis title hang below it,
    // shared by the whole stack.
    const double bottom = panels.back().bottom();
    const double first = std::ceil(time.start() / step - 1e-9);
    const double last = std::floor((time.start() + time.duration()) / step + 1e-9);
    for (double k = first; k <= last; ++k) {
        const double t = k * step;
        const double x = time.x(t);
        for (const Panel& panel : panels) {
            svg.line(x, panel.top, x, panel.bottom(),
                     std::string("stroke=\"") + kGridColour + "\"");
        }
        svg.line(x, bottom, x, bottom + 5, "stroke=\"#000000\"");
        svg.text(x, bottom + 18, time.label(t, step), "class=\"time-tick\" text-anchor=\"middle\"");
    }
    svg.text(kLeft + kColumns / 2.0, bottom + 42, time.title(), "text-anchor=\"middle\"");
}

void drawWaveform(SvgDocument& svg, const Panel& panel, const PlotPicture& picture,
                  const TimeAxis&) {
    const std::vector<ColumnRange> columns = samplesByColumn(picture.waveform);
    float peak = 0;
    for (const ColumnRange& column : columns) {
        if (!column.empty()) {
            peak = std::max({peak, std::abs(column.low), std::abs(column.high)});
        }
    }
    // A little headroom keeps the loudest samples off the panel's frame.
    const double amplitude = peak > 0 ? 1.05 * peak : 1.0;
    // The range is symmetric, so zero lies in the middle of the panel. A peak of 0.8 gives an
    // amplitude of 0.84 and a step of 0.5, with ticks at -0.5, 0 and 0.5.
    const ValueAxis axis{-amplitude, amplitude, niceStep(amplitude / 2)};
    drawValueAxis(svg, panel, axis);
    std::string upper;
    std::string lower;
    for (int c = 0; c < kColumns; ++c) {
        const ColumnRange& column = columns[static_cast<std::size_t>(c)];
        if (!column.empty()) {
            appendPoint(upper, TimeAxis::columnCentre(c), axis.y(panel, column.high));
        }
    }
    // The polygon runs along the highest values from left to right and returns along the lowest
    // from right to left. Going the same way twice would make the outline cross itself.
    for (int c = kColumns - 1; c >= 0; --c) {
        const ColumnRange& column = columns[static_cast<std::size_t>(c)];
        if (!column.empty()) {
            appendPoint(lower, TimeAxis::columnCentre(c), axis.y(panel, column.low));
        }
    }
    // Both loops skip the same empty columns, so `lower` has points exactly when `upper` has.
    if (!upper.empty()) {
        svg.polygon(upper + ' ' + lower, std::string("fill=\"") + kWaveColour + "\" stroke=\"" +
                                             kWaveColour + "\" stroke-width=\"0.5\"");
    } else {
        drawNote(svg, panel, "no samples");
    }
}

std::string columnPolyline(const std::vector<ColumnRange>& columns, const ValueAxis& axis,
                           const Panel& panel) {
    std::string points;
    for (int c = 0; c < kColumns; ++c) {
        const ColumnRange& column = columns[static_cast<std::size_t>(c)];
        // Empty columns add no point, so the line runs straight across them. That joins the frames
        // of a short stretch, where one frame spans several pixels.
        if (!column.empty()) {
            appendPoint(points, TimeAxis::columnCentre(c), axis.y(panel, column.high));
        }
    }
    return points;
}

void drawOnsets(SvgDocument& svg, const Panel& panel, const PlotPicture& picture,
                const TimeAxis& time) {
    // The negated test also catches a frame rate of NaN; framesByColumn divides by this rate.
    if (picture.envelope.empty() || !(picture.framesPerSecond > 0)) {
        drawValueAxis(svg, panel, {0, 1, 0.5});
        drawNote(svg, panel, "no onset envelope: the recording is shorter than one analysis frame");
        return;
    }
    // Each column keeps its highest value, so that no peak is lost between pixels.
    const auto envelope = framesByColumn(picture.envelope, picture.framesPerSecond, time);
    const auto threshold = framesByColumn(picture.threshold, picture.framesPerSecond, time);
    float highest = 0;
    // Both series set the scale, so a threshold above the envelope still fits. Peaks are not
    // counted; a stronger one is held at the panel's top by the axis.
    for (const auto* series : {&envelope, &threshold}) {
        for (const ColumnRange& column : *series) {
            if (!column.empty()) {
                highest = std::max(highest, column.high);
            }
        }
    }
    const double step = niceStep((highest > 0 ? highest : 1.0) / 4);
    // The top is rounded up to a whole step: a highest value of 0.9 has step 0.5 and the axis ends
    // at 1.0. At least one step is kept, so an envelope of zeros still has a range to divide by.
    const ValueAxis axis{0, std::max(std::ceil(highest / step - 1e-9), 1.0) * step, step};
    drawValueAxis(svg, panel, axis);
    svg.polyline(columnPolyline(envelope, axis, panel),
                 std::string("stroke=\"") + kEnvelopeColour + "\" stroke-width=\"1\"");
    svg.polyline(columnPolyline(threshold, axis, panel),
                 std::string("stroke=\"") + kThresholdColour +
                     "\" stroke-width=\"1\" stroke-dasharray=\"4 3\"");
    // The strongest peak of each column.
    std::vector<std::optional<EnvelopePeak>> strongest(kColumns);
    for (const EnvelopePeak& peak : picture.peaks) {
        const auto column = time.column(peak.time);
        // A NaN strength, once kept, would win against every later peak, as no comparison with it
        // is true; such values are dropped here.
        if (column && std::isfinite(peak.strength)) {
            auto& kept = strongest[static_cast<std::size_t>(*column)];
            // On equal strength the earlier peak in the list stays. Its own time is kept with it,
            // so the dot is placed at the peak and not at the column's centre.
            if (!kept || peak.strength > kept->strength) {
                kept = peak;
            }
        }
    }
    std::string dots;
    for (const auto& peak : strongest) {
        if (peak) {
            appendDot(dots, time.x(peak->time), axis.y(panel, peak->strength));
        }
    }
    svg.path(dots, std::string("id=\"onset-peaks\" fill=\"none\" stroke=\"") + kPeakColour +
                       "\" stroke-width=\"5\" stroke-linecap=\"round\"");
}

// Which beats a picture draws as lines, so that no two stand closer than
// kLeastLineSpacing columns: every beat, with the bar lines set apart; only the bar lines;
// or every so many bars (or, without bars, beats).
struct BeatLines {
    std::vector<double> beats;  // lines of beats that start no bar
    std::vector<double> bars;   // lines of bar starts
    std::string legend;
};

// Measures how far apart the visible beats stand in pixels and picks the densest drawing that
// stays readable. The same picture and axis give the same result, which lets the legend and the
// panel call this separately.
BeatLines beatLines(const PlotPicture& picture, const TimeAxis& time) {
    const std::vector<double>& all = picture.beats;
    std::vector<bool> starts(all.size(), false);
    for (const std::size_t i : picture.downbeats) {
        // A downbeat is an index into the beats; one past their end is ignored.
        if (i < all.size()) {
            starts[i] = true;
        }
    }
    // Both parts are needed: the downbeats say which lines to draw, and beatsPerBar turns the beat
    // spacing into a bar spacing.
    const bool barsKnown = !picture.downbeats.empty() && picture.beatsPerBar > 0;
    // The beats in the stretch, and their typical spacing in columns.
    std::vector<std::size_t> shown;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (time.column(all[i])) {
            shown.push_back(i);
        }
    }
    std::vector<double> gaps;
    for (std::size_t k = 1; k < shown.size(); ++k) {
        gaps.push_back((all[shown[k]] - all[shown[k - 1]]) * time.pixelsPerSecond());
    }
    // With fewer than two beats in view there is no gap, and infinity makes the test below draw
    // what there is.
    double beatSpacing = std::numeric_limits<double>::infinity();
    if (!gaps.empty()) {
        // The middle gap, the upper of the two middle ones for an even count. Unlike a mean, it is
        // hardly moved by a long pause or a few missed beats.
        std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2),
                         gaps.end());
        beatSpacing = gaps[gaps.size() / 2];
    }
    BeatLines lines;
    // The count is of the whole recording's beats, not of those in the stretch or of the lines
    // drawn.
    const std::string count = strprintf("beats (%zu", all.size());
    // At 120 BPM a stretch of 180 seconds puts beats about 4.1 columns apart and all are drawn;
    // over 240 seconds it is about 3.1, and the lines are thinned.
    if (beatSpacing >= kLeastLineSpacing) {
        for (const std::size_t i : shown) {
            (barsKnown && starts[i] ? lines.bars : lines.beats).push_back(all[i]);
        }
        lines.legend = count + ")";
        return lines;
    }
    // Thinned: one line every `every` bars, or beats where no bars were found.
    const double unit = barsKnown ? picture.beatsPerBar * beatSpacing : beatSpacing;
    // The fewest units whose spacing reaches the least one. For an hour at 120 BPM in bars of
    // four, a bar is about 0.83 columns wide and 4 / 0.83 rounds up to 5 bars. Where one bar is
    // already wide enough, the result is 1.
    const auto every = static_cast<std::size_t>(std::ceil(kLeastLineSpacing / unit - 1e-9));
    std::size_t seen = 0;
    for (const std::size_t i : shown) {
        if (barsKnown && !starts[i]) {
            continue;
        }
        // `seen` counts bar starts, or beats without bars, from the first one in the stretch, so
        // that one is drawn and then every `every`-th after it.
        if (seen++ % every == 0) {
            (barsKnown ? lines.bars : lines.beats).push_back(all[i]);
        }
    }
    const char* what = barsKnown ? "bar" : "beat";
    // An hour at 120 BPM in bars of four reads "beats (7200; a line every 5 bars)".
    lines.legend = every == 1 ? count + "; bar lines only)"
                              : count + strprintf("; a line every %zu %ss)", every, what);
    return lines;
}

void drawBeats(SvgDocument& svg, const Panel& panel, const PlotPicture& picture,
               const TimeAxis& time) {
    const BeatLines lines = beatLines(picture, time);
    // Two lines that round into one column still come out as one.
    auto path = [&](const std::vector<double>& times, double inset) {
        std::string data;
        std::optional<int> last;
        for (const double t : times) {
            const auto column = time.column(t);
            // `last` starts empty, so the first time inside the stretch is accepted. Comparing
            // with the previous column alone is enough while the times rise.
            if (column && column != last) {
                appendVertical(data, time.x(t), panel.top + inset, panel.bottom() - inset);
                last = column;
            }
        }
        return data;
    };
    const std::string beats = path(lines.beats, 8);
    const std::string bars = path(lines.bars, 2);
    if (beats.empty() && bars.empty()) {
        drawNote(svg, panel, "no beats found");
        return;
    }
    svg.path(beats, std::string("id=\"beat-marks\" fill=\"none\" stroke=\"") + kBeatColour +
                        "\" stroke-width=\"1.5\"");
    svg.path(bars, std::string("id=\"bar-marks\" fill=\"none\" stroke=\"") + kBarColour +
                       "\" stroke-width=\"2.5\"");
}

void drawTempo(SvgDocument& svg, const Panel& panel, const PlotPicture& picture,
               const TimeAxis& time) {
    std::vector<ColumnRange> columns(kColumns);
    ColumnRange all;
    for (const TempoReport& report : picture.tempo) {
        if (const auto column = time.column(report.time)) {
            columns[static_cast<std::size_t>(*column)].add(report.bpm);
            all.add(report.bpm);
        }
    }
    // A tempo of zero means none was found. A usable one joins the range, so its dashed line lies
    // within the axis even when no report is near it.
    const bool beatTempo = picture.beatBPM > 0 && std::isfinite(picture.beatBPM);
    if (beatTempo) {
        all.add(picture.beatBPM);
    }
    if (all.empty()) {
        drawValueAxis(svg, panel, {0, 200, 50});
        drawNote(svg, panel,
                 "no tempo reports: the recording is too short, silent or without a beat");
        return;
    }
    double low = all.low;
    double high = all.high;
    // A steady tempo would otherwise fill the panel with tiny changes, or leave no range at all.
    // Reports from 119 to 121 are widened to 115 to 125.
    if (high - low < 10) {
        const double middle = (low + high) / 2;
        low = middle - 5;
        high = middle + 5;
    }
    const double step = niceStep((high - low) / 4);
    // Both ends move outwards to whole steps, so the panel's edges carry ticks. 115 to 125 has
    // step 5 and stays as it is.
    const ValueAxis axis{std::floor(low / step) * step, std::ceil(high / step) * step, step};
    drawValueAxis(svg, panel, axis);
    if (beatTempo) {
        const double y = axis.y(panel, picture.beatBPM);
        svg.line(kLeft, y, kLeft + kColumns, y,
                 std::string("stroke=\"") + kBeatColour +
                     "\" stroke-width=\"1\" stroke-dasharray=\"6 4\"");
    }
    std::string marks;
    for (int c = 0; c < kColumns; ++c) {
        const ColumnRange& column = columns[static_cast<std::size_t>(c)];
        if (!column.empty()) {
            // Reports that share a column become one stroke from the highest to the lowest; a
            // single report has no length and shows as a dot through the round caps.
            appendVertical(marks, TimeAxis::columnCentre(c), axis.y(panel, column.high),
                           axis.y(panel, column.low));
        }
    }
    svg.path(marks, std::string("id=\"tempo-reports\" fill=\"none\" stroke=\"") + kTempoColour +
                        "\" stroke-width=\"5\" stroke-linecap=\"round\"");
}

// Both fields go into the document unescaped, so they must be valid XML as they stand.
struct LegendEntry {
    std::string swatch;  // markup drawn with its left end at (0, 0)
    std::string text;
};

// Entries side by side, on a second row once the first is full.
void drawLegend(SvgDocument& svg, double y, const std::vector<LegendEntry>& entries) {
    double x = kLeft;
    for (const LegendEntry& entry : entries) {
        // No text metrics here: an average glyph of the 12-pixel font is about 7 wide.
        const double width = 24 + 7.0 * static_cast<double>(entry.text.size());
        // The first test keeps an entry wider than a whole row where it is, instead of leaving an
        // empty row above it.
        if (x > kLeft && x + width > kLeft + kColumns) {
            x = kLeft;
            // With the first row at 54 the second lies at 74, above the first panel at 96. A third
            // row would run into that panel, so further or longer entries need a larger
            // kFirstPanelTop.
            y += 20;
        }
        svg.raw("<g transform=\"translate(" + number(x) + ' ' + number(y) + ")\">" + entry.swatch +
                "</g>\n");
        svg.text(x + 24, y + 4, entry.text);
        x += width + 22;
    }
}

std::string strokeSwatch(const char* colour, const std::string& extra = "") {
    return std::string("<line x1=\"0\" y1=\"0\" x2=\"18\" y2=\"0\" stroke=\"") + colour +
           "\" stroke-width=\"2\"" + (extra.empty() ? "" : " " + extra) + "/>";
}

std::vector<LegendEntry> legendEntries(const PlotPicture& picture, const TimeAxis& time) {
    // Needed for its legend text alone, which says how far the beat lines were thinned.
    const BeatLines lines = beatLines(picture, time);
    std::vector<LegendEntry> entries{
        {std::string("<rect x=\"0\" y=\"-5\" width=\"18\" height=\"10\" fill=\"") + kWaveColour +
             "\"/>",
         "waveform (least and greatest sample per pixel)"},
        {strokeSwatch(kEnvelopeColour), "onset envelope"},
        {strokeSwatch(kThresholdColour, "stroke-dasharray=\"4 3\""), "adaptive threshold"},
        {std::string("<circle cx=\"9\" cy=\"0\" r=\"3\" fill=\"") + kPeakColour + "\"/>",
         strprintf("onset peaks (%zu)", picture.peaks.size())},
        {std::string("<line x1=\"9\" y1=\"-6\" x2=\"9\" y2=\"6\" stroke=\"") + kBeatColour +
             "\" stroke-width=\"2\"/>",
         lines.legend},
        {std::string("<circle cx=\"9\" cy=\"0\" r=\"2.5\" fill=\"") + kTempoColour + "\"/>",
         strprintf("tempo reports (%zu)", picture.tempo.size())}};
    // The same condition as barsKnown in beatLines, so the entry appears when bar lines can be
    // told apart.
    if (!picture.downbeats.empty() && picture.beatsPerBar > 0) {
        // Position 5 is right after the beats entry and before the tempo reports; it must follow
        // when entries ahead of it are added or removed.
        entries.insert(entries.begin() + 5,
                       {std::string("<line x1=\"9\" y1=\"-7\" x2=\"9\" y2=\"7\" stroke=\"") +
                            kBarColour + "\" stroke-width=\"3\"/>",
                        strprintf("bar starts (%zu, %d beats a bar)", picture.downbeats.size(),
                                  picture.beatsPerBar)});
    }
    // The same test as in drawTempo, so the entry and the dashed line appear together.
    if (picture.beatBPM > 0 && std::isfinite(picture.beatBPM)) {
        entries.push_back({strokeSwatch(kBeatColour, "stroke-dasharray=\"6 4\""),
                           strprintf("beat tempo %.2f BPM", static_cast<double>(picture.beatBPM))});
    }
    return entries;
}

}  // namespace

std::string xmlText(std::string_view bytes) {
    // Run first, so that the loop below works on valid UTF-8 and the result can stand in a
    // document declared as such.
    const std::string text = printable(bytes);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::string_view rest = std::string_view(text).substr(i);
        if (byte < 0x20 || rest.starts_with("\xEF\xBF\xBE") || rest.starts_with("\xEF\xBF\xBF")) {
            // Not characters XML allows, not even as references.
            const std::size_t length = byte < 0x20 ? 1 : 3;
            // The escapes look like those of printable(): a tab becomes \x09 and U+FFFE, three
            // bytes long, becomes \xEF\xBF\xBE.
            for (std::size_t k = 0; k < length; ++k) {
                out += strprintf("\\x%02X", static_cast<unsigned char>(text[i + k]));
            }
            // The loop's own increment supplies the last step.
            i += length - 1;
            continue;
        }
        // Going byte by byte is enough: these five characters are ASCII, and the bytes of a longer
        // UTF-8 sequence are all 0x80 or above, so they pass unchanged through the default case.
        switch (byte) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += static_cast<char>(byte);
        }
    }
    return out;
}

std::string plotSvg(const PlotPicture& picture) {
    // Taken from the samples the waveform holds, so a stretch asked for beyond the recording's end
    // is drawn only as far as samples exist. Without a sample rate the length is 0, and TimeAxis
    // falls back to one second.
    const double duration = picture.sampleRate > 0
                                ? static_cast<double>(picture.waveform.sampleCount()) /
                                      static_cast<double>(picture.sampleRate)
                                : 0.0;
    const TimeAxis time(picture.from, duration);
    using Drawing = void (*)(SvgDocument&, const Panel&, const PlotPicture&, const TimeAxis&);
    // Entry i draws panel i of the list below, so the two must keep the same order and length.
    const std::array<Drawing, 4> drawings{drawWaveform, drawOnsets, drawBeats, drawTempo};
    std::vector<Panel> panels{{"waveform", "Amplitude", 170},
                              {"onsets", "Onset strength", 170},
                              {"beats", "Beats", 60},
                              {"tempo", "Tempo (BPM)", 170}};
    double top = kFirstPanelTop;
    for (Panel& panel : panels) {
        // The tops come out at 96, 296, 496 and 586. The last panel ends at 756, and with the
        // space below it the page is 812 pixels high.
        panel.top = top;
        top += panel.height + kPanelGap;
    }
    const int height = static_cast<int>(std::ceil(panels.back().bottom() + kBelowPanels));

    SvgDocument svg(kWidth, height);
    const std::string name = xmlText(picture.fileName);
    const double whole =
        picture.recordingSeconds > 0 ? picture.recordingSeconds : picture.from + duration;
    // The tolerance keeps the rounding of a sample count into seconds from making a whole
    // recording look like a part. Ten seconds from 10 in a recording of 65 read "0:10 to 0:20 of
    // 1:05".
    const bool stretch = picture.from > 0 || picture.from + duration < whole - 1e-6;
    const std::string title =
        name + " \u2014 " +
        (stretch ? clockLabel(picture.from) + " to " + clockLabel(picture.from + duration) +
                       " of " + clockLabel(whole)
                 : clockLabel(duration));
    // Written twice: here as the document's own title, which viewers can show, and below as
    // visible text on the page.
    svg.raw("<title>" + title + "</title>\n");
    svg.text(kLeft, 30, title, "font-size=\"18\" font-weight=\"bold\"");
    drawLegend(svg, 54, legendEntries(picture, time));
    // Before the panels, so that the grid lines lie under the data.
    drawTimeGrid(svg, time, panels);
    for (std::size_t i = 0; i < panels.size(); ++i) {
        const Panel& panel = panels[i];
        // Each panel's content and frame share one group, so that a reader of the document can
        // find them by the panel's id.
        svg.raw(std::string("<g id=\"") + panel.id + "\">\n");
        drawings[i](svg, panel, picture, time);
        drawPanelFrame(svg, panel);
        svg.raw("</g>\n");
    }
    return svg.finish();
}

}  // namespace kadro::cli
