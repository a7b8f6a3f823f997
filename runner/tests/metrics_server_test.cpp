// /metrics served over HTTP by the runner's own server: the address grammar, the server's 404, a
// port that is taken, and hostile clients: heads past their bounds, a request dripped past its
// deadline, a reply not taken, and 200 clients holding half a request each while another is
// served and the server stops.
#include "runner/metrics/server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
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
