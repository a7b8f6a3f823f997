// The server's sockets on POSIX: the listener bound, the per-address key and the reset close.
#include "runner/metrics/sockets.h"

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace runner {

// Whom a connection counts against for the per-address cap: an IPv4 address, or the /64 of an
// IPv6 one (what one host is usually given); an IPv4 address mapped into IPv6 counts as itself.
std::string AddressKey(const sockaddr_storage &a) {
    if (a.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(a);
        return std::string(reinterpret_cast<const char *>(&in.sin_addr), 4);
    }
    if (a.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(a);
        const auto *b = reinterpret_cast<const char *>(&in6.sin6_addr);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
            return std::string(b + 12, 4);
        return std::string(b, 8);
    }
    return {};
}

// Closes a connection that is given up (its deadline passed, a newer one took its place, the
// server stops) with a reset: the system drops what is still unsent at once, instead of keeping
// it, and the connection, for a client that takes nothing.
void Abort(int fd) {
    const linger now{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd);
}

int BindListener(const ListenAddress &address, const std::string &where, int *port,
                 std::string *error) {
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    const std::string service = std::to_string(address.port);
    if (const int rc = getaddrinfo(address.host.c_str(), service.c_str(), &hints, &found);
        rc != 0) {
        *error = where + ": " + gai_strerror(rc);
        return -1;
    }
    // The first of the host's addresses that can be bound.
    int fd = -1, lastError = 0;
    for (const addrinfo *ai = found; ai && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        // SO_REUSEADDR alone: a restarted runner binds again at once, but a second one on the
        // same port is refused (SO_REUSEPORT would let both listen, each getting half the scrapes).
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 128) != 0) {
            lastError = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        *error = where + ": " + (lastError ? std::strerror(lastError) : "cannot listen there");
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
    *port =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 &>(bound).sin6_port
                                          : reinterpret_cast<const sockaddr_in &>(bound).sin_port);
    return fd;
}

} // namespace runner
