// The Prometheus text of a run's statistics, and /metrics served over HTTP: the samples from a
// small fixture with known counts and latencies, label values from outside escaped, the histogram's
// bounds on the latency buckets' edges, the address grammar, and the server's 404, a port that is
// taken, and hostile clients: heads past their bounds, a request dripped past its deadline, a reply
// not taken, and 200 clients holding half a request each while another is served and the server
// stops.
#include "runner/metrics.h"
#include "runner/metrics_live.h"
#include "runner/metrics_server.h"
#include "runner/options.h"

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
    stats.cycles = 10;
    stats.failedCycles = 3;
    stats.disconnections = 2;
    return stats;
}

bool Has(const std::string &text, const std::string &line) {
    return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(PrometheusText, SamplesOfOneReader) {
    const runner::RunStats stats = Fixture();
    const MetricsSource source{"bench-1", "/dev/ttyUSB0", "icc", "1.2.3", &stats, true};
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
        })
        EXPECT_TRUE(Has("\n" + text, line)) << line;
    // The copy a render callback takes under the lock renders the same text.
    const runner::RunStats copy = runner::MetricsSnapshot(stats);
    const MetricsSource fromCopy{"bench-1", "/dev/ttyUSB0", "icc", "1.2.3", &copy, true};
    EXPECT_EQ(PrometheusText({&fromCopy, 1}), text);
}

TEST(PrometheusText, EachFamilyOnceWithEveryReaderInIt) {
    const runner::RunStats a = Fixture(), b = Fixture();
    const MetricsSource sources[] = {{"a", "/dev/a", "icc", "1", &a, true},
                                     {"b", "/dev/b", "icc", "1", &b, false}};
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
                            "quilmark_disconnections_total", "quilmark_run_info"}));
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
    const MetricsSource source{"r\n1", "p\xff\"", "icc", "1", &stats, true};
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
    const MetricsSource sources[] = {{"bench-1/slot\n1", "r\xff", "icc", "1", &stats, true},
                                     {"bench-2", "/dev/b", "icc", "1", &stats, false}};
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
    runner::LiveMetrics live({{"a", "/dev/a", "icc", "1"}, {"b", "/dev/b", "icc", "1"}});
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
    // Withdrawn and gone: its last figures stay, not connected.
    live.publish<FakeRun>(0, nullptr);
    run.reset();
    text = live.render();
    EXPECT_TRUE(Has(text, R"(quilmark_cycles_total{reader="a",result="passed"} 17)")) << text;
    EXPECT_TRUE(Has(text, R"(quilmark_exchanges_total{reader="a",step="poll",outcome="failed"} 3)"))
        << text;
    EXPECT_TRUE(Has(text, R"(quilmark_reader_connected{reader="a"} 0)")) << text;
}

TEST(ListenAddress, Grammar) {
    const struct {
        const char *text;
        const char *host; // nullptr: refused
        int port;
    } cases[] = {
        {":9464", "127.0.0.1", 9464},
        {"0.0.0.0:9464", "0.0.0.0", 9464},
        {"localhost:0", "localhost", 0},
        {"[::1]:9464", "::1", 9464},
        {"[::]:65535", "::", 65535},
        {"9464", nullptr, 0},
        {"::1:9464", nullptr, 0},
        {"[::1]9464", nullptr, 0},
        {"[]:9464", nullptr, 0},
        {"host:", nullptr, 0},
        {"host:65536", nullptr, 0},
        {"host:+80", nullptr, 0},
        {"host:123456", nullptr, 0},
        {"a b:80", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        runner::ListenAddress a;
        std::string error;
        const bool ok = runner::ParseListenAddress(c.text, &a, &error);
        EXPECT_EQ(ok, c.host != nullptr) << error;
        if (ok && c.host) {
            EXPECT_EQ(a.host, c.host);
            EXPECT_EQ(a.port, c.port);
        } else {
            EXPECT_NE(error, "");
        }
    }
    runner::ListenAddress a;
    std::string error;
    EXPECT_FALSE(runner::ParseListenAddress(std::string(254, 'a') + ":80", &a, &error));
}

#ifdef QM_HAVE_HTTPLIB

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A client connected to the server on loopback from the address from (any of 127.0.0.0/8).
int Connect(int port, const char *from = "127.0.0.1") {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What the server sends until it closes the connection, within 5 s (closed says whether it did).
std::string ReadAll(int fd, bool *closed) {
    std::string out;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    *closed = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
            return out;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            *closed = true;
            return out;
        }
        out.append(buffer, size_t(n));
    }
}

// The reply to request on a connection of its own, and whether the server closed it after.
std::string Ask(int port, const std::string &request, bool *closed) {
    const int fd = Connect(port);
    EXPECT_GE(fd, 0);
    // The server may stop reading a request it refuses: what is left unsent does not matter.
    (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply = ReadAll(fd, closed);
    close(fd);
    return reply;
}

int Status(const std::string &reply) {
    return reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

std::string Repeat(const std::string &text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

TEST(MetricsServer, ServesMetricsAnd404Elsewhere) {
    int renders = 0;
    runner::MetricsServer server([&] { return "m " + std::to_string(++renders) + "\n"; });
    std::string error;
    ASSERT_TRUE(server.start({"127.0.0.1", 0}, &error)) << error;
    ASSERT_GT(server.port(), 0);
    httplib::Client client("127.0.0.1", server.port());
    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(metrics->body, "m 1\n");
    EXPECT_EQ(metrics->get_header_value("Content-Type"),
              "text/plain; version=0.0.4; charset=utf-8");
    for (const char *path : {"/", "/metrics/x", "/metricsx", "/../metrics"}) {
        const auto other = client.Get(path);
        ASSERT_TRUE(other) << path;
        EXPECT_EQ(other->status, 404) << path;
    }
    // A body on a GET is refused unread past its bound.
    const auto big = client.Post("/metrics", std::string(1 << 20, 'x'), "text/plain");
    ASSERT_TRUE(big);
    EXPECT_NE(big->status, 200);
    EXPECT_EQ(renders, 1);
    server.stop();
    EXPECT_FALSE(client.Get("/metrics"));
}

TEST(MetricsServer, APortInUseIsRefusedWithTheReason) {
    runner::MetricsServer first([] { return std::string(); });
    std::string error;
    ASSERT_TRUE(first.start({"127.0.0.1", 0}, &error)) << error;
    runner::MetricsServer second([] { return std::string(); });
    EXPECT_FALSE(second.start({"127.0.0.1", first.port()}, &error));
    EXPECT_NE(error.find("127.0.0.1:" + std::to_string(first.port()) + ": "), std::string::npos)
        << error;
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    EXPECT_FALSE(second.start({"no-such-host.invalid", 9464}, &error));
    EXPECT_NE(error.find("no-such-host.invalid:9464: "), std::string::npos) << error;
}

TEST(MetricsServer, AClientThatSendsNothingHoldsNoOneElse) {
    runner::MetricsServer server([] { return std::string("m 1\n"); });
    std::string error;
    ASSERT_TRUE(server.start({"127.0.0.1", 0}, &error)) << error;
    // Silent connections, each half a request line, wait for the rest on workers of their own.
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(server.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(send(fd, "GET /met", 8, 0), 8);
        silent.push_back(fd);
    }
    httplib::Client client("127.0.0.1", server.port());
    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->body, "m 1\n");
    for (const int fd : silent)
        close(fd);
}

// The statuses and replies httplib gave before (the scrapers' view), from the server of our own.
TEST(MetricsServer, EachKindOfRequestGetsItsStatus) {
    runner::MetricsServer server([] { return std::string("m 1\n"); });
    std::string error;
    ASSERT_TRUE(server.start({"127.0.0.1", 0}, &error)) << error;
    const struct {
        const char *request;
        int status;
        const char *body;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", 200, "m 1\n"},
        {"GET /metrics HTTP/1.0\r\n\r\n", 200, "m 1\n"},
        {"GET /%6detrics?x=1 HTTP/1.1\r\n\r\n", 200, "m 1\n"},
        {"GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200, "m 1\n"},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", 200, ""},
        {"GET http://x/metrics HTTP/1.1\r\n\r\n", 404, ""},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 404, ""},
        {"OPTIONS /metrics HTTP/1.1\r\n\r\n", 404, ""},
        {"GET /metrics HTTP/1.1\r\ncontent-length: 1025\r\n\r\n", 413, ""},
        {"FOO /metrics HTTP/1.1\r\n\r\n", 400, ""},
        {"GET /metrics HTTP/2.0\r\n\r\n", 400, ""},
        {"GET /metrics\r\n\r\n", 400, ""},
        {"GET  /metrics HTTP/1.1\r\n\r\n", 400, ""},
        {"GET /metrics HTTP/1.1\nHost: x\n\n", 400, ""},
        {"GET /me%0atrics HTTP/1.1\r\n\r\n", 400, ""},
        {"GET /metrics%4 HTTP/1.1\r\n\r\n", 400, ""},
        {"GET /metrics HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, ""},
        {"\r\n", 400, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        bool closed = false;
        const std::string reply = Ask(server.port(), c.request, &closed);
        EXPECT_EQ(Status(reply), c.status) << reply;
        EXPECT_TRUE(closed);
        const size_t end = reply.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << reply;
        EXPECT_EQ(reply.substr(end + 4), c.body);
        EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
        if (c.status == 200) { // HEAD too: the length a GET gets
            EXPECT_NE(reply.find("\r\nContent-Length: 4\r\n"), std::string::npos) << reply;
        }
    }
}

// A head past any of its bounds (the runner's own) is refused and its connection closed, and
// one just within them is served.
TEST(MetricsServer, AHeadPastItsBoundsIsRefusedAndClosed) {
    runner::MetricsServer server([] { return std::string("m 1\n"); });
    std::string error;
    ASSERT_TRUE(server.start({"127.0.0.1", 0}, &error)) << error;
    const runner::MetricsServerLimits limits;
    const std::string get = "GET /metrics HTTP/1.1\r\n";
    const std::string kib = "X: " + std::string(1019, 'y') + "\r\n"; // 1 KiB with its CR LF
    const struct {
        const char *what;
        std::string request;
        int status;
    } cases[] = {
        {"a request line too long",
         "GET /" + std::string(limits.maxRequestLine, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"a request line without end", "GET /" + std::string(3 * limits.maxRequestLine, 'a'), 414},
        {"a header too long", get + "X: " + std::string(limits.maxHeaderLine, 'y') + "\r\n\r\n",
         431},
        {"too many headers", get + Repeat("X: y\r\n", int(limits.maxHeaders) + 1) + "\r\n", 431},
        {"a head too large", get + Repeat(kib, int(limits.maxHead / 1024)) + "\r\n", 431},
        {"headers without end", get + Repeat("X: y\r\n", 100000), 431},
        {"the longest request line",
         "GET /" + std::string(limits.maxRequestLine - 14, 'a') + " HTTP/1.1\r\n\r\n", 404},
        {"the longest header",
         get + "X: " + std::string(limits.maxHeaderLine - 3, 'y') + "\r\n\r\n", 200},
        {"the most headers", get + Repeat("X: y\r\n", int(limits.maxHeaders)) + "\r\n", 200},
        {"the largest head", get + Repeat(kib, int(limits.maxHead / 1024) - 1) + "\r\n", 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bool closed = false;
        const std::string reply = Ask(server.port(), c.request, &closed);
        EXPECT_EQ(Status(reply), c.status) << reply.substr(0, 80);
        EXPECT_TRUE(closed);
    }
}

// The request's deadline runs from the accept, however recent its last byte; the reply's from
// the end of the request, however much of it the client has taken.
TEST(MetricsServer, ARequestAndItsReplyHaveOneDeadlineEach) {
    runner::MetricsServerLimits limits;
    limits.requestMs = 300;
    limits.replyMs = 300;
    const std::string big(8 << 20, 'm');
    runner::MetricsServer server([&] { return big; }, limits);
    std::string error;
    ASSERT_TRUE(server.start({"127.0.0.1", 0}, &error)) << error;

    const int drip = Connect(server.port());
    ASSERT_GE(drip, 0);
    const auto start = Clock::now();
    bool closed = false;
    while (!closed && Clock::now() - start < std::chrono::seconds(5)) {
        pollfd p{drip, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) { // a byte every 50 ms until the server closes
            char c;
            closed = recv(drip, &c, 1, 0) <= 0;
        } else {
            (void)send(drip, "X", 1, MSG_NOSIGNAL);
        }
    }
    const auto took = Clock::now() - start;
    close(drip);
    EXPECT_TRUE(closed);
    EXPECT_GE(took, milliseconds(250));
    EXPECT_LT(took, milliseconds(1500));

    // A client that asks for 8 MiB and takes none of it is closed at the reply's deadline.
    const int idle = Connect(server.port());
    ASSERT_GE(idle, 0);
    const int small = 4096;
    setsockopt(idle, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string get = "GET /metrics HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(idle, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
    poll(nullptr, 0, 2 * limits.replyMs);
    const std::string reply = ReadAll(idle, &closed);
    close(idle);
    EXPECT_TRUE(closed) << reply.size();
    EXPECT_LT(reply.size(), big.size());
}

// 200 clients each holding half a request, half of them from the scraper's own address: a scrape
// is answered at once, no more of them are held than the caps allow (the oldest give way), and
// stop() closes them all at once.
TEST(MetricsServer, SlowClientsHoldNeitherTheListenerNorTheStop) {
    runner::MetricsServerLimits limits;
    limits.maxConnections = 16;
    limits.maxPerAddress = 4;
    runner::MetricsServer server([] { return std::string("m 1\n"); }, limits);
    std::string error;
    ASSERT_TRUE(server.start({"127.0.0.1", 0}, &error)) << error;
    std::vector<int> slow, local;
    for (int i = 0; i < 200; ++i) {
        const std::string from = i % 2 ? "127.0.0.1" : "127.0.1." + std::to_string(1 + i / 2);
        const int fd = Connect(server.port(), from.c_str());
        ASSERT_GE(fd, 0) << i;
        ASSERT_EQ(send(fd, "GET /met", 8, MSG_NOSIGNAL), 8);
        (i % 2 ? local : slow).push_back(fd);
    }
    auto start = Clock::now();
    httplib::Client client("127.0.0.1", server.port());
    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->body, "m 1\n");
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
    const auto held = [](const std::vector<int> &fds) {
        return std::count_if(fds.begin(), fds.end(), [](int fd) {
            pollfd p{fd, POLLIN, 0};
            return poll(&p, 1, 0) == 0;
        });
    };
    EXPECT_LE(held(local), 4);
    EXPECT_LE(held(slow) + held(local), 16);
    EXPECT_GT(held(slow) + held(local), 0);

    start = Clock::now();
    server.stop();
    EXPECT_LT(Clock::now() - start, milliseconds(500));
    slow.insert(slow.end(), local.begin(), local.end());
    EXPECT_EQ(held(slow), 0);
    for (const int fd : slow)
        close(fd);
}

#endif

} // namespace
