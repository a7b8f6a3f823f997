// The rack's summary page and summary.json.
#include "runner/rack/summary.h"
#include "runner/reports/page.h"

#include "runner/reports/figures.h"
#include "runner/reports/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace runner {

namespace {

// The plot area is this box less a margin of 2 units on each side, which leaves the dot of radius
// 2 room at the edges; Sparkline's 4s and 2s are that margin.
constexpr int kSparkWidth = 120, kSparkHeight = 24;

// A relative link as a URL path: unreserved characters and '/' as they are, every other byte
// percent-encoded, so no name of a folder can end the attribute, start a query or name a scheme.
std::string UrlPath(const std::string &path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url;
    for (const char c : path) {
        // A plain char may be negative, which isalnum does not accept and which would make the
        // shift below index outside kHex. As unsigned, byte 0xC3 gives 12 and 3, so "%C3".
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            url += c;
        } else {
            url += '%';
            url += kHex[u >> 4];
            url += kHex[u & 15];
        }
    }
    // A leading "//" would name a host; a colon is encoded above, so no scheme can appear.
    while (url.rfind("//", 0) == 0)
        url.erase(0, 1);
    return url;
}

// The error rate over the run as a line, the top of its scale the row's highest rate (at least
// 1 %), a dot on the last point.
std::string Sparkline(const std::vector<double> &rates) {
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(kSparkWidth) + "\" height=\"" + std::to_string(kSparkHeight) +
                      "\" role=\"img\" aria-label=\"error rate over the run\">";
    svg += "<rect width=\"" + std::to_string(kSparkWidth) + "\" height=\"" +
           std::to_string(kSparkHeight) + "\" class=\"spark-bg\"/>";
    // Without rates there is no last point to put the dot on, so only the background box is drawn.
    if (rates.empty())
        return svg + "</svg>";
    // Starting at 1 keeps the division below away from zero when every rate is 0, and keeps a tiny
    // rate from filling the whole height.
    double top = 1;
    for (const double r : rates)
        top = std::max(top, r);
    // The first point lies at x = 2 and the last at x = 118: three rates give a step of 58 and x =
    // 2, 60, 118. A single rate has no gap to divide by, so its step is 0 and only the dot shows.
    const double step = rates.size() > 1 ? double(kSparkWidth - 4) / double(rates.size() - 1) : 0;
    std::string points;
    // Declared outside the loop because the dot is drawn afterwards from the last values they
    // held.
    double x = 2, y = 0;
    for (size_t i = 0; i < rates.size(); ++i) {
        x = 2 + step * double(i);
        // SVG's y grows downwards, so rate 0 lies at 22 and the top rate at 2. With top 4, a rate
        // of 1 gives 22 - 20 * 1 / 4 = 17.
        y = kSparkHeight - 2 - (kSparkHeight - 4) * rates[i] / top;
        points += Fixed(x, 1) + "," + Fixed(y, 1) + " ";
    }
    svg += "<polyline points=\"" + points + "\" class=\"spark\"/>";
    svg +=
        "<circle cx=\"" + Fixed(x, 1) + "\" cy=\"" + Fixed(y, 1) + "\" r=\"2\" class=\"spark\"/>";
    svg +=
        "<title>error rate per part of the run, top of the scale " + Fixed(top, 2) + " %</title>";
    return svg + "</svg>";
}

} // namespace

std::vector<double> SparklineRates(const std::vector<std::pair<uint64_t, uint64_t>> &blocks) {
    const size_t n = blocks.size();
    // Division rounded up, so the number of groups cannot pass kMaxSparkline: 64 blocks give 1 per
    // group, 65 give 2 and so 33 points, 200 give 4 and 50 points. No blocks give 0, which is
    // harmless only because the loop below is then not entered.
    const size_t per = (n + SummaryRow::kMaxSparkline - 1) / SummaryRow::kMaxSparkline;
    std::vector<double> rates;
    for (size_t first = 0; first < n; first += per) {
        // Counts are summed before the rate is taken, so each block weighs by its cycles: 1
        // failure of 1 cycle merged with 0 of 99 is 1 %, not the mean of 100 % and 0 %.
        uint64_t failed = 0, cycles = 0;
        // The last group may be shorter than the others; with 65 blocks it holds just one.
        for (size_t b = first; b < std::min(n, first + per); ++b) {
            failed += blocks[b].first;
            cycles += blocks[b].second;
        }
        // The cap keeps a group's rate from passing that of a group where every cycle failed.
        rates.push_back(Rate(std::min(failed, cycles), cycles));
    }
    return rates;
}

SummaryRow SummaryRowOf(const RunStats &stats, const RunContext &context, const Verdict &verdict,
                        const std::string &pageLink) {
    SummaryRow row;
    row.id = context.reader.id;
    row.port = context.reader.port;
    row.host = context.host;
    row.test = stats.test;
    row.pass = verdict.pass;
    row.reason = verdict.reason;
    row.cycles = stats.cycles;
    row.failedCycles = stats.failedCycles;
    row.errorRate = stats.errorRate();
    row.p99CycleMs = double(stats.cycleDuration.percentile(0.99)) / 1000;
    row.disconnections = stats.disconnections;
    row.downtimeSeconds = stats.downtimeSeconds;
    std::vector<std::pair<uint64_t, uint64_t>> blocks;
    // blockFailures holds only the failures; the cycles of the same block come from BlockAt under
    // the same index, so the two must stay in step.
    for (size_t b = 0; b < stats.blockFailures.size(); ++b)
        blocks.emplace_back(stats.blockFailures[b], BlockAt(stats, b).cycles);
    row.blockRates = SparklineRates(blocks);
    row.pageLink = pageLink;
    row.state = ReaderStateName(stats.state);
    row.stateSince = stats.stateSince;
    // Taken from the reader's state and not from the verdict, so a pass or fail reached before the
    // run has ended is marked as open to change.
    row.provisional = !Ended(stats.state);
    return row;
}

bool RackPasses(const std::vector<SummaryRow> &rows) {
    // all_of is true for an empty range, so without this a rack with no rows would pass.
    if (rows.empty())
        return false;
    return std::all_of(rows.begin(), rows.end(), [](const SummaryRow &r) { return r.pass; });
}

std::string RackVerdictLine(const std::vector<SummaryRow> &rows, size_t leftOut) {
    // With leftOut set, the last row stands for the readers left out and is not a reader itself:
    // 17 rows and leftOut 104 make 16 readers. The failures are counted over the same rows, but
    // RackPasses looks at that last row too, so the line can say FAIL with 0 failed.
    const size_t readers = rows.size() - (leftOut > 0 && !rows.empty() ? 1 : 0);
    const size_t failed = size_t(std::count_if(rows.begin(), rows.begin() + ptrdiff_t(readers),
                                               [](const SummaryRow &r) { return !r.pass; }));
    return std::string("quilmark-autotest: rack ") + (RackPasses(rows) ? "PASS" : "FAIL") + ": " +
           std::to_string(readers) + " readers, " + std::to_string(failed) + " failed" +
           (leftOut > 0 ? ", " + std::to_string(leftOut) + " left out" : "");
}

std::string SummaryHtml(const std::vector<SummaryRow> &rows, const SummaryPage &page) {
    const bool pass = RackPasses(rows);
    const size_t failed = size_t(
        std::count_if(rows.begin(), rows.end(), [](const SummaryRow &r) { return !r.pass; }));
    // The last argument is the reload interval; it is 0 once the rack has ended, so a finished
    // page stays still.
    std::string h = PageHead(
        "quilmark-autotest: rack summary",
        "td,th{border:1px solid #ccc;padding:3px 8px;text-align:right;white-space:nowrap}\n"
        "td.text{text-align:left}td.reason{white-space:normal;"
        "text-align:left;min-width:16em;max-width:24em}\n"
        ".pass{color:#070}.fail{color:#b00}\n"
        "svg .spark-bg{fill:#fafafa}svg .spark{fill:none;stroke:#c33;stroke-width:1.5}\n"
        "svg circle.spark{fill:#c33}\n"
        "td.state-reconnecting,td.state-connecting{color:#b60;font-weight:bold}\n",
        page.running ? page.refreshSeconds : 0);
    h += page.rack.empty() ? "<h1>Rack summary</h1>\n"
                           : "<h1>Rack " + XmlEscape(page.rack) + "</h1>\n";
    // An empty writtenAt, as in a default SummaryPage, means nothing is known of the run's times,
    // and the line is left out.
    if (!page.writtenAt.empty())
        h += "<p class=\"state\">" + std::string(page.running ? "Running" : "Done") +
             (page.startedAt.empty() ? "" : ", started " + XmlEscape(page.startedAt)) +
             "; this page written at " + XmlEscape(page.writtenAt) + "</p>\n";
    h += "<p class=\"verdict " + std::string(pass ? "pass" : "fail") + "\">" +
         (pass ? "PASS" : "FAIL") + (page.running ? " (provisional)" : "") + " &mdash; " +
         (rows.empty() ? std::string("no readers")
                       : std::to_string(rows.size() - failed) + " of " +
                             std::to_string(rows.size()) + " readers passed") +
         "</p>\n";
    h += "<table>\n<tr><th>Reader</th><th>Port</th><th>Host</th><th>Test</th><th>Verdict</th>"
         "<th>State</th><th>Why</th><th>Cycles</th><th>Error rate</th><th>p99 cycle</th>"
         "<th>Disconnections</th><th>Downtime</th><th>Error rate over the run</th></tr>\n";
    for (const SummaryRow &r : rows) {
        const std::string id = XmlEscape(r.id);
        // Two layers in this order: UrlPath makes the link a valid path, then XmlEscape makes that
        // fit the attribute. The id is shown as text and needs only the escaping done above.
        h += "<tr><td class=\"text\">" +
             (r.pageLink.empty()
                  ? id
                  : "<a href=\"" + XmlEscape(UrlPath(r.pageLink)) + "\">" + id + "</a>") +
             "</td>";
        h += "<td class=\"text\">" + XmlEscape(r.port) + "</td><td class=\"text\">" +
             XmlEscape(r.host) + "</td><td class=\"text\">" + XmlEscape(r.test) + "</td>";
        h += "<td class=\"text " + std::string(r.pass ? "pass" : "fail") + "\">" +
             (r.pass ? "pass" : "fail") + (r.provisional ? " (provisional)" : "") + "</td>";
        // The class names meet the state-reconnecting and state-connecting rules in the page's
        // style. UrlPath encodes spaces, so a state stays one class name.
        h += "<td class=\"text state-" + XmlEscape(UrlPath(r.state)) + "\">" +
             XmlEscape(StateText(r.state, r.stateSince)) + "</td>";
        h += "<td class=\"reason\">" + XmlEscape(r.reason) + "</td>";
        h += "<td>" + std::to_string(r.cycles) + "</td><td>" + Fixed(r.errorRate, 2) +
             " %</td><td>" + Fixed(r.p99CycleMs, 1) + " ms</td><td>" +
             std::to_string(r.disconnections) + "</td><td>" + Fixed(r.downtimeSeconds, 1) +
             " s</td><td>" + Sparkline(r.blockRates) + "</td></tr>\n";
    }
    h += "</table>\n</body></html>\n";
    return h;
}

std::string SummaryJson(const std::vector<SummaryRow> &rows, const SummaryPage &page,
                        const SourceFile *rackFile) {
    nlohmann::json list = nlohmann::json::array();
    size_t failed = 0;
    for (const SummaryRow &r : rows) {
        failed += r.pass ? 0 : 1;
        list.push_back({
            {"id", ReportText(r.id)},
            {"port", ReportText(r.port)},
            {"host", ReportText(r.host)},
            {"test", ReportText(r.test)},
            {"verdict", r.pass ? "pass" : "fail"},
            {"verdict_reason", ReportText(r.reason)},
            {"cycles", r.cycles},
            {"failed_cycles", r.failedCycles},
            {"error_rate", r.errorRate},
            {"p99_cycle_ms", r.p99CycleMs},
            {"disconnections", r.disconnections},
            {"downtime_s", r.downtimeSeconds},
            {"error_rate_sparkline", r.blockRates},
            {"page", ReportText(r.pageLink)},
        });
        // A row whose state is not known has neither key, rather than empty strings; provisional
        // is written either way.
        if (!r.state.empty()) {
            list.back()["state"] = ReportText(r.state);
            list.back()["state_since"] = ReportText(r.stateSince);
        }
        list.back()["provisional"] = r.provisional;
    }
    nlohmann::json j = {
        {"format", "quilmark-autotest-summary/1"},
        {"verdict", RackPasses(rows) ? "pass" : "fail"},
        {"readers", rows.size()},
        {"failed_readers", failed},
        {"rows", list},
    };
    // The same test as on the HTML page: these keys appear only when the summary has a time of
    // writing, so a reader of the JSON must take them as optional.
    if (!page.writtenAt.empty()) {
        j["rack"] = ReportText(page.rack);
        j["state"] = page.running ? "running" : "done";
        j["run_started_at"] = page.startedAt;
        j["updated_at"] = page.writtenAt;
    }
    // This speaks for the rack as a whole, while each row carries its own: a reader that has ended
    // is final even as the rack still runs.
    j["provisional"] = page.running;
    // A rack file without a hash gets an explicit null for sha256, so the key is there whenever
    // rack_file is.
    if (rackFile)
        j["rack_file"] = {{"path", ReportText(rackFile->path)},
                          {"sha256", rackFile->sha256.empty() ? nlohmann::json(nullptr)
                                                              : nlohmann::json(rackFile->sha256)}};
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

} // namespace runner
