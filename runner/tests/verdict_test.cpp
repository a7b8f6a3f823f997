// The verdict of a run from its end and its error rate, the command line as the reports show it,
// and the refusal of report.json files --merge cannot use.
#include "runner/rack/merge.h"
#include "runner/reports/verdict.h"
#include "runner/run/context.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

using runner::StopReason;

TEST(Verdict, FailsOnTheLimitTheLinkAndAPlannedRunCutShort) {
    const struct {
        const char *what;
        StopReason reason;
        bool connected;
        uint64_t cycles, failed;
        std::optional<double> limit;
        bool bounded;
        bool pass, overLimit, endFailed;
        const char *text; // the start of the reason
    } cases[] = {
        {"under the limit", StopReason::Cycles, true, 100, 4, 5.0, true, true, false, false,
         "error rate 4.00 % within 5 % (4 of 100 cycles failed)"},
        {"at the limit", StopReason::Cycles, true, 100, 5, 5.0, true, true, false, false,
         "error rate 5.00 % within 5 %"},
        {"over the limit", StopReason::Duration, true, 1000, 72, 5.0, true, false, true, false,
         "error rate 7.20 % over the limit of 5 % (72 of 1000 cycles failed)"},
        {"no limit", StopReason::Cycles, true, 10, 9, std::nullopt, true, true, false, false,
         "error rate 90.00 %, no limit given"},
        {"never connected", StopReason::Port, false, 0, 0, 5.0, true, false, false, true,
         "no connection to the reader (port)"},
        {"reconnect timeout", StopReason::ReconnectTimeout, true, 7, 1, std::nullopt, true, false,
         false, true, "stopped: reconnect-timeout after 1 of 7 cycles failed"},
        {"outage with --no-reconnect", StopReason::Outage, true, 7, 1, std::nullopt, false, false,
         false, true, "stopped: outage"},
        {"stop-on-error", StopReason::StopOnError, true, 3, 1, std::nullopt, true, false, false,
         true, "stopped: stop-on-error after 1 of 3 cycles failed"},
        {"a signal cuts a planned run short", StopReason::Signal, true, 3, 0, 5.0, true, false,
         false, true, "stopped by SIGTERM before the planned end, after 0 of 3 cycles failed"},
        {"a signal ends a run without a bound", StopReason::Signal, true, 3, 0, 5.0, false, true,
         false, false, "error rate 0.00 % within 5 %"},
        {"over the limit and cut short", StopReason::Outage, true, 2, 2, 5.0, true, false, true,
         true, "stopped: outage"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        runner::RunStats stats;
        for (uint64_t i = 0; i < c.cycles; ++i)
            stats.addCycle(i < c.failed, 1000);
        stats.stopReason = c.reason;
        stats.signal = c.reason == StopReason::Signal ? SIGTERM : 0;
        runner::RunContext context;
        context.maxErrorRate = c.limit;
        context.bounded = c.bounded;
        const runner::Verdict v = runner::VerdictOf(stats, context, c.connected);
        EXPECT_EQ(v.pass, c.pass);
        EXPECT_EQ(v.overLimit, c.overLimit);
        EXPECT_EQ(v.endFailed, c.endFailed);
        EXPECT_EQ(v.reason.rfind(c.text, 0), 0u) << v.reason;
    }
}

TEST(Verdict, TheCommandLineMasksTheKeyAndQuotesForTheShell) {
    const char *argv[] = {"quilmark-autotest", "--key",      "7A 3C 95 E1 D0 4B",
                          "--operator",        "Ann O'Neil", "--port",
                          "/dev/ttyUSB0",      "--set",      "key=7A3C95E1D04B"};
    EXPECT_EQ(runner::CommandLineOf(9, argv),
              "quilmark-autotest --key '************' --operator 'Ann O'\\''Neil' --port "
              "/dev/ttyUSB0 --set 'key=***'");
    // A network port's user part is no more shown than it is kept.
    const char *network[] = {"quilmark-autotest", "--port", "rfc2217://user:secret@reader:4001",
                             "--port=socket://secret@reader:4002"};
    EXPECT_EQ(runner::CommandLineOf(4, network),
              "quilmark-autotest --port 'rfc2217://***@reader:4001' "
              "'--port=socket://***@reader:4002'");
}

// A report.json of a reader that passed.
const std::string kGoodReport = R"({"format": "quilmark-autotest-report/2",
        "reader": {"id": "a", "port": "/dev/x"}, "host": "h", "test": "icc",
        "verdict": "pass", "verdict_reason": "ok", "cycles": 4, "failed_cycles": 1,
        "error_rate": 25.0, "disconnections": 0, "downtime_s": 0,
        "cycle_duration_ms": {"p99": 12.5},
        "error_rate_blocks": {"blocks": [{"failed": 1, "cycles": 4}]}})";

TEST(Merge, AReportThatCannotBeUsedIsRefusedWithItsReason) {
    const std::string &good = kGoodReport;
    runner::SummaryRow row;
    std::string error;
    ASSERT_TRUE(runner::SummaryRowFromJson(good, &row, &error)) << error;
    EXPECT_EQ(row.id, "a");
    EXPECT_EQ(row.blockRates, std::vector<double>{25.0});

    auto with = [&](const std::string &from, const std::string &to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // A report written before reports said where the run was has no state; a snapshot's state
    // makes its row provisional.
    EXPECT_EQ(row.state, "");
    EXPECT_FALSE(row.provisional);
    ASSERT_TRUE(
        runner::SummaryRowFromJson(with(R"("host": "h")", R"("host": "h", "state": "reconnecting",
             "state_since": "2026-12-18T10:31:01.789+00:00")"),
                                   &row, &error))
        << error;
    EXPECT_EQ(row.state, "reconnecting");
    EXPECT_EQ(row.stateSince, "2026-12-18T10:31:01.789+00:00");
    EXPECT_TRUE(row.provisional);
    const struct {
        std::string text;
        const char *error;
    } cases[] = {
        {"", "not a JSON object"},
        {"[1, 2]", "not a JSON object"},
        {good.substr(0, good.size() / 2), "not a JSON object"},
        {std::string(100, '[') + std::string(100, ']'), "nested deeper than 32 levels"},
        {with("report/2", "report/1"), "format \"quilmark-autotest-report/1\""},
        {with(R"("verdict": "pass")", R"("verdict": "maybe")"), "field verdict is neither"},
        {with(R"("cycles": 4)", R"("cycles": -4)"), "no count field cycles"},
        {with(R"("failed_cycles": 1)", R"("failed_cycles": 5)"), "more failed cycles"},
        {with(R"("error_rate": 25.0)", R"("error_rate": 1e9)"), "field error_rate out of range"},
        {with(R"("id": "a")", R"("id": 7)"), "no text field id"},
        {with(R"("id": "a")", R"("id": ")" + std::string(5000, 'x') + "\""),
         "field id is longer than"},
        {with(R"({"failed": 1, "cycles": 4})", R"({"failed": 5, "cycles": 4})"),
         "a bad entry in error_rate_blocks"},
        {with(R"("host": "h")", R"("host": "h", "state": "<b>lost</b>", "state_since": "")"),
         "field state is not a state"},
        {with(R"("host": "h")", R"("host": "h", "state": "done")"), "field state is not a state"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_FALSE(runner::SummaryRowFromJson(c.text, &row, &error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

// More readers than are merged: those past the bound are each named, and the rack fails even
// though every reader merged passed.
TEST(Merge, ReadersPastTheBoundAreNamedAndTheRackFails) {
    namespace fs = std::filesystem;
    const qmtest::ScratchDir base("qm-merge");
    const fs::path rack = fs::path(base.path()) / "rack";
    const size_t extra = 4;
    for (size_t i = 0; i < runner::kMaxMergedReports + extra; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "r%05zu", i);
        fs::create_directories(rack / name);
        std::ofstream(rack / name / "report.json") << kGoodReport;
    }
    const runner::Merged merged = runner::MergeReports({rack.string()}, base.path());
    EXPECT_EQ(merged.leftOut, extra);
    ASSERT_EQ(merged.rows.size(), runner::kMaxMergedReports + 1);
    EXPECT_FALSE(runner::RackPasses(merged.rows));
    EXPECT_EQ(merged.rows.back().id, "(left out)");
    EXPECT_FALSE(merged.rows.back().pass);
    EXPECT_NE(merged.rows.back().reason.find("4 readers left out past 4096 reports, the first " +
                                             (rack / "r04096").generic_string()),
              std::string::npos)
        << merged.rows.back().reason;
    ASSERT_EQ(merged.errors.size(), extra);
    for (size_t i = 0; i < extra; ++i)
        EXPECT_EQ(merged.errors[i], (rack / ("r0409" + std::to_string(6 + i))).generic_string() +
                                        ": left out: more than 4096 reports");
    // The whole of --merge: exit status 1, and the summary's verdict fail.
    EXPECT_EQ(runner::RunMerge({rack.string()}, base.path()), 1);
    const std::string summary = qmtest::ScratchDir::read(base.file("summary.json"));
    EXPECT_NE(summary.find("\"verdict\": \"fail\""), std::string::npos);
}

} // namespace
