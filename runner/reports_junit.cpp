// The JUnit XML report: one test case per step, the run's figures as the suite's properties.
#include "runner/report_text.h"
#include "runner/reports.h"

namespace runner {

// Builds the XML front to back in one string. The failure count stands in the opening tags, so the
// steps are counted before anything is written. A step counts once however many of its exchanges
// failed or were refused. Failures come from the steps and not from the verdict, so a run that
// passes within its limit can still show failed cases.
std::string JunitReport(const RunStats &stats, const RunContext &context, const Verdict &verdict) {
    uint64_t failures = 0;
    for (const StepStats &s : stats.steps)
        failures += (s.failed() + s.negative) > 0 ? 1 : 0;
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<testsuites name=\"quilmark-autotest\" tests=\"" + std::to_string(stats.steps.size()) +
         "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\" time=\"" +
         Fixed(stats.elapsedSeconds, 3) + "\">\n";
    (void)verdict;
    const std::string suite =
        "quilmark." + stats.test + "." + context.reader.id + "@" + context.host;
    // The suite name is escaped because it holds the reader's id and the host. The first 19
    // characters of the start time drop fractions and zone, leaving "2026-12-18T10:22:05".
    x += "  <testsuite name=\"" + XmlEscape(suite) + "\" tests=\"" +
         std::to_string(stats.steps.size()) + "\" failures=\"" + std::to_string(failures) +
         "\" errors=\"0\" skipped=\"0\" time=\"" + Fixed(stats.elapsedSeconds, 3) +
         "\" timestamp=\"" + XmlEscape(stats.startTime.substr(0, 19)) + "\">\n";
    x += "    <properties>\n";
    // Values are escaped here, so callers pass them raw; names are not, and have to be plain
    // literals.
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
        // Mean times count gives back the total latency in microseconds: 400 exchanges at a mean
        // of 2500 us make 1.000000 s.
        const double seconds = s.latency.mean() * double(s.latency.count()) / 1e6;
        x += "    <testcase classname=\"" + XmlEscape(stats.test) + "\" name=\"" +
             XmlEscape(s.name) + "\" time=\"" + Fixed(seconds, 6) + "\">\n";
        // The same sum as in the count at the top; the two must stay alike, or the failures
        // attribute would disagree with the failure elements.
        const uint64_t bad = s.failed() + s.negative;
        if (bad) {
            x += "      <failure type=\"exchange\" message=\"" + std::to_string(bad) + " of " +
                 std::to_string(s.attempts) + " exchanges failed or refused\">" +
                 XmlEscape(s.command + ": " + FailureSummary(s)) + "</failure>\n";
        }
        // Written for steps that passed as well, so their latencies can be read too.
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
        // The newline is added outside XmlEscape, which would turn it into a visible symbol and
        // run the disconnections together on one line.
        for (const Disconnection &d : stats.disconnectionList)
            x += XmlEscape(DisconnectionText(d)) + "\n";
        x += "</system-out>\n";
    }
    x += "  </testsuite>\n</testsuites>\n";
    return x;
}

} // namespace runner
