#include "runner/metrics/server.h"

#include "runner/metrics/server_impl.h"
#include "runner/metrics/sockets.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

namespace runner {

// The server is a poll() loop on one thread: it accepts, reads each request head into a buffer
// bounded by MetricsServerLimits, answers it and closes. Nothing a client does blocks the loop
// (every socket is non-blocking), and no client holds anything but its own connection slot, which
// it loses at its deadline or to a newer client when the slots are full. More GET routes are more
// paths in answer(); a reply that streams is a connection that stays in its reply state. TLS
// (--web-config) is a layer under each connection's reads and writes (tls.h), in the same loop:
// its handshake is the first reads and writes of the request, under the request's deadline.

bool MetricsListenAvailable() {
    return true;
}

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

bool MetricsServer::secure(const WebConfig &config, std::string *error) {
    if (config.tls && !(impl_->tls = TlsContext::Make(*config.tls, error)))
        return false;
    impl_->auth = BasicAuth(config.users);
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
    // A TLS write to a peer that has gone fails with EPIPE on this thread instead of a SIGPIPE
    // (OpenSSL writes to the socket without MSG_NOSIGNAL).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // A request whose bytes TLS has already taken off the socket is read without waiting.
    const auto buffered = [](const Connection &c) {
        return c.state == Connection::State::Request && c.stream.pending();
    };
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
        bool anyBuffered = false;
        for (const Connection &c : connections) {
            const short wanted = c.state == Connection::State::Reply ? POLLOUT : POLLIN;
            fds.push_back(
                {c.fd, c.state == Connection::State::Linger ? wanted : c.stream.events(wanted), 0});
            next = std::min(next, c.deadline);
            anyBuffered = anyBuffered || buffered(c);
        }
        int timeoutMs = -1;
        if (next != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
            timeoutMs = int(std::clamp<decltype(left)>(left, 0, 60000));
        }
        if (anyBuffered)
            timeoutMs = 0;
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
            if ((fds[i].revents == 0 && !buffered(*it)) || service(*it, now)) {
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
            if (!tls) // a TLS client could not read it
                (void)::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            close(fd);
            continue;
        }
        Connection &c = connections.emplace_back();
        c.fd = fd;
        if (tls && !c.stream.secure(*tls, fd)) {
            Abort(fd);
            connections.pop_back();
            continue;
        }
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

bool MetricsServer::Impl::send(Connection &c, const Reply &reply, bool headOnly, bool closeAfter,
                               Clock::time_point now) {
    // The head is done with: its memory goes back at once, wiped, as it may hold a password.
    OPENSSL_cleanse(c.in.data(), c.in.size());
    c.in = std::string();
    c.out = ReplyBytes(reply, headOnly);
    c.sent = 0;
    c.closeAfterReply = closeAfter;
    c.state = Connection::State::Reply;
    c.deadline = now + std::chrono::milliseconds(limits.replyMs);
    return write(c);
}

bool MetricsServer::Impl::write(Connection &c) {
    while (c.sent < c.out.size()) {
        const ssize_t n = c.stream.write(c.fd, c.out.data() + c.sent, c.out.size() - c.sent);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.sent += size_t(n);
    }
    if (c.closeAfterReply)
        return false;
    c.out = std::string();
    c.stream.closeNotify();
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
