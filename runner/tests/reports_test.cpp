// Text from outside in every report: bytes that are no UTF-8 and control characters in the port
// name, a step's command (built from card data) and the reader's init reply give valid reports
// in every format, with one escape for the bytes, and nothing is thrown.
#include "runner/rack/summary.h"
#include "runner/reports/reports.h"
#include "runner/reports/text.h"
#include "runner/terminal/printable.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using runner::ReportText;

TEST(ReportText, InvalidBytesEscapedValidTextKept) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"r\xff", "r\\xFF"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xb3", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xb3"},
        {"\xc3", "\\xC3"},                                        // cut short at the end
        {"\xc3(", "\\xC3("},                                      // cut short by an ASCII byte
        {"\xc0\xaf", "\\xC0\\xAF"},                               // overlong '/'
        {"\xe0\x80\xaf", "\\xE0\\x80\\xAF"},                      // overlong '/' in three bytes
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},                      // a surrogate
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},             // past U+10FFFF
        {"\xf5\x80", "\\xF5\\x80"},                               // no lead byte at all
        {std::string("a\0b\x1b", 4), std::string("a\0b\x1b", 4)}, // control bytes are UTF-8
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(ReportText(c.in), c.out);
    }
    // The terminal's form: the same, with the controls shown as the log shows them.
    EXPECT_EQ(runner::PrintableText("r\xff\x1b[2J\n"), "r\\xFF\xe2\x90\x9b[2J\xe2\x90\x8a");
}

// Every text shown follows one rule: C0 and DEL as Control Pictures, the C1 controls (CSI U+009B,
// OSC U+009D, ...) as \u00HH, a stray byte (an 8-bit terminal's C1) as \xHH; the rest kept.
TEST(ReportText, ShownTextEscapesC0DelAndC1) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"a\x1b[2J\x07", "a\xe2\x90\x9b[2J\xe2\x90\x87"},
        {"a\x7f", "a\xe2\x90\xa1"},
        {"p\xc2\x9b"
         "31m",
         "p\\u009B31m"},
        {"p\xc2\x9d"
         "0;t\xc2\x9c",
         "p\\u009D0;t\\u009C"},
        {"\xc2\x80\xc2\x9f", "\\u0080\\u009F"},
        {"p\x9b"
         "31m\x9d",
         "p\\x9B31m\\x9D"},
        {"\xc2\xa0\xc3\xa9\xe2\x82\xac", "\xc2\xa0\xc3\xa9\xe2\x82\xac"}, // NBSP, é, € kept
        {"\xc2", "\\xC2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(runner::PrintableText(c.in), c.out);
    }
    EXPECT_EQ(runner::XmlEscape("p\xc2\x9b"
                                "1"),
              "p\\u009B1");
}

// True when text is UTF-8 and holds no character XML 1.0 forbids (every control but tab, line
// feed and carriage return; U+FFFE, U+FFFF).
bool XmlChars(const std::string &text) {
    if (ReportText(text) != text)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
            return false;
        if (c == 0xEF && text.compare(i, 2, "\xef\xbf") == 0 && i + 2 < text.size() &&
            (text[i + 2] == '\xbe' || text[i + 2] == '\xbf'))
            return false;
    }
    return true;
}

TEST(Reports, OutsideTextInEveryFieldGivesValidReports) {
    static constexpr char kHostile[] = "r\xff\x1b[31m<&\"'>\x01\x7f\xef\xbf\xbe\0z";
    const std::string hostile(kHostile, sizeof kHostile - 1);
    runner::RunStats stats;
    stats.test = "rf";
    stats.port = hostile;
    stats.baud = 9600;
    stats.startTime = "2026-01-01T00:00:00.000+00:00";
    stats.steps.push_back({});
    stats.steps.back().name = "select";
    stats.steps.back().command = "CQ393" + hostile;
    stats.steps.back().attempts = 1;
    stats.steps.back().negative = 1;
    stats.steps.back().negativeCodes["\xc3("] = 1;
    stats.steps.back().latency.add(1000);
    stats.addCycle(true, 5000);
    stats.addDisconnection({"2026-01-01T00:00:01.000+00:00", 1, 0.5, true});
    runner::RunContext context;
    context.reader = {hostile, hostile, hostile, hostile, hostile, hostile};
    context.host = context.operatorName = context.commandLine = hostile;
    context.versions = {"1.0", "gcc"};
    const runner::Verdict verdict{false, hostile};

    std::string json, junit, html;
    ASSERT_NO_THROW(json = runner::JsonReport(stats, context, verdict));
    ASSERT_NO_THROW(junit = runner::JunitReport(stats, context, verdict));
    ASSERT_NO_THROW(html = runner::HtmlReport(stats, context, verdict));

    const nlohmann::json j = nlohmann::json::parse(json);
    EXPECT_EQ(j["port"], ReportText(hostile));
    EXPECT_EQ(j["versions"]["reader_init_reply"], ReportText(hostile));
    for (const char *field : {"id", "port", "device", "by_id", "usb_serial", "init_reply"})
        EXPECT_EQ(j["reader"][field], ReportText(hostile)) << field;
    for (const char *field : {"host", "operator", "command_line", "verdict_reason"})
        EXPECT_EQ(j[field], ReportText(hostile)) << field;
    EXPECT_EQ(j["verdict"], "fail");
    EXPECT_EQ(j["steps"][0]["command"], "CQ393" + ReportText(hostile));
    EXPECT_EQ(j["steps"][0]["negative_codes"].begin().key(), "\\xC3(");

    // The rack's summary of that run, with a link that tries to leave its attribute and name a
    // scheme.
    const runner::SummaryRow row =
        runner::SummaryRowOf(stats, context, verdict, "javascript:x\"><script>/" + hostile);
    std::string summary = runner::SummaryHtml({row});
    EXPECT_EQ(summary.find("<script"), std::string::npos);
    EXPECT_NE(summary.find("href=\"javascript%3Ax%22%3E%3Cscript%3E/r%FF%1B"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(runner::SummaryJson({row}))["rows"][0]["id"],
              ReportText(hostile));

    for (const std::string *text : {&junit, &html, &summary}) {
        EXPECT_TRUE(XmlChars(*text));
        EXPECT_NE(text->find("r\\xFF\xe2\x90\x9b[31m&lt;&amp;&quot;&apos;&gt;\xe2\x90\x81\xe2\x90"
                             "\xa1\xef\xbf\xbd\xe2\x90\x80z"),
                  std::string::npos);
    }
}

// The error-rate chart's axes: each time label under a cycle label is the elapsed time when that
// cycle ended (what the CSV says of it), not the end of the block holding it, and no time shows
// twice. Runs with known cycle end times: an outage inside a block, a run faster than a second a
// block, and one long enough for its blocks to be merged.
TEST(HtmlReport, ChartTimeLabelsAreTheTimesOfTheirCycles) {
    const struct {
        const char *what;
        uint64_t cycles;
        std::function<double(uint64_t)> endOf; // the elapsed seconds when cycle c ended
        std::vector<std::string> cycleLabels;
    } cases[] = {
        {"an outage in the third block",
         244,
         [](uint64_t c) { return 1.1 * double(c) + (c > 150 ? 600 : 0); },
         {"cycle 0", "cycle 100", "cycle 200", "cycle 244"}},
        {"three blocks in 1.5 s",
         300,
         [](uint64_t c) { return 0.005 * double(c); },
         {"cycle 0", "cycle 100", "cycle 200", "cycle 300"}},
        {"merged blocks",
         409700,
         [](uint64_t c) { return 0.01 * double(c); },
         {"cycle 0", "cycle 102400", "cycle 204800", "cycle 307200", "cycle 409700"}},
    };
    const std::regex text(
        R"re(<text x="([0-9.]+)" y="(195|209)\.0" text-anchor="[a-z]+">([^<]*)</text>)re");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        runner::RunStats stats;
        stats.test = "icc";
        for (uint64_t cycle = 1; cycle <= c.cycles; ++cycle)
            stats.addCycle(false, 1000, c.endOf(cycle));
        const std::string html = runner::HtmlReport(stats, {}, {true, "passed"});
        std::map<std::string, uint64_t> cycleAt; // x: the cycle ticked there
        std::vector<std::string> cycleLabels;
        std::vector<std::pair<std::string, std::string>> times; // x, time
        for (auto m = std::sregex_iterator(html.begin(), html.end(), text);
             m != std::sregex_iterator(); ++m) {
            const std::string x = (*m)[1], label = (*m)[3];
            if ((*m)[2] == "195") {
                cycleLabels.push_back(label);
                cycleAt[x] = std::stoull(label.substr(6));
            } else {
                times.emplace_back(x, label);
            }
        }
        EXPECT_EQ(cycleLabels, c.cycleLabels);
        ASSERT_FALSE(times.empty());
        std::set<std::string> shown;
        for (const auto &[x, time] : times) {
            ASSERT_TRUE(cycleAt.count(x)) << "a time with no cycle above it: " << time;
            const uint64_t cycle = cycleAt[x];
            const auto s = uint64_t(cycle ? c.endOf(cycle) : 0.0);
            char expected[32];
            snprintf(expected, sizeof expected, "%llu:%02llu:%02llu",
                     static_cast<unsigned long long>(s / 3600),
                     static_cast<unsigned long long>(s / 60 % 60),
                     static_cast<unsigned long long>(s % 60));
            EXPECT_EQ(time, expected) << "cycle " << cycle;
            EXPECT_TRUE(shown.insert(time).second) << time << " twice";
        }
    }
}

// system-out holds one fact a line: real line feeds between the lines, while a line feed or any
// other control character inside a line's text stays a Control Picture (XML 1.0 allows none of
// them but the line feed, and text from outside cannot make a line of its own).
TEST(JunitReport, SystemOutLinesAreSeparatedByRealLineFeeds) {
    runner::RunStats stats;
    stats.test = "icc";
    stats.addCycle(false, 5000);
    stats.addDisconnection({"2026-01-01T00:00:01.000+00:00", 1, 0.5, true});
    stats.addDisconnection({"2026-01-01T00:00:02\n\x01", 1, 1.5, false});
    const std::string junit = runner::JunitReport(stats, {}, {true, "all good"});
    EXPECT_TRUE(XmlChars(junit));
    const size_t at = junit.find("<system-out>pass: ");
    ASSERT_NE(at, std::string::npos) << junit;
    const size_t start = at + sizeof "<system-out>" - 1;
    EXPECT_EQ(junit.substr(start, junit.find("</system-out>", at) - start),
              "pass: all good\n"
              "lost in cycle 1 at 2026-01-01T00:00:01.000+00:00: 0.5 s down, reconnected\n"
              "lost in cycle 1 at 2026-01-01T00:00:02\xe2\x90\x8a\xe2\x90\x81: 1.5 s down, "
              "not reconnected");
    EXPECT_EQ(junit.find("\xe2\x90\x8alost"), std::string::npos);
}

} // namespace

// Where a run is, in every report of it: a snapshot of a run still going says its state and is
// provisional, an outage under way counted up to the snapshot (once); the last report is final.
// The rack's page names its rack and reloads itself only while the rack runs.
TEST(Reports, ARunStillGoingSaysItsStateAndIsProvisional) {
    const struct {
        runner::ReaderState state;
        bool outage; // an outage under way since the start of cycle 3
        const char *name, *shown;
        uint64_t disconnections;
        double downtime;
    } cases[] = {
        {runner::ReaderState::Running, false, "running", "running since 10:20:00", 1, 0.5},
        {runner::ReaderState::Reconnecting, true, "reconnecting", "reconnecting since 10:22:05", 2,
         3.0},
        {runner::ReaderState::Done, false, "done", "done at 10:30:00", 1, 0.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        runner::RunStats run;
        run.test = "icc";
        run.startTime = "2026-12-18T10:20:00.000+01:00";
        run.endTime = "2026-12-18T10:30:00.000+01:00";
        run.state = c.state;
        run.stateSince = c.outage                 ? "2026-12-18T10:22:05.250+01:00"
                         : runner::Ended(c.state) ? run.endTime
                                                  : run.startTime;
        run.addDisconnection({"2026-12-18T10:21:00.000+01:00", 1, 0.5, true});
        if (c.outage)
            run.openOutage = runner::Disconnection{"2026-12-18T10:22:05.000+01:00", 3};
        const runner::RunStats stats = run.withOpenOutage(2.5);
        EXPECT_EQ(stats.withOpenOutage(2.5).disconnections, c.disconnections) << "counted once";
        runner::RunContext context;
        context.reader.id = "r";
        const runner::Verdict verdict{true, "ok"};
        const nlohmann::json j = nlohmann::json::parse(runner::JsonReport(stats, context, verdict));
        EXPECT_EQ(j["state"], c.name);
        EXPECT_EQ(j["state_since"], stats.stateSince);
        EXPECT_EQ(j["run_started_at"], run.startTime);
        EXPECT_EQ(j["updated_at"], run.endTime);
        EXPECT_EQ(j["provisional"], !runner::Ended(c.state));
        EXPECT_EQ(j["disconnections"], c.disconnections);
        EXPECT_DOUBLE_EQ(j["downtime_s"].get<double>(), c.downtime);
        EXPECT_EQ(j["disconnection_list"].back()["reconnected"], !c.outage);
        const std::string html = runner::HtmlReport(stats, context, verdict);
        EXPECT_EQ(html.find("PASS (provisional)") != std::string::npos, !runner::Ended(c.state));
        EXPECT_NE(html.find(c.shown), std::string::npos);

        runner::SummaryPage page{"<b>lab</b>.toml", !runner::Ended(c.state),
                                 "2026-12-18T10:20:00.000+01:00", run.endTime, 60};
        const runner::SummaryRow row = runner::SummaryRowOf(stats, context, verdict, "r.html");
        const std::string summary = runner::SummaryHtml({row}, page);
        EXPECT_NE(summary.find("<h1>Rack &lt;b&gt;lab&lt;/b&gt;.toml</h1>"), std::string::npos);
        EXPECT_NE(summary.find(c.shown), std::string::npos);
        EXPECT_EQ(summary.find("<meta http-equiv=\"refresh\" content=\"60\">") != std::string::npos,
                  page.running);
        EXPECT_EQ(summary.find("(provisional)") != std::string::npos, page.running);
        const nlohmann::json s = nlohmann::json::parse(runner::SummaryJson({row}, page));
        EXPECT_EQ(s["state"], page.running ? "running" : "done");
        EXPECT_EQ(s["rows"][0]["state"], c.name);
        EXPECT_EQ(s["rows"][0]["downtime_s"], c.downtime);
    }
}
