#include "runner/metrics_server.h"

#include "runner/reports.h"
#include "runner/terminal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#ifdef QM_HAVE_HTTPLIB
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace runner {

bool ParseListenAddress(std::string_view text, ListenAddress *address, std::string *error) {
    const auto bad = [&](const std::string &why) {
        *error = why;
        return false;
    };
    std::string_view host, port;
    if (text.starts_with('[')) {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return bad("an IPv6 address in brackets is followed by :PORT, as in [::1]:9464");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (host.empty())
            return bad("no address between the brackets");
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return bad("HOST:PORT or :PORT, as in 127.0.0.1:9464 or :9464");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos)
            return bad("an IPv6 address goes in brackets, as in [::1]:9464");
    }
    // A host name's length is bounded by DNS; printable ASCII without spaces covers names,
    // IPv4 and IPv6 addresses with a zone ("fe80::1%eth0").
    if (host.size() > 253)
        return bad("the host is longer than a host name can be");
    for (const char c : host)
        if (c <= ' ' || c > '~')
            return bad("the host holds a character no host name or address has");
    if (port.empty() || port.size() > 5)
        return bad("the port is a number from 0 to 65535");
    int n = 0;
    for (const char c : port) {
        if (c < '0' || c > '9')
            return bad("the port is a number from 0 to 65535");
        n = n * 10 + (c - '0');
    }
    if (n > 65535)
        return bad("the port is a number from 0 to 65535");
    address->host = host.empty() ? "127.0.0.1" : std::string(host);
    address->port = n;
    return true;
}

int MetricsIntervalMs() {
    constexpr int kIntervalMs = 15000;
    const char *text = std::getenv("QM_METRICS_INTERVAL_MS");
    if (text == nullptr || *text == '\0')
        return kIntervalMs;
    char *end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    return *end == '\0' && ms >= 1 && ms <= kIntervalMs ? int(ms) : kIntervalMs;
}

MetricsFile::MetricsFile(std::string path, Render render, int intervalMs)
    : path_(std::move(path)), render_(std::move(render)) {
    if (path_.empty())
        return;
    thread_ = std::thread([this, intervalMs] {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(intervalMs),
                               [this] { return stopping_; })) {
            lock.unlock();
            write();
            lock.lock();
        }
    });
}

MetricsFile::~MetricsFile() {
    stopWrites();
}

void MetricsFile::stopWrites() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool MetricsFile::write() {
    std::string error;
    if (WriteFileAtomically(path_, render_(), &error))
        return true;
    const std::lock_guard lock(mutex_);
    if (firstError_.empty()) {
        firstError_ = error;
        Complain("--metrics-file " + error);
    }
    return false;
}

bool MetricsFile::finish(std::string *error) {
    if (path_.empty())
        return true;
    stopWrites();
    write();
    *error = firstError_;
    return firstError_.empty();
}

#ifdef QM_HAVE_HTTPLIB

namespace {

// Connections a client can keep waiting at once; past them the accepting thread serves the next
// itself, so no more are accepted (the system's backlog holds them) until one is done.
constexpr size_t kWorkers = 4;
constexpr size_t kMaxQueued = 16;
// A client that sends or takes its request slower than this is dropped.
constexpr int kIoTimeoutSeconds = 3;
// GET /metrics has no body: anything larger is refused (413).
constexpr size_t kMaxBody = 1024;

// httplib's thread pool with a bound on the connections waiting for a worker.
class BoundedQueue final : public httplib::TaskQueue {
  public:
    BoundedQueue() : pool_(kWorkers) {}
    void enqueue(std::function<void()> fn) override {
        if (waiting_.fetch_add(1) >= kMaxQueued) {
            --waiting_;
            fn();
            return;
        }
        pool_.enqueue([this, fn = std::move(fn)] {
            --waiting_;
            fn();
        });
    }
    void shutdown() override { pool_.shutdown(); }

  private:
    std::atomic<size_t> waiting_{0};
    httplib::ThreadPool pool_;
};

} // namespace

bool MetricsListenAvailable() {
    return true;
}

struct MetricsServer::Impl {
    Render render;
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> ended{false};
    int port = 0;
};

MetricsServer::MetricsServer(Render render) : impl_(std::make_unique<Impl>()) {
    impl_->render = std::move(render);
}

MetricsServer::~MetricsServer() {
    stop();
}

bool MetricsServer::start(const ListenAddress &address, std::string *error) {
    // HOST:PORT as given, an IPv6 address in its brackets.
    std::string where = address.host;
    if (where.find(':') != std::string::npos)
        where.insert(0, 1, '[').push_back(']');
    where += ':';
    where += std::to_string(address.port);
    // The host resolved first, for a reason that names what is wrong with it.
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    if (const int rc = getaddrinfo(address.host.c_str(), nullptr, &hints, &found); rc != 0) {
        *error = where + ": " + gai_strerror(rc);
        return false;
    }
    freeaddrinfo(found);

    httplib::Server &s = impl_->server;
    // SO_REUSEADDR alone: a restarted runner binds again at once, but a second one on the same
    // port is refused (httplib's default SO_REUSEPORT would let both listen).
    s.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    s.new_task_queue = [] { return new BoundedQueue; };
    s.set_read_timeout(kIoTimeoutSeconds, 0);
    s.set_write_timeout(kIoTimeoutSeconds, 0);
    s.set_keep_alive_max_count(1); // one request per connection: no idle connection holds a worker
    s.set_payload_max_length(kMaxBody);
    s.Get("/metrics", [this](const httplib::Request &, httplib::Response &response) {
        response.set_content(impl_->render(), "text/plain; version=0.0.4; charset=utf-8");
    });

    errno = 0;
    int port = address.port;
    bool bound = false;
    if (port == 0) {
        port = s.bind_to_any_port(address.host);
        bound = port > 0;
    } else {
        bound = s.bind_to_port(address.host, port);
    }
    if (!bound) {
        *error = where + ": " + (errno ? std::strerror(errno) : "cannot listen there");
        return false;
    }
    impl_->port = port;
    impl_->thread = std::thread([this] {
        impl_->server.listen_after_bind();
        impl_->ended = true;
    });
    // Until it listens, httplib's stop() would not reach it: wait for that (a few microseconds).
    while (!s.is_running() && !impl_->ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

int MetricsServer::port() const {
    return impl_->port;
}

void MetricsServer::stop() {
    if (!impl_->thread.joinable())
        return;
    impl_->server.stop();
    impl_->thread.join();
}

#else // the build without the HTTP server

bool MetricsListenAvailable() {
    return false;
}

struct MetricsServer::Impl {};

MetricsServer::MetricsServer(Render) {}
MetricsServer::~MetricsServer() = default;

bool MetricsServer::start(const ListenAddress &, std::string *error) {
    *error = "this build has no HTTP server (use --metrics-file)";
    return false;
}

int MetricsServer::port() const {
    return 0;
}

void MetricsServer::stop() {}

#endif

} // namespace runner
