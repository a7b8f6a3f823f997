#include "runner/metrics/server.h"

#include "runner/metrics/http.h"
#include "runner/metrics/sockets.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <map>
#include <vector>

namespace runner {

// The server is a poll() loop on one thread: it accepts, reads each request head into a buffer
// bounded by MetricsServerLimits, answers it and closes. Nothing a client does blocks the loop
// (every socket is non-blocking), and no client holds anything but its own connection slot, which
// it loses at its deadline or to a newer client when the slots are full. More GET routes are more
// paths in answer(); a reply that streams is a connection that stays in its reply state, and TLS a
// layer under the connection's reads and writes, in the same loop.

namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
    int fd = -1;
    std::string address; // AddressKey
    // Request: reading the head, until requestMs after the accept. Reply: sending, until replyMs
    // after the head was complete. Linger: sent and shut for writing, reading what the client
    // still sends (a body, say) and dropping it until it closes or the same deadline, so that
    // the close does not reset the connection before the client has read the reply.
    enum class State { Request, Reply, Linger } state = State::Request;
    Clock::time_point deadline;
    std::string in;       // the head so far, at most maxHead + 1 bytes
    size_t lineStart = 0; // where the line not yet ended begins
    size_t requestLineEnd = 0;
    size_t headers = 0;
    bool bodyTooLarge = false;
    std::string out; // the reply
    size_t sent = 0;
    bool closeAfterReply = false; // a refused request: no linger
};

} // namespace

bool MetricsListenAvailable() {
    return true;
}

struct MetricsServer::Impl {
    Render render;
    MetricsServerLimits limits;
    int listener = -1;
    int wake[2] = {-1, -1}; // a byte written to wake[1] ends the loop
    std::thread thread;
    int port = 0;
    std::list<Connection> connections; // the oldest first
    Clock::time_point acceptPausedUntil;

    void run();
    void acceptAll(Clock::time_point now);
    bool makeRoom(const std::string &address);
    bool evictOldest(const std::string *address);
    bool service(Connection &c, Clock::time_point now);
    bool readRequest(Connection &c, Clock::time_point now);
    bool answer(Connection &c, Clock::time_point now);
    bool send(Connection &c, const Reply &reply, bool headOnly, bool closeAfter,
              Clock::time_point now);
    bool write(Connection &c);
    bool drain(Connection &c);
    void closeAll();
};

MetricsServer::MetricsServer(Render render, const MetricsServerLimits &limits)
    : impl_(std::make_unique<Impl>()) {
    impl_->render = std::move(render);
    impl_->limits = limits;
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
    if (impl_->listener >= 0) {
        *error = where + ": already listening";
        return false;
    }
    const int fd = BindListener(address, where, &impl_->port, error);
    if (fd < 0)
        return false;
    if (pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = where + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    impl_->listener = fd;
    impl_->thread = std::thread([this] { impl_->run(); });
    return true;
}

int MetricsServer::port() const {
    return impl_->port;
}

void MetricsServer::stop() {
    if (impl_->thread.joinable()) {
        const char byte = 0;
        while (::write(impl_->wake[1], &byte, 1) < 0 && errno == EINTR) {
        }
        impl_->thread.join();
    }
    for (int *fd : {&impl_->listener, &impl_->wake[0], &impl_->wake[1]})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

void MetricsServer::Impl::run() {
    std::vector<pollfd> fds;
    for (;;) {
        Clock::time_point now = Clock::now();
        for (auto it = connections.begin(); it != connections.end();) {
            if (now >= it->deadline) {
                Abort(it->fd);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        const bool accepting = now >= acceptPausedUntil;
        Clock::time_point next = accepting ? Clock::time_point::max() : acceptPausedUntil;
        fds.clear();
        fds.push_back({wake[0], POLLIN, 0});
        fds.push_back({listener, short(accepting ? POLLIN : 0), 0});
        for (const Connection &c : connections) {
            fds.push_back({c.fd, short(c.state == Connection::State::Reply ? POLLOUT : POLLIN), 0});
            next = std::min(next, c.deadline);
        }
        int timeoutMs = -1;
        if (next != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
            timeoutMs = int(std::clamp<decltype(left)>(left, 0, 60000));
        }
        if (poll(fds.data(), fds.size(), timeoutMs) < 0) {
            if (errno != EINTR) // out of memory for the poll set: try again shortly
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (fds[0].revents != 0)
            break;
        now = Clock::now();
        size_t i = 2;
        for (auto it = connections.begin(); it != connections.end(); ++i) {
            if (fds[i].revents == 0 || service(*it, now)) {
                ++it;
            } else {
                close(it->fd);
                it = connections.erase(it);
            }
        }
        if (fds[1].revents != 0)
            acceptAll(now);
    }
    closeAll();
}

void MetricsServer::Impl::closeAll() {
    for (const Connection &c : connections)
        Abort(c.fd);
    connections.clear();
}

void MetricsServer::Impl::acceptAll(Clock::time_point now) {
    static constexpr std::string_view kBusy = "HTTP/1.1 503 Service Unavailable\r\n"
                                              "Connection: close\r\nContent-Length: 0\r\n\r\n";
    // A bounded batch per turn, so that the connections under way get their turn too.
    for (int n = 0; n < 64; ++n) {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const int fd = accept4(listener, reinterpret_cast<sockaddr *>(&from), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Out of descriptors or memory: the listener would stay readable, so it is left
            // alone a little while instead of being polled in a busy loop.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                acceptPausedUntil = now + std::chrono::milliseconds(100);
            return;
        }
        std::string address = AddressKey(from);
        if (!makeRoom(address)) {
            (void)::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            close(fd);
            continue;
        }
        Connection &c = connections.emplace_back();
        c.fd = fd;
        c.address = std::move(address);
        c.deadline = now + std::chrono::milliseconds(limits.requestMs);
    }
}

bool MetricsServer::Impl::makeRoom(const std::string &address) {
    const auto same =
        size_t(std::count_if(connections.begin(), connections.end(),
                             [&](const Connection &c) { return c.address == address; }));
    if (same >= limits.maxPerAddress && !evictOldest(&address))
        return false;
    return connections.size() < limits.maxConnections || evictOldest(nullptr);
}

// Closes the oldest connection that is only lingering, else the oldest still sending its
// request (of that address when one is given). A connection being sent its reply is kept.
bool MetricsServer::Impl::evictOldest(const std::string *address) {
    for (const Connection::State state : {Connection::State::Linger, Connection::State::Request}) {
        const auto it =
            std::find_if(connections.begin(), connections.end(), [&](const Connection &c) {
                return c.state == state && (!address || c.address == *address);
            });
        if (it != connections.end()) {
            Abort(it->fd);
            connections.erase(it);
            return true;
        }
    }
    return false;
}

bool MetricsServer::Impl::service(Connection &c, Clock::time_point now) {
    switch (c.state) {
    case Connection::State::Request:
        return readRequest(c, now);
    case Connection::State::Reply:
        return write(c);
    case Connection::State::Linger:
        return drain(c);
    }
    return false;
}

bool MetricsServer::Impl::readRequest(Connection &c, Clock::time_point now) {
    // Never more than the head may hold and one byte to tell that it is over.
    char buffer[4096];
    const size_t room = limits.maxHead + 1 - c.in.size();
    const ssize_t n = recv(c.fd, buffer, std::min(sizeof buffer, room), 0);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0)
        return false; // closed before its request was whole
    c.in.append(buffer, size_t(n));
    for (;;) {
        const bool first = c.requestLineEnd == 0;
        const size_t bound = first ? limits.maxRequestLine : limits.maxHeaderLine;
        const int tooLong = first ? 414 : 431;
        const size_t end = c.in.find('\n', c.lineStart);
        if (end == std::string::npos) {
            // The line not yet ended is already too long (its CR may still come).
            if (c.in.size() - c.lineStart > bound + 1)
                return send(c, {tooLong, {}, {}}, false, true, now);
            if (c.in.size() > limits.maxHead)
                return send(c, {431, {}, {}}, false, true, now);
            return true;
        }
        if (end == c.lineStart || c.in[end - 1] != '\r') // a line ends with CR LF
            return send(c, {400, {}, {}}, false, true, now);
        const std::string_view line(c.in.data() + c.lineStart, end - 1 - c.lineStart);
        if (line.size() > bound)
            return send(c, {tooLong, {}, {}}, false, true, now);
        c.lineStart = end + 1;
        if (c.lineStart > limits.maxHead)
            return send(c, {431, {}, {}}, false, true, now);
        if (first) {
            c.requestLineEnd = end - 1;
            if (c.requestLineEnd == 0) // an empty line first
                return send(c, {400, {}, {}}, false, true, now);
            continue;
        }
        if (line.empty())
            return answer(c, now);
        if (++c.headers > limits.maxHeaders)
            return send(c, {431, {}, {}}, false, true, now);
        // Of the headers only the body's length matters: the body is never read, and one larger
        // than a GET could need is refused. A line without a colon is left alone.
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos ||
            !EqualsNoCase(line.substr(0, colon), "content-length"))
            continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
            return send(c, {400, {}, {}}, false, true, now);
        if (value.find_first_not_of('0') != std::string_view::npos &&
            (value.size() - value.find_first_not_of('0') > 9 ||
             std::stoul(std::string(value)) > limits.maxBody))
            c.bodyTooLarge = true;
    }
}

bool MetricsServer::Impl::answer(Connection &c, Clock::time_point now) {
    const std::string_view line(c.in.data(), c.requestLineEnd);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return send(c, {400, {}, {}}, false, true, now);
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    const bool known =
        std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods);
    const bool printable = std::all_of(target.begin(), target.end(), [](char ch) {
        return static_cast<unsigned char>(ch) > ' ' && ch != 0x7f;
    });
    std::string path;
    if (!known || target.empty() || !printable ||
        (version != "HTTP/1.1" && version != "HTTP/1.0") || !DecodePath(target, &path))
        return send(c, {400, {}, {}}, false, true, now);
    const bool head = method == "HEAD";
    if (c.bodyTooLarge)
        return send(c, {413, {}, {}}, head, false, now);
    if ((method == "GET" || head) && path == "/metrics")
        return send(c, {200, "text/plain; version=0.0.4; charset=utf-8", render()}, head, false,
                    now);
    return send(c, {404, {}, {}}, head, false, now);
}

bool MetricsServer::Impl::send(Connection &c, const Reply &reply, bool headOnly, bool closeAfter,
                               Clock::time_point now) {
    c.in = std::string(); // the head is done with: its memory goes back at once
    c.out = ReplyBytes(reply, headOnly);
    c.sent = 0;
    c.closeAfterReply = closeAfter;
    c.state = Connection::State::Reply;
    c.deadline = now + std::chrono::milliseconds(limits.replyMs);
    return write(c);
}

bool MetricsServer::Impl::write(Connection &c) {
    while (c.sent < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.sent += size_t(n);
    }
    if (c.closeAfterReply)
        return false;
    c.out = std::string();
    shutdown(c.fd, SHUT_WR);
    c.state = Connection::State::Linger;
    return true;
}

bool MetricsServer::Impl::drain(Connection &c) {
    char buffer[4096];
    const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    return n > 0;
}

} // namespace runner
