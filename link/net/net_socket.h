// The few socket calls a network port makes, in one place so each platform has its own small
// file of them (net_socket_posix.cpp, net_socket_win32.cpp over Winsock). Errors come back as
// errno values on every platform.
#pragma once

#include "link/port.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qlink {
class Cancel;
}

namespace qlink::net {

#ifdef _WIN32
using Socket = std::uintptr_t; // a Winsock SOCKET
constexpr Socket kNoSocket = ~Socket{0};
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
#endif

// The monotonic clock in nanoseconds.
int64_t NowNs();

// A few words for an errno value a socket call gave (the C library's own text where it has one).
std::string ErrorText(int error);

// A connected TCP socket (non-blocking, TCP_NODELAY), or why there is none.
struct Connected {
    Socket socket = kNoSocket;
    PortStatus status = PortStatus::Ok;
    int error = 0;      // the errno behind a failure, 0 for none
    std::string reason; // what failed, in a few words ("name not resolved: ...")
};
// Resolves host (a name, an IPv4 address or an IPv6 address without brackets) and connects to
// the first of its addresses that accepts, all by deadlineNs. A stop request ends the wait.
Connected Connect(const std::string &host, const std::string &port, int64_t deadlineNs,
                  const Cancel *cancel);

// What the platform files share (net_socket.cpp): HOST:PORT as messages name it (an IPv6 address
// in brackets), a Connected that failed, and the status and words for an errno value a connect
// gave ("connection refused by HOST:PORT (nothing listens there)").
std::string Label(const std::string &host, const std::string &port);
Connected Failure(PortStatus status, int error, std::string reason);
Connected ConnectFailure(int error, const std::string &label);

enum class Wait { Ready, TimedOut, Cancelled, Failed };
// Waits until socket is readable (or writable), deadlineNs passes or cancel is requested. A
// socket whose peer went away counts as ready: the next call says what happened.
Wait WaitFor(Socket socket, bool writable, int64_t deadlineNs, const Cancel *cancel, int *error);

enum class Io { Done, WouldBlock, Closed, Failed };
// One non-blocking send or receive. Receive gives Closed when the peer closed the connection.
Io Send(Socket socket, const uint8_t *data, size_t count, size_t *sent, int *error);
Io Receive(Socket socket, uint8_t *data, size_t count, size_t *got, int *error);

void Close(Socket socket);

} // namespace qlink::net
