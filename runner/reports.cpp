/*
 * Renders the statistics of a run as JSON, JUnit XML and an HTML page, saves such texts by way of
 * a temporary file, and writes a CSV row by row. The three report functions only read RunStats and
 * share the helpers at the top. Port, command and version texts pass ReportText on the way into
 * JSON; markup gets such text through XmlEscape, which starts with ReportText. WriteFileAtomically
 * renames the finished file to its final name, whereas CsvWriter keeps its file open and remembers
 * a failed write until close tells of it.
 */
#include "reports.h"

#include "logtext.h"
#include "outfile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace runner {

namespace {

constexpr double kQuantiles[] = {0.50, 0.95, 0.99};

// scale turns the recorded unit into that of the JSON field: 0.001 makes 12500 us into 12.5 ms.
// Bucket bounds are written unscaled, so ask for buckets only with a scale of 1.
nlohmann::json HistogramJson(const Histogram &h, double scale, bool buckets) {
    nlohmann::json j = {
        {"count", h.count()},
        {"min", double(h.min()) * scale},
        {"mean", h.mean() * scale},
        {"p50", double(h.percentile(kQuantiles[0])) * scale},
        {"p95", double(h.percentile(kQuantiles[1])) * scale},
        {"p99", double(h.percentile(kQuantiles[2])) * scale},
        {"max", double(h.max()) * scale},
    };
    if (buckets) {
        nlohmann::json list = nlohmann::json::array();
        // Only buckets with samples are listed, each as an array of low bound, high bound and
        // count.
        for (size_t b = 0; b < Histogram::kBuckets; ++b)
            if (h.bucketCount(b))
                list.push_back(
                    {Histogram::BucketLow(b), Histogram::BucketHigh(b), h.bucketCount(b)});
        j["buckets"] = std::move(list);
    }
    return j;
}

double Rate(uint64_t part, uint64_t whole) {
    // A whole of 0 gives 0 % rather than a division by zero, so a track without any reading shows
    // no errors.
    return whole ? 100.0 * double(part) / double(whole) : 0.0;
}

// Block b of the error-rate blocks: its first cycle (from 0), how many cycles of the run it
// holds (the last may hold fewer), and the rate of failed cycles among them in percent.
struct Block {
    uint64_t first;
    uint64_t cycles;
    double errorRate;
};

Block BlockAt(const RunStats &stats, size_t b) {
    // b must be below blockFailures.size(). The last block ends with the run, and its rate is
    // taken over the cycles it really holds: with blocks of 1000 and 2500 cycles, block 2 has
    // first 2000 and cycles 500, and 5 failures there are 1 %.
    const uint64_t first = b * stats.blockCycles;
    const uint64_t cycles = std::min<uint64_t>(stats.blockCycles, stats.cycles - first);
    return {first, cycles, Rate(stats.blockFailures[b], cycles)};
}

// The length of the valid UTF-8 sequence at the start of text (no overlong forms, no surrogates,
// nothing past U+10FFFF), or 0 when its first byte starts none.
size_t Utf8Length(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    // A tighter range for the second byte alone rules out overlong forms, surrogates and values
    // past U+10FFFF, because lead and second byte together fix the upper bits. C0, C1, F5 to FF
    // and stray continuation bytes start no sequence and fall to the last branch.
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

// Text for XML 1.0 and HTML, in element content and in quoted attributes alike: ReportText with
// the five special characters as entities, control characters (which XML 1.0 does not allow,
// not even as references) as Control Pictures, and the non-characters U+FFFE and U+FFFF as
// U+FFFD.
std::string XmlEscape(std::string_view raw) {
    // This has to come first: the default branch below copies byte by byte and would pass broken
    // sequences on.
    const std::string text = ReportText(raw);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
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
            if (c < 0x20 || c == 0x7F) {
                // Tab and line feed come here too, so line breaks meant as such are added outside
                // XmlEscape, as JunitReport does after each disconnection.
                logtext::AppendShownText(out, std::string_view(&ch, 1));
            } else if (c == 0xEF && i + 2 < text.size() && text[i + 1] == '\xBF' &&
                       (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
                out += "\xEF\xBF\xBD";
                // Two bytes are skipped here and the third by the loop's own ++i. Other characters
                // that start with EF, such as EF BB BF, are copied unchanged.
                i += 2;
            } else {
                out += ch;
            }
        }
    }
    return out;
}

std::string Fixed(double value, int decimals) {
    char text[64];
    // Rounds to the given decimals, so 12.346 with 2 gives 12.35, and never writes past the
    // buffer. The decimal point is that of the C locale in force; the SVG coordinates need it to
    // be a dot.
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// "-2 x3, -4 x1, refused 99 x2".
std::string FailureSummary(const StepStats &s) {
    std::string text;
    auto add = [&](const std::string &part) {
        if (!text.empty())
            text += ", ";
        text += part;
    };
    // The index is the link code without its minus sign, and index 0 is skipped: failures[2] = 3
    // gives link -2 x3. The cast comes before the minus because negating a size_t would wrap
    // round.
    for (size_t code = 1; code < s.failures.size(); ++code)
        if (s.failures[code])
            add("link " + std::to_string(-int(code)) + " x" + std::to_string(s.failures[code]));
    for (const auto &[code, n] : s.negativeCodes)
        add("refused " + code + " x" + std::to_string(n));
    return text;
}

// "lost in cycle 9 at 2026-...: 1.1 s down, reconnected".
std::string DisconnectionText(const Disconnection &d) {
    return "lost in cycle " + std::to_string(d.cycle) + " at " + d.start + ": " +
           Fixed(d.downtimeSeconds, 1) + " s down, " +
           (d.reconnected ? "reconnected" : "not reconnected");
}

} // namespace

std::string ReportText(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size());
    // n is a whole sequence, copied as it is, or 0, and then one byte becomes four characters: A7
    // alone gives \xA7. Either way i grows, so the loop ends.
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = Utf8Length(bytes.substr(i));
        if (n > 0) {
            text.append(bytes, i, n);
            i += n;
            continue;
        }
        const auto c = static_cast<unsigned char>(bytes[i++]);
        text += "\\x";
        text += kHex[c >> 4];
        text += kHex[c & 15];
    }
    return text;
}

std::string PrintableText(std::string_view bytes) {
    return logtext::ShownText(ReportText(bytes));
}

std::string JsonReport(const RunStats &stats, const Versions &versions) {
    nlohmann::json steps = nlohmann::json::array();
    for (size_t i = 0; i < stats.steps.size(); ++i) {
        const StepStats &s = stats.steps[i];
        // Starting as an empty object keeps a step without entries at {}; a default json value
        // would be written as null.
        nlohmann::json failures = nlohmann::json::object();
        nlohmann::json negativeCodes = nlohmann::json::object();
        for (const auto &[code, n] : s.negativeCodes)
            negativeCodes[ReportText(code)] = n;
        // Link failures are written for each code from -1 down, zeros included, unlike the
        // refusals above, which are listed only for the codes in the map.
        for (size_t code = 1; code < s.failures.size(); ++code)
            failures[std::to_string(-int(code))] = s.failures[code];
        steps.push_back({
            {"step", i},
            {"name", s.name},
            {"command", ReportText(s.command)},
            {"attempts", s.attempts},
            {"positive", s.positive},
            {"negative", s.negative},
            {"failed", s.failed()},
            {"failures", failures},
            {"negative_codes", negativeCodes},
            {"latency_us", HistogramJson(s.latency, 1.0, true)},
        });
    }
    nlohmann::json blocks = nlohmann::json::array();
    for (size_t b = 0; b < stats.blockFailures.size(); ++b) {
        const Block block = BlockAt(stats, b);
        // Block counts from 0 and the report from 1, so with blocks of 100 the third one has
        // first_cycle 201.
        blocks.push_back({{"first_cycle", block.first + 1},
                          {"cycles", block.cycles},
                          {"failed", stats.blockFailures[b]},
                          {"error_rate", block.errorRate}});
    }
    nlohmann::json disconnections = nlohmann::json::array();
    for (const Disconnection &d : stats.disconnectionList)
        disconnections.push_back({{"start", d.start},
                                  {"cycle", d.cycle},
                                  {"downtime_s", d.downtimeSeconds},
                                  {"reconnected", d.reconnected}});
    nlohmann::json j = {
        {"format", "quilmark-autotest-report/1"},
        {"test", stats.test},
        {"port", ReportText(stats.port)},
        {"baud", stats.baud},
        {"versions",
         {{"runner", ReportText(versions.runner)},
          {"compiler", ReportText(versions.compiler)},
          {"reader_init_reply", ReportText(versions.readerInit)}}},
        {"start", stats.startTime},
        {"end", stats.endTime},
        {"elapsed_s", stats.elapsedSeconds},
        {"stop_reason", stats.stopReason},
        {"interrupted", stats.interrupted},
        {"signal", stats.signal},
        {"cycles", stats.cycles},
        {"failed_cycles", stats.failedCycles},
        {"error_rate", stats.errorRate()},
        {"test_errors", stats.testErrors},
        {"outages", stats.outages},
        {"halts", stats.halts},
        {"no_card", stats.noCard},
        {"disconnections", stats.disconnections},
        {"downtime_s", stats.downtimeSeconds},
        {"disconnection_list", disconnections},
        {"exchanges", stats.exchanges},
        {"exchanges_per_s", stats.exchangesPerSecond(stats.elapsedSeconds)},
        {"cycle_duration_ms", HistogramJson(stats.cycleDuration, 0.001, false)},
        {"steps", steps},
        {"error_rate_blocks", {{"block_cycles", stats.blockCycles}, {"blocks", blocks}}},
    };
    // Both keys are absent when the test is not magnetic, so a program must look for them before
    // it reads them.
    if (stats.magnetic()) {
        nlohmann::json tracks = nlohmann::json::array();
        for (size_t t = 0; t < stats.tracks.size(); ++t)
            tracks.push_back({{"track", t + 1},
                              {"good", stats.tracks[t].good},
                              {"errors", stats.tracks[t].errors},
                              {"error_rate", Rate(stats.tracks[t].errors,
                                                  stats.tracks[t].good + stats.tracks[t].errors)}});
        j["tracks"] = tracks;
        j["feed_speeds"] = stats.speeds;
    }
    // Every text above is valid UTF-8; should one ever not be, a replacement character is
    // written rather than an exception thrown at the end of a long run.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string JunitReport(const RunStats &stats) {
    // Each step is one test case, so this counts steps with at least one failed or refused
    // exchange, not the exchanges. It is needed up front because the totals stand in the opening
    // tags.
    uint64_t failures = 0;
    for (const StepStats &s : stats.steps)
        failures += (s.failed() + s.negative) > 0 ? 1 : 0;
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<testsuites name=\"quilmark-autotest\" tests=\"" + std::to_string(stats.steps.size()) +
         "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\" time=\"" +
         Fixed(stats.elapsedSeconds, 3) + "\">\n";
    // Nineteen characters hold an ISO date and time up to the seconds, so fractions and a zone are
    // left off; a shorter text is taken whole.
    x += "  <testsuite name=\"" + XmlEscape(stats.test) + "\" tests=\"" +
         std::to_string(stats.steps.size()) + "\" failures=\"" + std::to_string(failures) +
         "\" errors=\"0\" skipped=\"0\" time=\"" + Fixed(stats.elapsedSeconds, 3) +
         "\" timestamp=\"" + XmlEscape(stats.startTime.substr(0, 19)) + "\">\n";
    x += "    <properties>\n";
    // The value is escaped here, so pass it raw; name goes in as it stands and must be a plain
    // constant.
    auto property = [&](const char *name, const std::string &value) {
        x += "      <property name=\"" + std::string(name) + "\" value=\"" + XmlEscape(value) +
             "\"/>\n";
    };
    property("port", stats.port);
    property("baud", std::to_string(stats.baud));
    property("cycles", std::to_string(stats.cycles));
    property("failed_cycles", std::to_string(stats.failedCycles));
    property("error_rate", Fixed(stats.errorRate(), 3));
    property("disconnections", std::to_string(stats.disconnections));
    property("downtime_s", Fixed(stats.downtimeSeconds, 3));
    x += "    </properties>\n";
    for (const StepStats &s : stats.steps) {
        // Mean times count gives back the sum of the latencies, and 1e6 turns microseconds into
        // seconds: 200 samples with a mean of 15000 us make 3 s. This is time spent in exchanges,
        // not the step's share of the elapsed time.
        const double seconds = s.latency.mean() * double(s.latency.count()) / 1e6;
        x += "    <testcase classname=\"" + XmlEscape(stats.test) + "\" name=\"" +
             XmlEscape(s.name) + "\" time=\"" + Fixed(seconds, 6) + "\">\n";
        const uint64_t bad = s.failed() + s.negative;
        if (bad) {
            x += "      <failure type=\"exchange\" message=\"" + std::to_string(bad) + " of " +
                 std::to_string(s.attempts) + " exchanges failed or refused\">" +
                 XmlEscape(s.command + ": " + FailureSummary(s)) + "</failure>\n";
        }
        x += "      <system-out>" +
             XmlEscape("command " + s.command + ", attempts " + std::to_string(s.attempts) +
                       ", positive " + std::to_string(s.positive) + ", p50 " +
                       std::to_string(s.latency.percentile(0.5)) + " us, p99 " +
                       std::to_string(s.latency.percentile(0.99)) + " us") +
             "</system-out>\n";
        x += "    </testcase>\n";
    }
    if (!stats.disconnectionList.empty()) {
        x += "    <system-out>";
        for (const Disconnection &d : stats.disconnectionList)
            x += XmlEscape(DisconnectionText(d)) + "\n";
        x += "</system-out>\n";
    }
    x += "  </testsuite>\n</testsuites>\n";
    return x;
}

namespace {

// Chart geometry: a plot area inside margins for the axis texts.
constexpr int kChartWidth = 720;
// Both charts have a plot area of 648 by 168: 720 - 56 - 16 across and 220 - 16 - 36 down.
constexpr int kChartHeight = 220;
constexpr int kLeft = 56, kRight = 16, kTop = 16, kBottom = 36;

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
    // At least 1, so that xOf does not divide by zero for a run without cycles.
    const double span = double(std::max<uint64_t>(stats.cycles, 1));
    // Maps 0 to span onto x 56 to 704 and holds anything beyond at the right edge: in a run of
    // 1000 cycles, 250 lies at 56 + 648 * 0.25 = 218.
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
    // The first value that holds the highest rate wins, so 3.2 % gets an axis up to 5 %. Grid
    // labels and points must both be scaled by it.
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
        // Cycle 9 is shaded from 8 to 9, and a cycle of 0 stays at the left edge. In a run of 1000
        // cycles one cycle is only 0.65 wide, so the width is raised to 3 to stay visible.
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
            // y grows downwards, so the height is taken off the bottom edge: a rate of 2.5 on an
            // axis up to 5 lies at 16 + 168 - 84 = 100.
            const double y = kTop + h - h * rates[b] / axisTop;
            points += Fixed(x, 1) + "," + Fixed(y, 1) + " ";
        }
        svg += "<polyline points=\"" + points + "\" class=\"rate\"/>";
        // Above 200 blocks the dots, 5 wide, would stand about 3 apart or closer, so only the line
        // is drawn.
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
    svg += SvgText(kLeft, kChartHeight - 8, "cycle 1", "start");
    svg += SvgText(kLeft + w, kChartHeight - 8,
                   "cycle " + std::to_string(stats.cycles) + " (blocks of " +
                       std::to_string(stats.blockCycles) + ")",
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
    // This return must come before the count below: without samples first is still kBuckets, and
    // last - first + 1 would wrap round.
    if (peak == 0) {
        svg += SvgText(kLeft + w / 2, kTop + h / 2, "no exchanges") + "</svg>";
        return svg;
    }
    const size_t count = last - first + 1;
    // Each bucket gets the same width whatever range of values it spans, and an empty one in
    // between leaves a gap. With buckets 10 to 17 in use, 8 of them share 648, which gives 81
    // each.
    const double barWidth = w / double(count);
    for (size_t b = first; b <= last; ++b) {
        const uint64_t c = s.latency.bucketCount(b);
        if (!c)
            continue;
        // Heights are relative to the fullest bucket: with a peak of 40, a count of 10 is 168 * 10
        // / 40 = 42 high.
        const double bh = h * double(c) / double(peak);
        const double x = kLeft + barWidth * double(b - first);
        svg += "<rect x=\"" + Fixed(x, 2) + "\" y=\"" + Fixed(kTop + h - bh, 2) + "\" width=\"" +
               Fixed(std::max(barWidth - 1, 1.0), 2) + "\" height=\"" + Fixed(bh, 2) +
               "\" class=\"bar\"><title>" + std::to_string(Histogram::BucketLow(b)) + "-" +
               std::to_string(Histogram::BucketHigh(b)) + " us: " + std::to_string(c) +
               "</title></rect>";
    }
    svg += SvgText(kLeft - 6, kTop + 10, std::to_string(peak), "end");
    svg += SvgText(kLeft - 6, kTop + h, "0", "end");
    svg += SvgText(kLeft, kChartHeight - 8, std::to_string(Histogram::BucketLow(first)) + " us",
                   "start");
    svg += SvgText(kLeft + w, kChartHeight - 8,
                   std::to_string(Histogram::BucketHigh(last)) + " us (log scale)", "end");
    svg += "</svg>";
    return svg;
}

// Each cell is escaped, so give plain text: markup or an entity in a cell would show as written.
// tag goes in unescaped.
std::string Row(std::initializer_list<std::string> cells, const char *tag = "td") {
    std::string r = "<tr>";
    for (const std::string &c : cells)
        r += std::string("<") + tag + ">" + XmlEscape(c) + "</" + tag + ">";
    return r + "</tr>\n";
}

} // namespace

// The page needs no other file, as styles and charts are written into it. Cells given to Row are
// escaped there, while free text joined to h directly must pass XmlEscape first.
std::string HtmlReport(const RunStats &stats, const Versions &versions) {
    std::string h = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
    h += "<title>quilmark-autotest: " + XmlEscape(stats.test) + " on " + XmlEscape(stats.port) +
         "</title>\n";
    h += "<style>\n"
         "body{font:14px/1.4 sans-serif;margin:24px;color:#222;max-width:900px}\n"
         "h1{font-size:20px}h2{font-size:16px;margin-top:28px}\n"
         "table{border-collapse:collapse;margin:8px 0}\n"
         "td,th{border:1px solid #ccc;padding:3px 8px;text-align:right}\n"
         "th{background:#f0f0f0}td:first-child,th:first-child{text-align:left}\n"
         ".big{font-size:28px;font-weight:bold}.bad{color:#b00}.good{color:#070}\n"
         "svg text{font:11px sans-serif;fill:#444}\n"
         "svg .plot{fill:#fafafa;stroke:#999}svg .grid{stroke:#ddd}\n"
         "svg .rate{fill:none;stroke:#c33;stroke-width:2}svg .dot{fill:#c33}\n"
         "svg .bar{fill:#36c}svg .outage{fill:#e8a317;fill-opacity:.4}\n"
         "</style></head><body>\n";
    h += "<h1>Auto test &ldquo;" + XmlEscape(stats.test) + "&rdquo; on " + XmlEscape(stats.port) +
         " at " + std::to_string(stats.baud) + " baud</h1>\n";
    // The colour follows the count of failed cycles, not the printed rate, so a rate so small that
    // it prints as 0.00 % is still red.
    const bool clean = stats.failedCycles == 0;
    h += "<p><span class=\"big " + std::string(clean ? "good" : "bad") + "\">" +
         Fixed(stats.errorRate(), 2) + " % errors</span> &mdash; " +
         std::to_string(stats.failedCycles) + " of " + std::to_string(stats.cycles) +
         " cycles failed</p>\n";
    h += "<table>\n";
    h += Row({"Start", stats.startTime});
    h += Row({"End", stats.endTime});
    h += Row({"Elapsed", Fixed(stats.elapsedSeconds, 1) + " s"});
    h += Row({"Ended by", stats.stopReason});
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
    h += Row({"Versions", "runner " + versions.runner + ", " + versions.compiler});
    h += Row({"Reader", versions.readerInit});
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
        // The counter can exceed the number of list entries, and the page then says how many of
        // them it shows.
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
        h += Row({s.name, s.command, std::to_string(s.attempts), std::to_string(s.positive),
                  std::to_string(s.negative), std::to_string(s.failed()),
                  ms(s.latency.percentile(0.5)), ms(s.latency.percentile(0.95)),
                  ms(s.latency.percentile(0.99)), ms(s.latency.max()), FailureSummary(s)});
    }
    h += "</table>\n";

    if (stats.magnetic()) {
        h += "<h2>Tracks</h2>\n<table>\n" + Row({"Track", "Good", "Errors", "Error rate"}, "th");
        for (size_t t = 0; t < stats.tracks.size(); ++t) {
            const TrackStats &ts = stats.tracks[t];
            // The rate is errors over all readings of the track: 95 good and 5 errors give 5.00 %.
            h += Row({std::to_string(t + 1), std::to_string(ts.good), std::to_string(ts.errors),
                      Fixed(Rate(ts.errors, ts.good + ts.errors), 2) + " %"});
        }
        h += "</table>\n<p>Feed speeds seen (mm/s): ";
        bool firstSpeed = true;
        for (const auto &[speed, n] : stats.speeds) {
            // Row is not used here, so the speed is escaped on the spot; the times entity is
            // markup and must stay outside XmlEscape.
            h += (firstSpeed ? "" : ", ") + XmlEscape(speed) + " &times;" + std::to_string(n);
            firstSpeed = false;
        }
        h += "</p>\n";
    }

    h += "<h2>Exchange latency by step</h2>\n";
    for (const StepStats &s : stats.steps) {
        // A step without attempts has its row in the table above but gets no chart.
        if (!s.attempts)
            continue;
        h += "<h3>" + XmlEscape(s.name) + " (" + XmlEscape(s.command) + ")</h3>\n" +
             LatencyChart(s) + "\n";
    }
    h += "</body></html>\n";
    return h;
}

namespace {

// Creates path's temporary file beside it, with this process's id in its name; a name that is
// there is not taken. False with "path: reason" in error (path, not the temporary file's name).
bool OpenTemporary(const std::string &path, autotest::OutFile &file, std::string *temp,
                   std::string *error) {
    *temp = path + ".tmp" + std::to_string(autotest::ProcessId());
    std::string reason;
    if (file.open(*temp, autotest::OutFile::Mode::CreateNew, &reason))
        return true;
    // The reason may begin with the temporary file's name, which the user never gave. It is cut
    // off and path stands in its place: out.csv.tmp42: denied becomes out.csv: no new file can be
    // made in its folder: denied.
    const std::string prefix = *temp + ": ";
    if (error)
        *error = path + ": no new file can be made in its folder: " +
                 (reason.rfind(prefix, 0) == 0 ? reason.substr(prefix.size()) : reason);
    return false;
}

} // namespace

// Finds out early whether the folder takes a new file, by making the temporary file and removing
// it again; path itself is not touched. The answer holds for the moment only, so a later write can
// still fail.
bool TemporaryFileFits(const std::string &path, std::string *error) {
    autotest::OutFile file;
    std::string temp;
    if (!OpenTemporary(path, file, &temp, error))
        return false;
    file.close();
    autotest::RemoveFile(temp);
    return true;
}

// Only the final rename changes path, so an older file there stays as it was until then. On
// failure the temporary file is removed.
bool WriteFileAtomically(const std::string &path, const std::string &text, std::string *error) {
    // Refused before a temporary file is made for it; RenameReplacing looks again.
    if (!autotest::RegularOrAbsent(path, error))
        return false;
    autotest::OutFile file;
    std::string temp, reason;
    if (!OpenTemporary(path, file, &temp, error))
        return false;
    // The order is needed: close can still report a failed write, so the rename waits for it, and
    // the first step that fails keeps the later ones from running.
    if (file.write(text, &reason) && file.close(&reason) &&
        autotest::RenameReplacing(temp, path, error))
        return true;
    // write and close leave their message in reason, which gets the path here; RenameReplacing is
    // given error itself, and reason then stays empty.
    if (!reason.empty() && error)
        *error = path + ": " + reason;
    file.close();
    autotest::RemoveFile(temp);
    return false;
}

// The result is dropped here, so a caller that must know whether the CSV is complete has to call
// close first.
CsvWriter::~CsvWriter() {
    close(nullptr);
}

bool CsvWriter::open(const std::string &path, std::string *error) {
    if (!file_.open(path, autotest::OutFile::Mode::Truncate, error))
        return false;
    // This also clears the failure of an earlier file. If the header cannot be written, open
    // returns false but the file stays open until close or the destructor.
    failed_ = !file_.write("cycle,start,duration_ms,end,failed,test_errors,exchanges,"
                           "failed_exchanges,track1,track2,track3\n",
                           error);
    return !failed_;
}

bool CsvWriter::write(const CycleRow &row) {
    if (!file_.isOpen())
        return false;
    char line[512];
    // The texts go in unquoted, so they must hold no comma or line break; end and the three tracks
    // must be C strings that are not null.
    const int n =
        std::snprintf(line, sizeof line, "%llu,%s,%.3f,%s,%d,%d,%d,%d,%s,%s,%s\n",
                      static_cast<unsigned long long>(row.number), row.start.c_str(),
                      row.durationMs, row.end, row.failed ? 1 : 0, row.testErrors, row.exchanges,
                      row.failedExchanges, row.tracks[0], row.tracks[1], row.tracks[2]);
    // n is the length of the full line, even when it was cut: 511 still fits with its null, while
    // from 512 on nothing is written and the row counts as failed. failed_ then stays set, so
    // later calls return false even when their own row is written.
    if (n < 0 || size_t(n) >= sizeof line || !file_.write({line, size_t(n)}, nullptr))
        failed_ = true;
    return !failed_;
}

bool CsvWriter::close(std::string *error) {
    // A second close returns true, so only the first one tells of a failure.
    if (!file_.isOpen())
        return true;
    // file_.close() stands first so that the file is closed even after a failed write.
    const bool ok = file_.close() && !failed_;
    if (!ok && error)
        *error = "the CSV file could not be written completely";
    return ok;
}

} // namespace runner
