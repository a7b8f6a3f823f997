/*
 * Turns the rows of a rack run into two texts with the same content, JSON for programs and an HTML
 * table for people. Both take the overall verdict from RackPasses and each reader's own from its
 * row, so they agree for the same rows. Ids, ports and reasons are made valid text on the way, by
 * ReportText for JSON and by XmlEscape for HTML. Both functions return a string and write no file.
 */
#include "runner/rack_summary.h"

#include "runner/report_text.h"
#include "runner/reports.h"

#include <nlohmann/json.hpp>

namespace runner {

namespace {

const char *VerdictName(const SummaryRow &row) {
    return row.pass ? "pass" : "fail";
}

// A small polyline of the error rate per block, 0..100 % bottom to top.
std::string Sparkline(const std::vector<double> &rates) {
    const int w = 120, h = 20;
    std::string svg = "<svg width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) +
                      "\" role=\"img\" aria-label=\"error rate per block\">";
    if (!rates.empty()) {
        svg += "<polyline fill=\"none\" stroke=\"#c33\" points=\"";
        for (size_t i = 0; i < rates.size(); ++i) {
            // The first point lies at x 0 and the last at 120; a single rate goes to the middle,
            // since size - 1 would then be a zero divisor. SVG's y grows downwards, so rates of 0,
            // 50 and 100 give 0.0,20.0 60.0,10.0 120.0,0.0.
            const double x =
                rates.size() > 1 ? double(w) * double(i) / double(rates.size() - 1) : double(w) / 2;
            svg += Fixed(x, 1) + "," + Fixed(double(h) - double(h) * rates[i] / 100, 1) + " ";
        }
        svg += "\"/>";
    }
    return svg + "</svg>";
}

} // namespace

std::string RackSummaryJson(const std::vector<SummaryRow> &rows) {
    nlohmann::json readers = nlohmann::json::array();
    for (const SummaryRow &r : rows) {
        // dump throws on invalid UTF-8, so ReportText first turns a bad byte into plain text.
        readers.push_back({{"id", ReportText(r.id)},
                           {"port", ReportText(r.port)},
                           {"host", ReportText(r.host)},
                           {"test", r.test},
                           {"verdict", VerdictName(r)},
                           {"reason", ReportText(r.reason)},
                           {"cycles", r.cycles},
                           {"failed_cycles", r.failedCycles},
                           {"error_rate", r.errorRate},
                           {"p99_cycle_ms", r.p99CycleMs},
                           {"disconnections", r.disconnections},
                           {"downtime_s", r.downtimeSeconds},
                           {"error_rate_blocks", r.blockRates},
                           {"page", ReportText(r.pageLink)}});
    }
    // The library sorts object keys, so readers is written before verdict, whatever the order
    // here.
    const nlohmann::json j = {{"verdict", RackPasses(rows) ? "pass" : "fail"},
                              {"readers", std::move(readers)}};
    return j.dump(2) + "\n";
}

std::string RackSummaryHtml(const std::vector<SummaryRow> &rows) {
    const char *verdict = RackPasses(rows) ? "pass" : "fail";
    std::string h = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                    "<title>quilmark-autotest: rack summary</title><style>"
                    "body{font-family:sans-serif}table{border-collapse:collapse}"
                    "td,th{border:1px solid #999;padding:2px 6px;white-space:nowrap}"
                    ".pass{color:#070}.fail{color:#b00}</style></head><body>\n";
    h += std::string("<h1>Rack: <span class=\"") + verdict + "\">" + verdict + "</span></h1>\n";
    h += "<table><tr><th>Reader</th><th>Port</th><th>Test</th><th>Verdict</th><th>Why</th>"
         "<th>Cycles</th><th>Failed</th><th>Error rate %</th><th>p99 cycle ms</th>"
         "<th>Disconnections</th><th>Downtime s</th><th>Error rate</th></tr>\n";
    for (const SummaryRow &r : rows) {
        const char *v = VerdictName(r);
        // XmlEscape turns quotes into entities too, which keeps the link inside its href
        // attribute. The verdict needs no escaping: it is one of two constants, which are also the
        // CSS class names above.
        h += "<tr><td><a href=\"" + XmlEscape(r.pageLink) + "\">" + XmlEscape(r.id) +
             "</a></td><td>" + XmlEscape(r.port) + "</td><td>" + XmlEscape(r.test) +
             "</td><td class=\"" + v + "\">" + v + "</td><td>" + XmlEscape(r.reason) + "</td><td>" +
             std::to_string(r.cycles) + "</td><td>" + std::to_string(r.failedCycles) + "</td><td>" +
             Fixed(r.errorRate, 2) + "</td><td>" + Fixed(r.p99CycleMs, 1) + "</td><td>" +
             std::to_string(r.disconnections) + "</td><td>" + Fixed(r.downtimeSeconds, 1) +
             "</td><td>" + Sparkline(r.blockRates) + "</td></tr>\n";
    }
    return h + "</table>\n</body></html>\n";
}

} // namespace runner
