// The HTML report: one self-contained page (no scripts, no network) with the verdict, the reader,
// the summary, the error rate per block over the run's cycles and time with each outage shaded,
// the disconnections, the steps with their faults (root and knock-on), a legend of every code and
// a latency histogram per step in milliseconds, the charts as inline SVG.
#include "protocol/codetext.h"
#include "runner/reports/page.h"
#include "runner/reports/reports.h"
#include "runner/reports/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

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

// The error rate of each block at the block's middle over the cycles of the run (cycle c spans
// c-1 to c), with each outage shaded over its cycle.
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
    // Two axes under the plot: the cycles, and under them the run's time at the same places
    // (the elapsed time when the block holding that cycle ended).
    for (int i = 0; i <= 4; ++i) {
        const double cycles = span * i / 4.0;
        const double x = xOf(cycles);
        const char *anchor = i == 0 ? "start" : i == 4 ? "end" : "middle";
        svg += "<line x1=\"" + Fixed(x, 1) + "\" x2=\"" + Fixed(x, 1) + "\" y1=\"" +
               Fixed(kTop + h, 1) + "\" y2=\"" + Fixed(kTop + h + 4, 1) + "\" class=\"grid\"/>";
        svg += SvgText(x, kTop + h + 15, "cycle " + std::to_string(uint64_t(cycles)), anchor);
        if (n > 0 && stats.cycles > 0) {
            const size_t b =
                std::min(size_t(std::max(cycles - 1, 0.0) / double(stats.blockCycles)), n - 1);
            const double t = i == 0                             ? 0.0
                             : b < stats.blockEndSeconds.size() ? stats.blockEndSeconds[b]
                                                                : 0.0;
            svg += SvgText(x, kTop + h + 29, Clock(t), anchor);
        }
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

// The Failures cell: one line per code, "link -4 &times;3" or "refused 71 &times;5 (5 knock-on)".
std::string FailuresCell(const StepStats &s) {
    std::string cell;
    auto line = [&](const std::string &text) {
        if (!cell.empty())
            cell += "<br>";
        cell += XmlEscape(text);
    };
    for (size_t code = 1; code < s.failures.size(); ++code)
        if (s.failures[code])
            line("link -" + std::to_string(code) + " x" + std::to_string(s.failures[code]));
    for (const auto &[code, n] : s.negativeCodes) {
        const auto knockOn = s.knockOnCodes.find(code);
        line("refused " + code + " x" + std::to_string(n) +
             (knockOn == s.knockOnCodes.end()
                  ? std::string()
                  : " (" + std::to_string(knockOn->second) + " knock-on)"));
    }
    return cell;
}

// Every code the reports show, with its meaning: the link's codes, the reader's refusal codes,
// and any code this run saw that neither table holds. Those the run saw are marked.
std::string Legend(const RunStats &stats) {
    std::array<bool, 8> linkSeen{};
    std::map<std::string, bool> refusalsSeen;
    for (const StepStats &s : stats.steps) {
        for (size_t code = 1; code < s.failures.size(); ++code)
            linkSeen[code] = linkSeen[code] || s.failures[code] > 0;
        for (const auto &entry : s.negativeCodes)
            refusalsSeen[entry.first] = true;
    }
    auto row = [](std::string_view code, std::string_view text, bool seen) {
        return "<tr" + std::string(seen ? " class=\"seen\"" : "") + "><td>" + XmlEscape(code) +
               "</td><td class=\"wide\">" + XmlEscape(text) + "</td><td>" + (seen ? "seen" : "") +
               "</td></tr>\n";
    };
    std::string h = "<h2 id=\"legend\">Legend of the codes</h2>\n<table class=\"legend\">\n"
                    "<tr><th>Link code</th><th>Meaning</th><th>This run</th></tr>\n";
    for (const codetext::CodeText &c : codetext::LinkCodes())
        h += row(c.code, c.text, linkSeen[size_t(-std::stoi(std::string(c.code)))]);
    h += "</table>\n<table class=\"legend\">\n"
         "<tr><th>Refusal code</th><th>Meaning</th><th>This run</th></tr>\n";
    for (const codetext::CodeText &c : codetext::RefusalCodes())
        h += row(c.code, c.text, refusalsSeen.erase(std::string(c.code)) > 0);
    for (const auto &entry : refusalsSeen)
        h += row(entry.first,
                 entry.first == "other"   ? "more codes than the report keeps apart"
                 : entry.first == "short" ? "a refusal too short to hold a code"
                                          : "not a code this program knows",
                 true);
    h += "</table>\n";
    return h;
}

std::string Row(std::initializer_list<std::string> cells, const char *tag = "td") {
    std::string r = "<tr>";
    for (const std::string &c : cells)
        r += std::string("<") + tag + ">" + XmlEscape(c) + "</" + tag + ">";
    return r + "</tr>\n";
}

} // namespace

std::string HtmlReport(const RunStats &stats, const RunContext &context, const Verdict &verdict) {
    const Versions &versions = context.versions;
    std::string h = PageHead(
        "quilmark-autotest: " + context.reader.id + ", " + stats.test + " on " + stats.port,
        "body{max-width:900px}h2{font-size:16px;margin-top:28px}\n"
        "td,th{border:1px solid #ccc;padding:3px 8px;text-align:right}\n"
        "td:first-child,th:first-child{text-align:left}\n"
        ".big{font-size:28px;font-weight:bold}.bad{color:#b00}.good{color:#070}\n"
        "svg text{font:11px sans-serif;fill:#444}\n"
        "svg .plot{fill:#fafafa;stroke:#999}svg .grid{stroke:#ddd}\n"
        "svg .rate{fill:none;stroke:#c33;stroke-width:2}svg .dot{fill:#c33}\n"
        "svg .bar{fill:#36c}svg .outage{fill:#e8a317;fill-opacity:.4}\n"
        "td.failures{white-space:nowrap;text-align:left;font-family:monospace}\n"
        "td.wide{text-align:left;word-break:break-all}\n"
        "tr.seen td{font-weight:bold}\n");
    h += "<h1>Auto test &ldquo;" + XmlEscape(stats.test) + "&rdquo; on " + XmlEscape(stats.port) +
         " at " + std::to_string(stats.baud) + " baud</h1>\n";
    h += "<p class=\"verdict " + std::string(verdict.pass ? "pass" : "fail") + "\">" +
         (verdict.pass ? "PASS" : "FAIL") + " &mdash; " + XmlEscape(verdict.reason) + "</p>\n";
    const bool clean = stats.failedCycles == 0;
    h += "<p><span class=\"big " + std::string(clean ? "good" : "bad") + "\">" +
         Fixed(stats.errorRate(), 2) + " % errors</span> &mdash; " +
         std::to_string(stats.failedCycles) + " of " + std::to_string(stats.cycles) +
         " cycles failed</p>\n";
    h += "<table>\n";
    h += Row({"Start", stats.startTime});
    h += Row({"End", stats.endTime});
    h += Row({"Elapsed", Fixed(stats.elapsedSeconds, 1) + " s"});
    h += Row({"Ended by", StopReasonName(stats.stopReason)});
    h += Row({"Exchanges", std::to_string(stats.exchanges)});
    h += Row({"Exchanges per second", Fixed(stats.exchangesPerSecond(stats.elapsedSeconds), 1)});
    h += Row({"Errors counted by the test", std::to_string(stats.testErrors)});
    h += Row({"Outages / halts / card never in place", std::to_string(stats.outages) + " / " +
                                                           std::to_string(stats.halts) + " / " +
                                                           std::to_string(stats.noCard)});
    h += Row({"Disconnections / downtime", std::to_string(stats.disconnections) + " / " +
                                               Fixed(stats.downtimeSeconds, 1) + " s"});
    h += Row({"Cycle duration p50 / p99 / max",
              Fixed(double(stats.cycleDuration.percentile(0.5)) / 1000, 1) + " / " +
                  Fixed(double(stats.cycleDuration.percentile(0.99)) / 1000, 1) + " / " +
                  Fixed(double(stats.cycleDuration.max()) / 1000, 1) + " ms"});
    h += Row({"Faults: root / knock-on",
              std::to_string(stats.rootFaults) + " / " + std::to_string(stats.knockOn)});
    h += Row({"Error-rate limit",
              context.maxErrorRate ? Fixed(*context.maxErrorRate, 2) + " %" : "none"});
    h += "</table>\n";

    h += "<h2>Reader</h2>\n<table>\n";
    const ReaderInfo &r = context.reader;
    auto wide = [](const char *name, const std::string &value) {
        return "<tr><td>" + std::string(name) + "</td><td class=\"wide\">" + XmlEscape(value) +
               "</td></tr>\n";
    };
    h += wide("Id", r.id);
    h += wide("Port", r.port);
    h += wide("Device", r.device.empty() ? "-" : r.device);
    h += wide("By-id name", r.byIdPath.empty() ? "-" : r.byIdPath);
    h += wide("USB serial number", r.usbSerial.empty() ? "-" : r.usbSerial);
    h += wide("Reply to the init command", r.initReply);
    h += wide("Host", context.host);
    h += wide("Operator", context.operatorName.empty() ? "-" : context.operatorName);
    h += wide("Command line", context.commandLine);
    for (const auto &[name, file] : {std::pair{"Rack file", &context.rackFile},
                                     std::pair{"Sequence file", &context.sequenceFile}})
        if (*file)
            h += wide(name, (*file)->path + " (SHA-256 " +
                                ((*file)->sha256.empty() ? "unknown" : (*file)->sha256) + ")");
    if (!context.values.empty()) {
        std::string values;
        for (const auto &[name, value] : context.values)
            values += (values.empty() ? "" : ", ") + name + " = " + value;
        h += wide("Values", values);
    }
    h += wide("Versions", "runner " + versions.runner + ", " + versions.compiler);
    h += "</table>\n";

    h += "<h2>Error rate over time</h2>\n" + ErrorRateChart(stats) + "\n";
    if (!stats.disconnectionList.empty()) {
        h += "<p>Shaded: the cycles that ended as an outage.</p>\n";
        h += "<h2>Disconnections</h2>\n<table>\n" +
             Row({"Lost at", "Cycle", "Downtime s", "Reconnected"}, "th");
        for (const Disconnection &d : stats.disconnectionList)
            h += Row({d.start, std::to_string(d.cycle), Fixed(d.downtimeSeconds, 1),
                      d.reconnected ? "yes" : "no"});
        h += "</table>\n";
        if (stats.disconnections > stats.disconnectionList.size())
            h += "<p>The first " + std::to_string(stats.disconnectionList.size()) + " of " +
                 std::to_string(stats.disconnections) + " are listed.</p>\n";
    }

    h += "<h2>Steps</h2>\n<table>\n";
    h += Row({"Step", "Command", "Attempts", "Positive", "Refused", "Failed", "p50 ms", "p95 ms",
              "p99 ms", "max ms", "Failures"},
             "th");
    for (const StepStats &s : stats.steps) {
        auto ms = [](uint64_t us) { return Fixed(double(us) / 1000, 2); };
        std::string row = Row(
            {s.name, s.command, std::to_string(s.attempts), std::to_string(s.positive),
             std::to_string(s.negative), std::to_string(s.failed()), ms(s.latency.percentile(0.5)),
             ms(s.latency.percentile(0.95)), ms(s.latency.percentile(0.99)), ms(s.latency.max())});
        row.resize(row.size() - std::string("</tr>\n").size());
        h += row + "<td class=\"failures\">" + FailuresCell(s) + "</td></tr>\n";
    }
    h += "</table>\n";
    h += "<p>Refusals marked knock-on followed an earlier fault in the same cycle (a failed "
         "exchange or another refusal); the others are root faults. The codes are in the "
         "legend below.</p>\n";

    if (stats.magnetic()) {
        h += "<h2>Tracks</h2>\n<table>\n" + Row({"Track", "Good", "Errors", "Error rate"}, "th");
        for (size_t t = 0; t < stats.tracks.size(); ++t) {
            const TrackStats &ts = stats.tracks[t];
            h += Row({std::to_string(t + 1), std::to_string(ts.good), std::to_string(ts.errors),
                      Fixed(Rate(ts.errors, ts.good + ts.errors), 2) + " %"});
        }
        h += "</table>\n<p>Feed speeds seen (mm/s): ";
        bool firstSpeed = true;
        for (const auto &[speed, n] : stats.speeds) {
            h += (firstSpeed ? "" : ", ") + XmlEscape(speed) + " &times;" + std::to_string(n);
            firstSpeed = false;
        }
        h += "</p>\n";
    }

    h += Legend(stats);

    h += "<h2>Exchange latency by step</h2>\n";
    for (const StepStats &s : stats.steps) {
        if (!s.attempts)
            continue;
        h += "<h3>" + XmlEscape(s.name) + " (" + XmlEscape(s.command) + ")</h3>\n" +
             LatencyChart(s) + "\n";
    }
    h += "</body></html>\n";
    return h;
}

} // namespace runner
