// The HTTP server's sockets (POSIX): binding the listener, the key a connection counts against
// per address, and the close that resets a connection given up.
#pragma once

#include "runner/metrics/settings.h"

#include <string>

#include <sys/socket.h>

namespace runner {

// The first of the host's addresses that can be bound, listening and non-blocking; the port it
// got in port (the one chosen for port 0). -1 with "WHERE: reason" in error.
int BindListener(const ListenAddress &address, const std::string &where, int *port,
                 std::string *error);

// Whom a connection counts against for the per-address cap: an IPv4 address, or the /64 of an
// IPv6 one (what one host is usually given); an IPv4 address mapped into IPv6 counts as itself.
std::string AddressKey(const sockaddr_storage &a);

// Closes a connection that is given up (its deadline passed, a newer one took its place, the
// server stops) with a reset: the system drops what is still unsent at once, instead of keeping
// it, and the connection, for a client that takes nothing.
void Abort(int fd);

} // namespace runner
