#include "runner/rack_summary.h"

#include "runner/report_text.h"
#include "runner/reports.h"

#include <nlohmann/json.hpp>

namespace runner {

RackRow RackRowOf(const RunStats &s) {
    RackRow r;
    r.port = s.port;
    r.test = s.test;
    r.stopReason = StopReasonName(s.stopReason);
    r.cycles = s.cycles;
    r.failedCycles = s.failedCycles;
    r.exchanges = s.exchanges;
    r.disconnections = s.disconnections;
    r.errorRate = s.errorRate();
    r.p99CycleMs = double(s.cycleDuration.percentile(0.99)) / 1000;
    r.downtimeSeconds = s.downtimeSeconds;
    for (size_t b = 0; b < s.blockFailures.size(); ++b)
        r.blockRates.push_back(BlockAt(s, b).errorRate);
    return r;
}

const char *RackVerdict(const RackRow &row) {
    return !row.finished ? "running" : row.status == 0 ? "pass" : "fail";
}

namespace {

bool RackFails(const std::vector<RackRow> &rows) {
    for (const RackRow &r : rows)
        if (r.finished && r.status != 0)
            return true;
    return false;
}

// A small polyline of the error rate per block, 0..100 % bottom to top.
std::string Sparkline(const std::vector<double> &rates) {
    const int w = 120, h = 20;
    std::string svg = "<svg width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) +
                      "\" role=\"img\" aria-label=\"error rate per block\">";
    if (!rates.empty()) {
        svg += "<polyline fill=\"none\" stroke=\"#c33\" points=\"";
        for (size_t i = 0; i < rates.size(); ++i) {
            const double x =
                rates.size() > 1 ? double(w) * double(i) / double(rates.size() - 1) : double(w) / 2;
            svg += Fixed(x, 1) + "," + Fixed(double(h) - double(h) * rates[i] / 100, 1) + " ";
        }
        svg += "\"/>";
    }
    return svg + "</svg>";
}

} // namespace

std::string RackSummaryJson(const std::vector<RackRow> &rows) {
    nlohmann::json readers = nlohmann::json::array();
    bool running = false;
    for (const RackRow &r : rows) {
        running |= !r.finished;
        readers.push_back({{"id", ReportText(r.id)},
                           {"port", ReportText(r.port)},
                           {"test", r.test},
                           {"state", r.state},
                           {"verdict", RackVerdict(r)},
                           {"exit_status", r.finished ? nlohmann::json(r.status) : nullptr},
                           {"stop_reason", r.stopReason},
                           {"cycles", r.cycles},
                           {"failed_cycles", r.failedCycles},
                           {"error_rate", r.errorRate},
                           {"p99_cycle_ms", r.p99CycleMs},
                           {"exchanges", r.exchanges},
                           {"disconnections", r.disconnections},
                           {"downtime_s", r.downtimeSeconds},
                           {"error_rate_blocks", r.blockRates},
                           {"page", ReportText(r.folder) + "/report.html"}});
    }
    const nlohmann::json j = {{"verdict", RackFails(rows) ? "fail"
                                          : running       ? "running"
                                                          : "pass"},
                              {"readers", std::move(readers)}};
    return j.dump(2) + "\n";
}

std::string RackSummaryHtml(const std::vector<RackRow> &rows) {
    bool running = false;
    for (const RackRow &r : rows)
        running |= !r.finished;
    const char *verdict = RackFails(rows) ? "fail" : running ? "running" : "pass";
    std::string h = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                    "<title>quilmark-autotest: rack summary</title><style>"
                    "body{font-family:sans-serif}table{border-collapse:collapse}"
                    "td,th{border:1px solid #999;padding:2px 6px;white-space:nowrap}"
                    ".pass{color:#070}.fail{color:#b00}</style></head><body>\n";
    h += std::string("<h1>Rack: <span class=\"") + verdict + "\">" + verdict + "</span></h1>\n";
    h += "<table><tr><th>Reader</th><th>Port</th><th>Test</th><th>Verdict</th><th>State</th>"
         "<th>Cycles</th><th>Failed</th><th>Error rate %</th><th>p99 cycle ms</th>"
         "<th>Disconnections</th><th>Downtime s</th><th>Error rate</th></tr>\n";
    for (const RackRow &r : rows) {
        const char *v = RackVerdict(r);
        h += "<tr><td><a href=\"" + XmlEscape(r.folder) + "/report.html\">" + XmlEscape(r.id) +
             "</a></td><td>" + XmlEscape(r.port) + "</td><td>" + XmlEscape(r.test) +
             "</td><td class=\"" + v + "\">" + v + "</td><td>" + XmlEscape(r.state) + "</td><td>" +
             std::to_string(r.cycles) + "</td><td>" + std::to_string(r.failedCycles) + "</td><td>" +
             Fixed(r.errorRate, 2) + "</td><td>" + Fixed(r.p99CycleMs, 1) + "</td><td>" +
             std::to_string(r.disconnections) + "</td><td>" + Fixed(r.downtimeSeconds, 1) +
             "</td><td>" + Sparkline(r.blockRates) + "</td></tr>\n";
    }
    return h + "</table>\n</body></html>\n";
}

} // namespace runner
