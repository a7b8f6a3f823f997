// The socket calls of the network port on Windows (Winsock 2): non-blocking sockets whose
// readiness is waited for with WSAEventSelect and WaitForMultipleObjects against steady-clock
// deadlines, the stop request's event (cancel.h) watched beside the socket's.
#include "link/cancel.h"
#include "link/net/net_socket.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// Winsock's headers first, then what builds on them.
#include <winsock2.h>

#include <mstcpip.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace qlink::net {

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string ErrorText(int error) {
    switch (error) {
    case ECONNREFUSED:
        return "connection refused";
    case ECONNRESET:
        return "connection reset";
    case ECONNABORTED:
        return "connection aborted";
    case ETIMEDOUT:
        return "timed out";
    case EHOSTUNREACH:
        return "no route to host";
    case ENETUNREACH:
        return "network unreachable";
    case ENETDOWN:
        return "network is down";
    case EADDRNOTAVAIL:
        return "address not available";
    case EAFNOSUPPORT:
        return "address family not supported";
    case EACCES:
        return "permission denied";
    case ENOBUFS:
        return "no buffer space";
    default:
        return std::strerror(error);
    }
}

namespace {

// Winsock is started once, when the first network port connects, and stays up for the process.
int StartWinsock() {
    static const int rc = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return rc;
}

// The errno nearest a Winsock error, as the link's reasons and statuses take them.
int ErrnoFromWsa(int wsa) {
    switch (wsa) {
    case 0:
        return 0;
    case WSAECONNREFUSED:
        return ECONNREFUSED;
    case WSAECONNRESET:
    case WSAENETRESET:
        return ECONNRESET;
    case WSAECONNABORTED:
        return ECONNABORTED;
    case WSAESHUTDOWN:
        return EPIPE;
    case WSAETIMEDOUT:
        return ETIMEDOUT;
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
        return EHOSTUNREACH;
    case WSAENETUNREACH:
        return ENETUNREACH;
    case WSAENETDOWN:
        return ENETDOWN;
    case WSAEADDRNOTAVAIL:
        return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
    case WSAEPFNOSUPPORT:
        return EAFNOSUPPORT;
    case WSAEACCES:
        return EACCES;
    case WSAENOTSOCK:
        return EBADF;
    case WSAENOBUFS:
    case WSAEMFILE:
        return ENOBUFS;
    case WSAEINTR:
        return EINTR;
    default:
        return EIO;
    }
}

HANDLE CancelEvent(const Cancel *cancel) {
    return cancel != nullptr ? static_cast<HANDLE>(cancel->waitEvent()) : nullptr;
}

bool CancelRequested(const Cancel *cancel) {
    return cancel != nullptr && cancel->requested();
}

// Milliseconds to wait for a wait of remainingNs: rounded up, so a few nanoseconds wait 1 ms and
// never the 0 that returns at once; below INFINITE.
DWORD WaitMs(int64_t remainingNs) {
    if (remainingNs <= 0)
        return 0;
    const int64_t ms = (remainingNs + 999999) / 1000000;
    return static_cast<DWORD>(std::min<int64_t>(ms, INFINITE - 1));
}

// Waits until event is set, deadlineNs passes or the stop request's event is set.
Wait WaitForEvent(HANDLE event, int64_t deadlineNs, const Cancel *cancel, int *error) {
    if (CancelRequested(cancel))
        return Wait::Cancelled;
    HANDLE handles[2] = {event, CancelEvent(cancel)};
    const DWORD count = handles[1] != nullptr ? 2 : 1;
    for (;;) {
        const DWORD r =
            ::WaitForMultipleObjects(count, handles, FALSE, WaitMs(deadlineNs - NowNs()));
        if (r == WAIT_OBJECT_0)
            return Wait::Ready;
        if (r == WAIT_OBJECT_0 + 1)
            return Wait::Cancelled;
        if (r != WAIT_TIMEOUT) {
            *error = EIO;
            return Wait::Failed;
        }
        if (CancelRequested(cancel))
            return Wait::Cancelled;
        if (NowNs() >= deadlineNs)
            return Wait::TimedOut;
    }
}

// A Winsock event object, closed when it goes.
struct SocketEvent {
    WSAEVENT event = ::WSACreateEvent();
    ~SocketEvent() {
        if (event != WSA_INVALID_EVENT)
            ::WSACloseEvent(event);
    }
    SocketEvent() = default;
    SocketEvent(const SocketEvent &) = delete;
    SocketEvent &operator=(const SocketEvent &) = delete;
};

// A name lookup on a thread of its own, so that a resolver that does not answer cannot hold the
// caller past its deadline or a stop request. The lookup is shared with the thread and with every
// caller waiting for it: whoever lets go of it last frees the result. (The thread may outlive the
// call; the program holding this code is not unloaded while it runs, as a driver could be.)
struct Lookup {
    std::mutex mutex;
    bool done = false;
    int rc = 0;
    addrinfo *result = nullptr;
    HANDLE finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);

    ~Lookup() {
        if (result != nullptr)
            ::freeaddrinfo(result);
        if (finished != nullptr)
            ::CloseHandle(finished);
    }
};

struct Resolved {
    std::shared_ptr<Lookup> owner; // holds list
    const addrinfo *list = nullptr;
    int rc = 0;            // getaddrinfo's code (a Winsock error), 0 on success
    bool timedOut = false; // the deadline passed first
    bool cancelled = false;
};

// The lookups still under way, by name and port: a try that finds its name there waits for that
// lookup instead of starting another, so a program that tries again and again (the window's
// reconnect) against a name server that does not answer keeps one thread per name, not one per
// try.
std::mutex pendingMutex;
std::map<std::string, std::weak_ptr<Lookup>> pending;

Resolved Resolve(const std::string &host, const std::string &port, int64_t deadlineNs,
                 const Cancel *cancel) {
    Resolved r;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // An address written as numbers needs no lookup and no thread.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    auto numeric = std::make_shared<Lookup>();
    r.rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &numeric->result);
    if (r.rc != EAI_NONAME) {
        r.owner = numeric;
        r.list = numeric->result;
        return r;
    }
    hints.ai_flags = AI_NUMERICSERV;
    std::shared_ptr<Lookup> lookup;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        for (auto it = pending.begin(); it != pending.end();)
            it = it->second.expired() ? pending.erase(it) : std::next(it);
        const std::string key = host + "\n" + port;
        if (const auto found = pending.find(key); found != pending.end()) {
            if (std::shared_ptr<Lookup> earlier = found->second.lock()) {
                std::lock_guard<std::mutex> state(earlier->mutex);
                if (!earlier->done)
                    lookup = std::move(earlier);
            }
        }
        if (!lookup) {
            lookup = std::make_shared<Lookup>();
            if (lookup->finished == nullptr) {
                r.rc = WSAENOBUFS;
                return r;
            }
            try {
                std::thread([lookup, host, port, hints] {
                    addrinfo *result = nullptr;
                    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
                    {
                        std::lock_guard<std::mutex> lock(lookup->mutex);
                        lookup->rc = rc;
                        lookup->result = result;
                        lookup->done = true;
                    }
                    ::SetEvent(lookup->finished);
                }).detach();
            } catch (const std::system_error &) {
                r.rc = WSAENOBUFS;
                return r;
            }
            pending[key] = lookup;
        }
    }
    int error = 0;
    if (WaitForEvent(lookup->finished, deadlineNs, cancel, &error) == Wait::Cancelled) {
        r.cancelled = true;
        return r;
    }
    std::lock_guard<std::mutex> lock(lookup->mutex);
    if (!lookup->done) {
        r.timedOut = true;
        return r;
    }
    r.rc = lookup->rc;
    r.list = lookup->result;
    r.owner = lookup;
    return r;
}

std::string LookupText(int rc) {
    switch (rc) {
    case WSAHOST_NOT_FOUND:
        return "no such host";
    case WSATRY_AGAIN:
        return "temporary failure in name resolution";
    case WSANO_DATA:
        return "no address for the name";
    case WSANO_RECOVERY:
        return "the name server failed";
    default:
        return "lookup error " + std::to_string(rc);
    }
}

// Starts a connect on a new non-blocking socket and waits for it by deadlineNs. The event is
// selected before connect() is called, so its completion cannot slip by unseen.
Connected ConnectOne(const addrinfo *ai, int64_t deadlineNs, const Cancel *cancel, int *error) {
    const SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
        *error = ErrnoFromWsa(::WSAGetLastError());
        return {};
    }
    // Not handed to child processes, as SOCK_CLOEXEC does on POSIX.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    const auto fail = [&](int code) {
        ::closesocket(s);
        *error = code;
        return Connected{};
    };
    SocketEvent ready;
    if (ready.event == WSA_INVALID_EVENT || ::WSAEventSelect(s, ready.event, FD_CONNECT) != 0)
        return fail(ErrnoFromWsa(::WSAGetLastError())); // also makes the socket non-blocking
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
        const int wsa = ::WSAGetLastError();
        if (wsa != WSAEWOULDBLOCK)
            return fail(ErrnoFromWsa(wsa));
        int waitError = 0;
        switch (WaitForEvent(ready.event, deadlineNs, cancel, &waitError)) {
        case Wait::Ready: {
            WSANETWORKEVENTS events{};
            if (::WSAEnumNetworkEvents(s, ready.event, &events) != 0)
                return fail(ErrnoFromWsa(::WSAGetLastError()));
            if ((events.lNetworkEvents & FD_CONNECT) == 0)
                return fail(EIO);
            if (events.iErrorCode[FD_CONNECT_BIT] != 0)
                return fail(ErrnoFromWsa(events.iErrorCode[FD_CONNECT_BIT]));
            break;
        }
        case Wait::Cancelled:
            ::closesocket(s);
            return Failure(PortStatus::Cancelled, 0, "stopped by request");
        case Wait::TimedOut:
            return fail(ETIMEDOUT);
        case Wait::Failed:
            return fail(waitError);
        }
    }
    // The socket keeps its non-blocking mode when the event is let go.
    ::WSAEventSelect(s, nullptr, 0);
    // Frames are small and each waits for an answer: no delay to gather them.
    const BOOL on = TRUE;
    (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
    // Every segment acknowledged at once, not up to 200 ms later: a server that gathers small
    // segments (Nagle's algorithm, ser2net's default) holds the device's answer until the
    // acknowledgement of its previous one (an answer to a purge) arrives. Systems that do not
    // know the control keep their delayed acknowledgements.
    DWORD frequency = 1, returned = 0;
    (void)::WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0,
                     &returned, nullptr, nullptr);
    Connected c;
    c.socket = static_cast<Socket>(s);
    return c;
}

} // namespace

Connected Connect(const std::string &host, const std::string &port, int64_t deadlineNs,
                  const Cancel *cancel) {
    const std::string label = Label(host, port);
    if (const int rc = StartWinsock(); rc != 0)
        return Failure(PortStatus::Io, ErrnoFromWsa(rc),
                       "network unavailable: Winsock did not start (error " + std::to_string(rc) +
                           ")");
    const Resolved resolved = Resolve(host, port, deadlineNs, cancel);
    if (resolved.cancelled)
        return Failure(PortStatus::Cancelled, 0, "stopped by request");
    if (resolved.timedOut)
        return Failure(PortStatus::NoDevice, ETIMEDOUT, "name not resolved in time: " + host);
    if (resolved.rc != 0)
        return Failure(PortStatus::NoDevice, 0,
                       "name not resolved: " + host + " (" + LookupText(resolved.rc) + ")");
    int lastError = ECONNREFUSED;
    for (const addrinfo *ai = resolved.list; ai != nullptr; ai = ai->ai_next) {
        int error = 0;
        Connected c = ConnectOne(ai, deadlineNs, cancel, &error);
        if (c.socket != kNoSocket || c.status == PortStatus::Cancelled)
            return c;
        if (error == ETIMEDOUT)
            return ConnectFailure(ETIMEDOUT, label);
        lastError = error;
    }
    return ConnectFailure(lastError, label);
}

// The event is selected first and the socket's state looked at after: whatever becomes ready in
// between sets the event, so the wait cannot miss it. A socket whose peer went away shows as
// readable (FD_CLOSE, or an error in the poll): the next call says what happened.
Wait WaitFor(Socket socket, bool writable, int64_t deadlineNs, const Cancel *cancel, int *error) {
    if (CancelRequested(cancel))
        return Wait::Cancelled;
    const SOCKET s = static_cast<SOCKET>(socket);
    SocketEvent ready;
    const long events = (writable ? FD_WRITE : FD_READ) | FD_CLOSE;
    if (ready.event == WSA_INVALID_EVENT || ::WSAEventSelect(s, ready.event, events) != 0) {
        *error = ErrnoFromWsa(::WSAGetLastError());
        return Wait::Failed;
    }
    WSAPOLLFD poll{};
    poll.fd = s;
    poll.events = writable ? POLLWRNORM : POLLRDNORM;
    const int n = ::WSAPoll(&poll, 1, 0);
    Wait result = Wait::Ready;
    if (n < 0) {
        *error = ErrnoFromWsa(::WSAGetLastError());
        result = Wait::Failed;
    } else if (n == 0) {
        result = WaitForEvent(ready.event, deadlineNs, cancel, error);
    }
    ::WSAEventSelect(s, nullptr, 0);
    return result;
}

Io Send(Socket socket, const uint8_t *data, size_t count, size_t *sent, int *error) {
    *sent = 0;
    const int length = static_cast<int>(std::min<size_t>(count, INT_MAX));
    const int n =
        ::send(static_cast<SOCKET>(socket), reinterpret_cast<const char *>(data), length, 0);
    if (n >= 0) {
        *sent = static_cast<size_t>(n);
        return Io::Done;
    }
    const int wsa = ::WSAGetLastError();
    if (wsa == WSAEWOULDBLOCK)
        return Io::WouldBlock;
    *error = ErrnoFromWsa(wsa);
    return Io::Failed;
}

Io Receive(Socket socket, uint8_t *data, size_t count, size_t *got, int *error) {
    *got = 0;
    const int length = static_cast<int>(std::min<size_t>(count, INT_MAX));
    const int n = ::recv(static_cast<SOCKET>(socket), reinterpret_cast<char *>(data), length, 0);
    if (n > 0) {
        *got = static_cast<size_t>(n);
        return Io::Done;
    }
    if (n == 0)
        return Io::Closed;
    const int wsa = ::WSAGetLastError();
    if (wsa == WSAEWOULDBLOCK)
        return Io::WouldBlock;
    *error = ErrnoFromWsa(wsa);
    return Io::Failed;
}

void Close(Socket socket) {
    if (socket != kNoSocket)
        ::closesocket(static_cast<SOCKET>(socket));
}

} // namespace qlink::net
