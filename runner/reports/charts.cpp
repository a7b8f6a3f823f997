// The report page's charts as inline SVG: the error rate per block over the run's cycles and
// time, and a step's latency histogram.
#include "runner/reports/charts.h"

#include "runner/reports/figures.h"
#include "runner/reports/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace runner {

namespace {

// Chart geometry: a plot area inside margins for the axis texts.
constexpr int kChartWidth = 720;
constexpr int kChartHeight = 220;
constexpr int kLeft = 56, kRight = 16, kTop = 16, kBottom = 40;

// Seconds as H:MM:SS.
std::string Clock(double seconds) {
    const long long s = static_cast<long long>(seconds);
    char text[48];
    snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    return text;
}

// Microseconds as milliseconds with as many decimals as a short label needs.
std::string Ms(uint64_t micros) {
    const double ms = double(micros) / 1000;
    return Fixed(ms, ms < 1 ? 3 : ms < 100 ? 1 : 0) + " ms";
}

std::string SvgText(double x, double y, const std::string &text, const char *anchor = "middle") {
    return "<text x=\"" + Fixed(x, 1) + "\" y=\"" + Fixed(y, 1) + "\" text-anchor=\"" + anchor +
           "\">" + XmlEscape(text) + "</text>";
}

// A tick of the error-rate chart's axes: a block's last cycle and the run's time when it ended.
struct AxisTick {
    uint64_t cycles = 0;
    double seconds = 0;
};

// The ticks: the start, then of the block ends the one nearest each quarter of the run's cycles
// (the last block's end for the last quarter), each kept only when it stands far enough from the
// tick before and from the last for their labels not to overlap.
std::vector<AxisTick> AxisTicks(const RunStats &stats) {
    constexpr double kMinApart = 72; // px between two ticks' labels
    const double w = kChartWidth - kLeft - kRight;
    std::vector<AxisTick> ends{{0, 0.0}};
    for (size_t b = 0; b < stats.blockFailures.size(); ++b) {
        const Block block = BlockAt(stats, b);
        ends.push_back({block.first + block.cycles,
                        b < stats.blockEndSeconds.size() ? stats.blockEndSeconds[b] : 0.0});
    }
    const double span = double(std::max<uint64_t>(stats.cycles, 1));
    auto xOf = [&](uint64_t cycles) { return w * std::min(double(cycles), span) / span; };
    std::vector<AxisTick> ticks{ends.front()};
    size_t at = 0;
    for (int q = 1; q <= 3; ++q) {
        const double target = span * q / 4.0;
        while (at + 1 < ends.size() && std::abs(double(ends[at + 1].cycles) - target) <=
                                           std::abs(double(ends[at].cycles) - target))
            ++at;
        const double x = xOf(ends[at].cycles);
        if (at + 1 < ends.size() && x - xOf(ticks.back().cycles) >= kMinApart &&
            xOf(ends.back().cycles) - x >= kMinApart)
            ticks.push_back(ends[at]);
    }
    if (ends.size() > 1)
        ticks.push_back(ends.back());
    return ticks;
}

// The error rate of each block at the block's middle over the cycles of the run (cycle c spans
// c-1 to c), with each outage shaded over its cycle.
} // namespace

std::string ErrorRateChart(const RunStats &stats) {
    const size_t n = stats.blockFailures.size();
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(kChartWidth) + "\" height=\"" + std::to_string(kChartHeight) +
                      "\" role=\"img\" aria-label=\"Error rate per block of cycles\">";
    const double w = kChartWidth - kLeft - kRight;
    const double h = kChartHeight - kTop - kBottom;
    const double span = double(std::max<uint64_t>(stats.cycles, 1));
    auto xOf = [&](double cycles) { return kLeft + w * std::min(cycles, span) / span; };
    std::vector<double> rates, middles;
    double top = 0;
    for (size_t b = 0; b < n; ++b) {
        const Block block = BlockAt(stats, b);
        rates.push_back(block.errorRate);
        middles.push_back(double(block.first) + double(block.cycles) / 2);
        top = std::max(top, rates.back());
    }
    // A round top for the axis: 1, 2, 5, 10, 20, 50 or 100 %.
    double axisTop = 1;
    for (double t : {1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0})
        if (top <= t) {
            axisTop = t;
            break;
        }
    svg += "<rect x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(kTop) + "\" width=\"" +
           Fixed(w, 0) + "\" height=\"" + Fixed(h, 0) + "\" class=\"plot\"/>";
    for (int i = 0; i <= 4; ++i) {
        const double y = kTop + h - h * i / 4.0;
        svg += "<line x1=\"" + std::to_string(kLeft) + "\" x2=\"" + Fixed(kLeft + w, 1) +
               "\" y1=\"" + Fixed(y, 1) + "\" y2=\"" + Fixed(y, 1) + "\" class=\"grid\"/>";
        svg += SvgText(kLeft - 6, y + 4, Fixed(axisTop * i / 4.0, 1) + " %", "end");
    }
    for (const Disconnection &d : stats.disconnectionList) {
        const double x = xOf(std::max(double(d.cycle) - 1, 0.0));
        svg += "<rect x=\"" + Fixed(x, 1) + "\" y=\"" + std::to_string(kTop) + "\" width=\"" +
               Fixed(std::max(xOf(double(d.cycle)) - x, 3.0), 1) + "\" height=\"" + Fixed(h, 0) +
               "\" class=\"outage\"><title>outage: " + XmlEscape(DisconnectionText(d)) +
               "</title></rect>";
    }
    if (n > 0) {
        std::string points;
        for (size_t b = 0; b < n; ++b) {
            const double x = xOf(middles[b]);
            const double y = kTop + h - h * rates[b] / axisTop;
            points += Fixed(x, 1) + "," + Fixed(y, 1) + " ";
        }
        svg += "<polyline points=\"" + points + "\" class=\"rate\"/>";
        if (n <= 200)
            for (size_t b = 0; b < n; ++b) {
                const double x = xOf(middles[b]);
                const double y = kTop + h - h * rates[b] / axisTop;
                svg += "<circle cx=\"" + Fixed(x, 1) + "\" cy=\"" + Fixed(y, 1) +
                       "\" r=\"2.5\" class=\"dot\"><title>cycles " +
                       std::to_string(b * stats.blockCycles + 1) + "..: " + Fixed(rates[b], 2) +
                       " %</title></circle>";
            }
    }
    // Two axes under the plot, ticked at block ends, where the run's time is known: the cycle,
    // and under it the time into the run when it ended (not shown again when the same).
    const std::vector<AxisTick> ticks = AxisTicks(stats);
    std::string lastTime;
    for (size_t i = 0; i < ticks.size(); ++i) {
        const double x = xOf(double(ticks[i].cycles));
        const char *anchor = i == 0 ? "start" : i + 1 == ticks.size() ? "end" : "middle";
        svg += "<line x1=\"" + Fixed(x, 1) + "\" x2=\"" + Fixed(x, 1) + "\" y1=\"" +
               Fixed(kTop + h, 1) + "\" y2=\"" + Fixed(kTop + h + 4, 1) + "\" class=\"grid\"/>";
        svg += SvgText(x, kTop + h + 15, "cycle " + std::to_string(ticks[i].cycles), anchor);
        const std::string time = Clock(ticks[i].seconds);
        if (n > 0 && time != lastTime)
            svg += SvgText(x, kTop + h + 29, time, anchor);
        lastTime = time;
    }
    svg += SvgText(kLeft + w, kTop - 4,
                   "cycles, and below them the time into the run (H:MM:SS); blocks of " +
                       std::to_string(stats.blockCycles) + " cycles",
                   "end");
    svg += "</svg>";
    return svg;
}

std::string LatencyChart(const StepStats &s) {
    // The buckets from the first to the last one used.
    size_t first = Histogram::kBuckets, last = 0;
    uint64_t peak = 0;
    for (size_t b = 0; b < Histogram::kBuckets; ++b)
        if (s.latency.bucketCount(b)) {
            first = std::min(first, b);
            last = b;
            peak = std::max(peak, s.latency.bucketCount(b));
        }
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(kChartWidth) + "\" height=\"" + std::to_string(kChartHeight) +
                      "\" role=\"img\" aria-label=\"Latency histogram of " + XmlEscape(s.name) +
                      "\">";
    const double w = kChartWidth - kLeft - kRight;
    const double h = kChartHeight - kTop - kBottom;
    svg += "<rect x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(kTop) + "\" width=\"" +
           Fixed(w, 0) + "\" height=\"" + Fixed(h, 0) + "\" class=\"plot\"/>";
    if (peak == 0) {
        svg += SvgText(kLeft + w / 2, kTop + h / 2, "no exchanges") + "</svg>";
        return svg;
    }
    const size_t count = last - first + 1;
    const double barWidth = w / double(count);
    for (size_t b = first; b <= last; ++b) {
        const uint64_t c = s.latency.bucketCount(b);
        if (!c)
            continue;
        const double bh = h * double(c) / double(peak);
        const double x = kLeft + barWidth * double(b - first);
        svg += "<rect x=\"" + Fixed(x, 2) + "\" y=\"" + Fixed(kTop + h - bh, 2) + "\" width=\"" +
               Fixed(std::max(barWidth - 1, 1.0), 2) + "\" height=\"" + Fixed(bh, 2) +
               "\" class=\"bar\"><title>" + Ms(Histogram::BucketLow(b)) + " to " +
               Ms(Histogram::BucketHigh(b)) + ": " + std::to_string(c) + "</title></rect>";
    }
    svg += SvgText(kLeft - 6, kTop + 10, std::to_string(peak), "end");
    svg += SvgText(kLeft - 6, kTop + h, "0", "end");
    svg += SvgText(kLeft, kChartHeight - 8, Ms(Histogram::BucketLow(first)), "start");
    svg += SvgText(kLeft + w / 2, kChartHeight - 8, "latency (log scale)");
    svg += SvgText(kLeft + w, kChartHeight - 8, Ms(Histogram::BucketHigh(last)), "end");
    svg += "</svg>";
    return svg;
}

} // namespace runner
