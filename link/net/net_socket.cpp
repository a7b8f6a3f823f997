// What the platforms' socket files share: the words for a connection that failed.
#include "link/net/net_socket.h"

#include <cerrno>

namespace qlink::net {

// A colon in host marks an IPv6 address, and the brackets keep its colons apart from the port's:
// "::1" and "4000" give "[::1]:4000".
std::string Label(const std::string &host, const std::string &port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// The socket field keeps its default kNoSocket, so a failed result holds nothing to close.
Connected Failure(PortStatus status, int error, std::string reason) {
    Connected c;
    c.status = status;
    c.error = error;
    c.reason = std::move(reason);
    return c;
}

// The error is kept unchanged in the result; only the status groups several errno values.
Connected ConnectFailure(int error, const std::string &label) {
    switch (error) {
    case ECONNREFUSED:
        return Failure(PortStatus::NoDevice, error,
                       "connection refused by " + label + " (nothing listens there)");
    case ETIMEDOUT:
        return Failure(PortStatus::NoDevice, error, "no answer from " + label);
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
        return Failure(PortStatus::NoDevice, error, label + " unreachable: " + ErrorText(error));
    // Refused permission gets its own status, apart from a peer that cannot be reached.
    case EACCES:
    case EPERM:
        return Failure(PortStatus::Access, error,
                       "connecting to " + label + ": " + ErrorText(error));
    default:
        return Failure(PortStatus::Io, error, "connecting to " + label + ": " + ErrorText(error));
    }
}

} // namespace qlink::net
