// The JUnit XML report: one test suite for the reader, named by the test, the reader's id and the
// host, so a CI dashboard that merges many readers' files keeps them apart. A test case per step,
// then "cycles" (the error rate against --max-error-rate) and "run" (how the run ended). A case
// fails only when the run's verdict does: an error rate over the limit fails "cycles" and the
// steps that had failed or refused exchanges, with the counts; a stop that fails the run fails
// "run" with the reason. One failed exchange in a run that passes fails nothing.
#include "autotest/engine.h"
#include "runner/reports/figures.h"
#include "runner/reports/reports.h"
#include "runner/reports/text.h"

namespace runner {

namespace {

// What an APDU step's card answered where the step refused it: "expected 9000 or 61xx, got
// 6A82 x20", the words the step accepts as its sequence gives them; a refused word the step
// accepts was refused for its response data. Empty for a step without refused status words.
std::string CardAnswer(const StepStats &s) {
    if (s.refusedStatusWords.empty())
        return {};
    std::string text;
    for (size_t i = 0; i < s.expectedStatusWords.size(); ++i)
        text += (i == 0                                  ? "expected "
                 : i + 1 == s.expectedStatusWords.size() ? " or "
                                                         : ", ") +
                s.expectedStatusWords[i];
    text += text.empty() ? "the card answered " : ", got ";
    bool first = true;
    for (const auto &[word, n] : s.refusedStatusWords) {
        bool accepted = false;
        for (const std::string &pattern : s.expectedStatusWords)
            accepted = accepted || autotest::StatusWordMatches(pattern, word);
        text += (first ? "" : ", ") + word + " x" + std::to_string(n) +
                (accepted ? " (response data not as expected)" : "");
        first = false;
    }
    return text;
}

struct Case {
    std::string name;
    double seconds = 0;
    std::string failure;          // the message, "" when the case passed
    std::string details;          // the failure's text
    std::vector<std::string> out; // system-out, a line each
};

// Lines as element content: each escaped (a line feed inside one stays a Control Picture, so text
// from outside cannot make a line of its own), with real line feeds between them.
std::string XmlLines(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        if (!text.empty())
            text += '\n';
        text += XmlEscape(line);
    }
    return text;
}

} // namespace

std::string JunitReport(const RunStats &stats, const RunContext &context, const Verdict &verdict) {
    std::vector<Case> cases;
    const std::string limit =
        context.maxErrorRate ? Fixed(*context.maxErrorRate, 2) + " %" : std::string("none");
    for (const StepStats &s : stats.steps) {
        Case c;
        c.name = s.name;
        c.seconds = s.latency.mean() * double(s.latency.count()) / 1e6;
        const uint64_t bad = s.failed() + s.negative;
        if (verdict.overLimit && bad) {
            c.failure = std::to_string(bad) + " of " + std::to_string(s.attempts) +
                        " exchanges failed or refused (" + std::to_string(s.knockOn) +
                        " of them knock-on); the run's error rate " + Fixed(stats.errorRate(), 2) +
                        " % is over the limit of " + limit;
            if (const std::string answer = CardAnswer(s); !answer.empty())
                c.failure += "; " + answer;
            c.details = s.command + ": " + FailureSummary(s);
        }
        c.out.push_back("command " + s.command + ", attempts " + std::to_string(s.attempts) +
                        ", positive " + std::to_string(s.positive) + ", refused " +
                        std::to_string(s.negative) + ", failed " + std::to_string(s.failed()) +
                        ", p50 " + Fixed(double(s.latency.percentile(0.5)) / 1000, 2) +
                        " ms, p99 " + Fixed(double(s.latency.percentile(0.99)) / 1000, 2) + " ms");
        cases.push_back(std::move(c));
    }
    Case cycles;
    cycles.name = "cycles";
    cycles.seconds = stats.cycleDuration.mean() * double(stats.cycleDuration.count()) / 1e6;
    const std::string counts = std::to_string(stats.failedCycles) + " of " +
                               std::to_string(stats.cycles) + " cycles failed, error rate " +
                               Fixed(stats.errorRate(), 2) + " %, limit " + limit;
    if (verdict.overLimit) {
        cycles.failure = counts;
        cycles.details = verdict.reason;
    }
    cycles.out.push_back(counts);
    cases.push_back(std::move(cycles));
    Case run;
    run.name = "run";
    run.seconds = stats.elapsedSeconds;
    if (verdict.endFailed) {
        run.failure = verdict.reason;
        run.details = std::string("stop reason: ") + StopReasonName(stats.stopReason);
    }
    run.out.push_back(std::string(verdict.pass ? "pass: " : "fail: ") + verdict.reason);
    for (const Disconnection &d : stats.disconnectionList)
        run.out.push_back(DisconnectionText(d));
    cases.push_back(std::move(run));

    size_t failures = 0;
    for (const Case &c : cases)
        failures += c.failure.empty() ? 0 : 1;
    const std::string suite =
        "quilmark." + stats.test + "." + context.reader.id + "@" + context.host;
    const std::string classname = "quilmark." + stats.test + "." + context.reader.id;
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<testsuites name=\"quilmark-autotest\" tests=\"" + std::to_string(cases.size()) +
         "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\" time=\"" +
         Fixed(stats.elapsedSeconds, 3) + "\">\n";
    x += "  <testsuite name=\"" + XmlEscape(suite) + "\" tests=\"" + std::to_string(cases.size()) +
         "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\" skipped=\"0\" time=\"" +
         Fixed(stats.elapsedSeconds, 3) + "\" timestamp=\"" +
         XmlEscape(stats.startTime.substr(0, 19)) + "\" hostname=\"" + XmlEscape(context.host) +
         "\">\n";
    x += "    <properties>\n";
    auto property = [&](const char *name, const std::string &value) {
        x += "      <property name=\"" + std::string(name) + "\" value=\"" + XmlEscape(value) +
             "\"/>\n";
    };
    property("verdict", verdict.pass ? "pass" : "fail");
    property("verdict_reason", verdict.reason);
    property("max_error_rate",
             context.maxErrorRate ? Fixed(*context.maxErrorRate, 3) : std::string());
    property("reader_id", context.reader.id);
    property("port", stats.port);
    property("device", context.reader.device);
    property("by_id", context.reader.byIdPath);
    property("usb_serial", context.reader.usbSerial);
    property("init_reply", context.reader.initReply);
    property("host", context.host);
    property("operator", context.operatorName);
    property("command_line", context.commandLine);
    property("version", context.versions.runner);
    property("baud", std::to_string(stats.baud));
    property("cycles", std::to_string(stats.cycles));
    property("failed_cycles", std::to_string(stats.failedCycles));
    property("error_rate", Fixed(stats.errorRate(), 3));
    property("root_faults", std::to_string(stats.rootFaults));
    property("knock_on", std::to_string(stats.knockOn));
    property("disconnections", std::to_string(stats.disconnections));
    property("downtime_s", Fixed(stats.downtimeSeconds, 3));
    x += "    </properties>\n";
    for (const Case &c : cases) {
        x += "    <testcase classname=\"" + XmlEscape(classname) + "\" name=\"" +
             XmlEscape(c.name) + "\" time=\"" + Fixed(c.seconds, 6) + "\">\n";
        if (!c.failure.empty())
            x += "      <failure type=\"verdict\" message=\"" + XmlEscape(c.failure) + "\">" +
                 XmlEscape(c.details) + "</failure>\n";
        x += "      <system-out>" + XmlLines(c.out) + "</system-out>\n";
        x += "    </testcase>\n";
    }
    x += "  </testsuite>\n</testsuites>\n";
    return x;
}

} // namespace runner
