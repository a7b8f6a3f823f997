// Network serial ports: a port.h Port over TCP for the names
//   rfc2217://HOST:PORT   a serial port served with Telnet and the Com Port Control option
//                         (RFC 2217), as ser2net's "telnet(rfc2217)" accepter serves one: the
//                         port sets the baud rate, 8N1 and no flow control at the server, and
//                         fails with a reason when the server refuses one of them;
//   socket://HOST:PORT    raw TCP: the bytes as they are, the line settings are the server's.
// HOST is a name, an IPv4 address or an IPv6 address in brackets ("[::1]"); PORT a number. The
// port follows the timeout rules of port.h on the socket's readiness, watches a stop request, and
// keeps its statuses in the terms of a serial line: a name that does not resolve or a connection
// refused is NoDevice, a connection reset or closed by the server is Gone (so a program
// reconnects as it does after an unplugged adapter), a setting the server refused Unsupported;
// failureReason() says which in words.
//
// Neither kind of port is authenticated or encrypted: serve them on localhost or a lab network
// only, and reach them from elsewhere through an SSH tunnel or a VPN.
#pragma once

#include "link/port.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qlink {

// The waits of setting up a connection. Production uses these values; tests shorten them.
struct NetTimeouts {
    uint32_t connectMs = 5000; // resolving the name and connecting
    uint32_t answerMs = 3000;  // each of the Telnet negotiation and the settings' answers
};

// A network port (POSIX sockets or Winsock; opens only network names).
std::unique_ptr<Port> MakeNetworkPort(NetTimeouts timeouts = {});

// The parts of a network port's name.
struct NetworkPortName {
    bool telnet = false; // rfc2217:// (else socket://)
    std::string host;    // without the brackets of an IPv6 address
    std::string port;    // decimal, 1 to 65535
};
// Splits name; false (with why, for the operator) when it is no well-formed network port name.
bool ParseNetworkPortName(const char *name, NetworkPortName *parts, std::string *why);

} // namespace qlink
