// The Prometheus text of a run's statistics: the samples from a small fixture with known counts
// and latencies, label values from outside escaped, the histogram's bounds on the latency
// buckets' edges, and the metrics options. The server is tested in metrics_server_test.cpp.
#include "runner/metrics/live.h"
#include "runner/metrics/server.h"
#include "runner/metrics/text.h"
#include "runner/options/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifdef QM_HAVE_HTTPLIB
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#endif

namespace {

using runner::MetricsSource;
using runner::PrometheusText;

// A run of two steps: "entry" with latencies either side of the bounds 1.024 ms and 2.048 ms, and
// "poll" with a refusal and a failure.
runner::RunStats Fixture() {
    runner::RunStats stats;
    stats.test = "icc";
    stats.steps.resize(2);
    runner::StepStats &entry = stats.steps[0];
    entry.name = "entry";
    entry.positive = 4;
    for (const uint64_t us : {1023, 1024, 2047, 20000000})
        entry.latency.add(us);
    runner::StepStats &poll = stats.steps[1];
    poll.name = "poll";
    poll.positive = 5;
    poll.negative = 2;
    poll.failures[4] = 3;
    poll.negativeCodes["71"] = 2;
    stats.cycles = 10;
    stats.failedCycles = 3;
    stats.disconnections = 2;
    stats.state = runner::ReaderState::Running;
    stats.startUnixSeconds = 1797500000.25;
    return stats;
}

bool Has(const std::string &text, const std::string &line) {
    return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(PrometheusText, SamplesOfOneReader) {
    const runner::RunStats stats = Fixture();
    const MetricsSource source{"bench-1", "/dev/ttyUSB0", "icc", "1.2.3", &stats, true, 5.0};
    const std::string text = PrometheusText({&source, 1});
    SCOPED_TRACE(text);
    for (
        const char *line : {
            "# TYPE quilmark_exchanges_total counter",
            R"(quilmark_exchanges_total{reader="bench-1",step="entry",outcome="positive"} 4)",
            R"(quilmark_exchanges_total{reader="bench-1",step="poll",outcome="positive"} 5)",
            R"(quilmark_exchanges_total{reader="bench-1",step="poll",outcome="refused"} 2)",
            R"(quilmark_exchanges_total{reader="bench-1",step="poll",outcome="failed"} 3)",
            R"(quilmark_cycles_total{reader="bench-1",result="passed"} 7)",
            R"(quilmark_cycles_total{reader="bench-1",result="failed"} 3)",
            "# TYPE quilmark_exchange_duration_seconds histogram",
            // 1023 us is under 1.024 ms; 1024 us is not (it is at least 1.024 ms).
            R"(quilmark_exchange_duration_seconds_bucket{reader="bench-1",step="entry",le="0.001024"} 1)",
            R"(quilmark_exchange_duration_seconds_bucket{reader="bench-1",step="entry",le="0.002048"} 3)",
            R"(quilmark_exchange_duration_seconds_bucket{reader="bench-1",step="entry",le="8.388608"} 3)",
            R"(quilmark_exchange_duration_seconds_bucket{reader="bench-1",step="entry",le="+Inf"} 4)",
            R"(quilmark_exchange_duration_seconds_sum{reader="bench-1",step="entry"} 20.004094)",
            R"(quilmark_exchange_duration_seconds_count{reader="bench-1",step="entry"} 4)",
            R"(quilmark_exchange_duration_seconds_bucket{reader="bench-1",step="poll",le="+Inf"} 0)",
            R"(quilmark_reader_connected{reader="bench-1"} 1)",
            R"(quilmark_disconnections_total{reader="bench-1"} 2)",
            R"(quilmark_run_info{reader="bench-1",port="/dev/ttyUSB0",test="icc",version="1.2.3"} 1)",
            "# TYPE quilmark_failures_total counter",
            R"(quilmark_failures_total{reader="bench-1",step="poll",code="link -4"} 3)",
            R"(quilmark_failures_total{reader="bench-1",step="poll",code="refused 71"} 2)",
            R"(quilmark_run_start_time_seconds{reader="bench-1"} 1797500000.25)",
            R"(quilmark_max_error_rate_ratio{reader="bench-1"} 0.05)",
        })
        EXPECT_TRUE(Has("\n" + text, line)) << line;
    // The copy a render callback takes under the lock renders the same text.
    const runner::RunStats copy = runner::MetricsSnapshot(stats);
    const MetricsSource fromCopy{"bench-1", "/dev/ttyUSB0", "icc", "1.2.3", &copy, true, 5.0};
    EXPECT_EQ(PrometheusText({&fromCopy, 1}), text);
}

// One reader in each state: 1 for its state and 0 for the four others, so a rule on
// state="reconnecting" tells a lost reader from one that is done; an outage under way already
// counts as a disconnection; the limit's ratio only for a reader that has one.
TEST(PrometheusText, OneReaderInEachState) {
    const struct {
        runner::ReaderState state;
        bool outageUnderWay;
        const char *name;
    } cases[] = {
        {runner::ReaderState::Connecting, false, "connecting"},
        {runner::ReaderState::Running, false, "running"},
        {runner::ReaderState::Reconnecting, true, "reconnecting"},
        {runner::ReaderState::Halted, false, "halted"},
        {runner::ReaderState::Done, false, "done"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        runner::RunStats stats = Fixture();
        stats.state = c.state;
        if (c.outageUnderWay)
            stats.openOutage = runner::Disconnection{"2026-12-18T10:00:00.000+00:00", 10};
        const runner::RunStats copy = runner::MetricsSnapshot(stats);
        const MetricsSource source{"r", "/dev/r", "icc", "1", &copy, false, std::nullopt};
        const std::string text = PrometheusText({&source, 1});
        for (const char *state : {"connecting", "running", "reconnecting", "halted", "done"})
            EXPECT_TRUE(Has(text, std::string(R"(quilmark_reader_state{reader="r",state=")") +
                                      state + "\"} " + (state == std::string(c.name) ? "1" : "0")))
                << state << "\n"
                << text;
        EXPECT_TRUE(Has(text, std::string(R"(quilmark_disconnections_total{reader="r"} )") +
                                  (c.outageUnderWay ? "3" : "2")))
            << text;
        EXPECT_EQ(text.find("quilmark_max_error_rate_ratio{"), std::string::npos) << text;
        // The copy of a copy (a run's last figures kept) counts the outage once.
        const runner::RunStats again = runner::MetricsSnapshot(copy);
        EXPECT_EQ(again.disconnections, copy.disconnections);
    }
}

TEST(PrometheusText, EachFamilyOnceWithEveryReaderInIt) {
    const runner::RunStats a = Fixture(), b = Fixture();
    const MetricsSource sources[] = {{"a", "/dev/a", "icc", "1", &a, true, 2.5},
                                     {"b", "/dev/b", "icc", "1", &b, false, std::nullopt}};
    const std::string text = PrometheusText(sources);
    // A family's samples follow its TYPE line, before the next family's.
    std::vector<std::string> families;
    size_t at = 0;
    while ((at = text.find("# TYPE ", at)) != std::string::npos) {
        at += 7;
        families.push_back(text.substr(at, text.find(' ', at) - at));
    }
    EXPECT_EQ(families, (std::vector<std::string>{
                            "quilmark_exchanges_total", "quilmark_cycles_total",
                            "quilmark_exchange_duration_seconds", "quilmark_reader_connected",
                            "quilmark_disconnections_total", "quilmark_reader_state",
                            "quilmark_run_start_time_seconds", "quilmark_max_error_rate_ratio",
                            "quilmark_failures_total", "quilmark_run_info"}));
    const size_t connectedType = text.find("# TYPE quilmark_reader_connected");
    const size_t disconnectionsType = text.find("# TYPE quilmark_disconnections_total");
    const size_t readerB = text.find(R"(quilmark_reader_connected{reader="b"} 0)");
    EXPECT_GT(readerB, connectedType);
    EXPECT_LT(readerB, disconnectionsType);
    EXPECT_NE(text.find(R"(quilmark_reader_connected{reader="a"} 1)"), std::string::npos);
}

TEST(PrometheusText, LabelValuesFromOutsideEscaped) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {R"(a"b)", R"(a\"b)"},
        {R"(a\b)", R"(a\\b)"},
        {"a\nb", R"(a\nb)"},
        {"r\xff", R"(r\\xFF)"}, // the stray byte as ReportText writes it, its backslash escaped
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        // Controls as a terminal shows them (an id with ESC or BEL, a port with CSI or OSC).
        {"r\x1b[2J\x07", "r\xe2\x90\x9b[2J\xe2\x90\x87"},
        {"p\xc2\x9b"
         "1\xc2\x9d",
         R"(p\\u009B1\\u009D)"},
        {"p\x9b", R"(p\\x9B)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(runner::MetricsLabelValue(c.in), c.out);
    }
    // A whole text with such a reader, port and step is one sample per line.
    runner::RunStats stats = Fixture();
    stats.steps[0].name = "x\"}\n y";
    const MetricsSource source{"r\n1", "p\xff\"", "icc", "1", &stats, true, std::nullopt};
    const std::string text = PrometheusText({&source, 1});
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const std::string line = text.substr(start, end - start);
        EXPECT_TRUE(line.starts_with("# ") || line.starts_with("quilmark_")) << line;
    }
    EXPECT_NE(text.find(R"(quilmark_run_info{reader="r\n1",port="p\\xFF\"",test="icc")"),
              std::string::npos);
}

TEST(PrometheusText, BoundsAreEdgesOfTheLatencyBuckets) {
    EXPECT_EQ(runner::kDurationBoundsMicros.front(), 1024u);
    EXPECT_LE(runner::kDurationBoundsMicros.back(), 10000000u);
    for (const uint64_t bound : runner::kDurationBoundsMicros) {
        SCOPED_TRACE(bound);
        EXPECT_EQ(runner::Histogram::BucketLow(runner::Histogram::BucketOf(bound)), bound);
    }
}

#ifndef _WIN32
// promtool, Prometheus' own checker, takes the text, also with label values from outside. It is
// installed with the project's packages (scripts/deps.sh).
TEST(PrometheusText, PromtoolChecksTheText) {
    const char *promtool = "/usr/bin/promtool";
    if (std::FILE *f = std::fopen(promtool, "r"))
        std::fclose(f);
    else
        GTEST_SKIP() << "no " << promtool;
    runner::RunStats stats = Fixture();
    stats.steps[1].name = "odd \"step\"\\";
    runner::RunStats other = stats;
    other.state = runner::ReaderState::Reconnecting;
    other.steps[1].negativeCodes["?\""] = 1;
    const MetricsSource sources[] = {
        {"bench-1/slot\n1", "r\xff", "icc", "1", &stats, true, 5.0},
        {"bench-2", "/dev/b", "icc", "1", &other, false, std::nullopt}};
    const std::string path = ::testing::TempDir() + "metrics_test.prom";
    std::ofstream(path) << PrometheusText(sources);
    const std::string command = std::string(promtool) + " check metrics < " + path + " 2>&1";
    std::FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p))
        output += buffer;
    EXPECT_EQ(pclose(p), 0) << output;
    EXPECT_EQ(output, "") << output;
    std::remove(path.c_str());
}
#endif

// The options: an address refused with the grammar's reason (status 2, before anything opens),
// and on a build without the HTTP server (Windows) --metrics-listen refused with that reason.
TEST(MetricsOptions, ListenAndFile) {
    const struct {
        std::vector<const char *> args;
        const char *error; // "" when it parses
    } cases[] = {
        {{"--metrics-listen", ":9464", "--metrics-file", "m.prom"}, ""},
        {{"--metrics-listen", "::1:9464"}, "an IPv6 address goes in brackets"},
        {{"--metrics-listen"}, "--metrics-listen: needs HOST:PORT"},
        {{"--metrics-listen", ":1", "--metrics-listen", ":2"}, "--metrics-listen given twice"},
        {{"--metrics-file", ""}, "--metrics-file needs a file name"},
    };
    for (const auto &c : cases) {
        std::vector<const char *> argv = {"quilmark-autotest", "--port", "P", "--test", "icc"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv[5]);
        runner::Options o;
        std::string error;
        const runner::CommandLine result =
            runner::ParseOptions(int(argv.size()), argv.data(), o, &error);
        const bool listens = std::string(argv[5]) == "--metrics-listen";
        if (listens && !runner::MetricsListenAvailable()) {
            EXPECT_EQ(result, runner::CommandLine::Bad);
            EXPECT_NE(error.find("--metrics-listen is not in this build"), std::string::npos)
                << error;
        } else if (*c.error) {
            EXPECT_EQ(result, runner::CommandLine::Bad);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        } else {
            ASSERT_EQ(result, runner::CommandLine::Run) << error;
            ASSERT_TRUE(o.metricsListen);
            EXPECT_EQ(o.metricsListen->host, "127.0.0.1");
            EXPECT_EQ(o.metricsListen->port, 9464);
            EXPECT_EQ(o.metricsFile, "m.prom");
        }
    }
}

// What LiveMetrics needs of a run (runner::Run has the same).
struct FakeRun {
    mutable std::mutex statsMutex;
    runner::RunStats stats = Fixture();
    bool up = true;
    bool connected() const { return up; }
};

TEST(LiveMetrics, EachReaderLiveThenItsLastFiguresKept) {
    runner::LiveMetrics live(
        {{"a", "/dev/a", "icc", "1", std::nullopt}, {"b", "/dev/b", "icc", "1", 10.0}});
    // Before any run is published: every reader there, nothing counted, not connected.
    std::string text = live.render();
    EXPECT_TRUE(Has(text, R"(quilmark_cycles_total{reader="b",result="passed"} 0)")) << text;
    EXPECT_TRUE(Has(text, R"(quilmark_reader_connected{reader="a"} 0)")) << text;
    auto run = std::make_unique<FakeRun>();
    live.publish(0, run.get());
    text = live.render();
    EXPECT_TRUE(Has(text, R"(quilmark_cycles_total{reader="a",result="passed"} 7)")) << text;
    EXPECT_TRUE(Has(text, R"(quilmark_reader_connected{reader="a"} 1)")) << text;
    EXPECT_TRUE(Has(text, R"(quilmark_reader_connected{reader="b"} 0)")) << text;
    // The run goes on: the next render sees it.
    {
        const std::lock_guard lock(run->statsMutex);
        run->stats.cycles = 20;
    }
    EXPECT_TRUE(Has(live.render(), R"(quilmark_cycles_total{reader="a",result="passed"} 17)"));
    // Withdrawn and gone: its last figures stay, not connected, its end state kept.
    {
        const std::lock_guard lock(run->statsMutex);
        run->stats.state = runner::ReaderState::Done;
    }
    live.publish<FakeRun>(0, nullptr);
    run.reset();
    text = live.render();
    EXPECT_TRUE(Has(text, R"(quilmark_cycles_total{reader="a",result="passed"} 17)")) << text;
    EXPECT_TRUE(Has(text, R"(quilmark_exchanges_total{reader="a",step="poll",outcome="failed"} 3)"))
        << text;
    EXPECT_TRUE(Has(text, R"(quilmark_reader_connected{reader="a"} 0)")) << text;
    EXPECT_TRUE(Has(text, R"(quilmark_reader_state{reader="a",state="done"} 1)")) << text;
    EXPECT_TRUE(Has(text, R"(quilmark_reader_state{reader="b",state="connecting"} 1)")) << text;
    EXPECT_TRUE(Has(text, R"(quilmark_max_error_rate_ratio{reader="b"} 0.1)")) << text;
}

} // namespace
