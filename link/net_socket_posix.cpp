// The socket calls of the network port on POSIX: non-blocking TCP sockets waited on with poll()
// against CLOCK_MONOTONIC deadlines, the stop request's descriptor polled beside them.
#include "link/cancel.h"
#include "link/net_socket.h"
#include "link/port_posix.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qlink::net {

int64_t NowNs() {
    return posix::MonotonicNs();
}

std::string ErrorText(int error) {
    return std::strerror(error);
}

namespace {

int CancelFd(const Cancel *cancel) {
    return cancel != nullptr ? cancel->waitHandle() : -1;
}

bool CancelRequested(const Cancel *cancel) {
    return cancel != nullptr && cancel->requested();
}

// Waits for fd to become ready for events by deadlineNs; the stop request wakes it too. A
// hang-up or an error counts as ready: the next call on the socket tells which.
Wait WaitForFd(int fd, short events, int64_t deadlineNs, const Cancel *cancel, int *error) {
    if (CancelRequested(cancel))
        return Wait::Cancelled;
    switch (posix::WaitFor(fd, events, deadlineNs, CancelFd(cancel), error)) {
    case posix::Wait::Ready:
    case posix::Wait::HungUp:
        return Wait::Ready;
    case posix::Wait::TimedOut:
        return Wait::TimedOut;
    case posix::Wait::Cancelled:
        return Wait::Cancelled;
    case posix::Wait::Failed:
        break;
    }
    return Wait::Failed;
}

// A name lookup on a thread of its own, so that a resolver that does not answer cannot hold the
// caller past its deadline or a stop request. The lookup is shared with the thread: whoever lets
// go of it last frees the result.
struct Lookup {
    std::mutex mutex;
    bool done = false;
    int rc = 0;
    addrinfo *result = nullptr;
    int pipe[2] = {-1, -1}; // written once when the lookup is done

    ~Lookup() {
        if (result != nullptr)
            ::freeaddrinfo(result);
        for (int fd : pipe)
            if (fd >= 0)
                ::close(fd);
    }
};

struct Resolved {
    addrinfo *list = nullptr;
    int rc = 0;            // getaddrinfo's code, 0 on success
    bool timedOut = false; // the deadline passed first
    bool cancelled = false;
};

Resolved Resolve(const std::string &host, const std::string &port, int64_t deadlineNs,
                 const Cancel *cancel) {
    Resolved r;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // An address written as numbers needs no lookup and no thread.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    r.rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &r.list);
    if (r.rc != EAI_NONAME)
        return r;
    hints.ai_flags = AI_NUMERICSERV;
    auto lookup = std::make_shared<Lookup>();
    if (::pipe2(lookup->pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        r.rc = EAI_SYSTEM;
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
            const char byte = 1;
            (void)!::write(lookup->pipe[1], &byte, 1);
        }).detach();
    } catch (const std::system_error &) {
        r.rc = EAI_SYSTEM;
        return r;
    }
    int error = 0;
    switch (WaitForFd(lookup->pipe[0], POLLIN, deadlineNs, cancel, &error)) {
    case Wait::Ready:
        break;
    case Wait::Cancelled:
        r.cancelled = true;
        return r;
    case Wait::TimedOut:
    case Wait::Failed:
        break;
    }
    std::lock_guard<std::mutex> lock(lookup->mutex);
    if (!lookup->done) {
        r.timedOut = true;
        return r;
    }
    r.rc = lookup->rc;
    r.list = lookup->result;
    lookup->result = nullptr;
    return r;
}

} // namespace

Connected Connect(const std::string &host, const std::string &port, int64_t deadlineNs,
                  const Cancel *cancel) {
    const std::string label = Label(host, port);
    Resolved resolved = Resolve(host, port, deadlineNs, cancel);
    if (resolved.cancelled)
        return Failure(PortStatus::Cancelled, 0, "stopped by request");
    if (resolved.timedOut)
        return Failure(PortStatus::NoDevice, ETIMEDOUT, "name not resolved in time: " + host);
    if (resolved.rc != 0) {
        const int error = resolved.rc == EAI_SYSTEM ? errno : 0;
        return Failure(PortStatus::NoDevice, error,
                       "name not resolved: " + host + " (" + ::gai_strerror(resolved.rc) + ")");
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(resolved.list, ::freeaddrinfo);
    int lastError = ECONNREFUSED;
    for (const addrinfo *ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                ai->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        int error = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS || error == EINTR) {
                switch (WaitForFd(fd, POLLOUT, deadlineNs, cancel, &error)) {
                case Wait::Ready: {
                    socklen_t length = sizeof error;
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                        error = errno;
                    break;
                }
                case Wait::Cancelled:
                    ::close(fd);
                    return Failure(PortStatus::Cancelled, 0, "stopped by request");
                case Wait::TimedOut:
                    ::close(fd);
                    return ConnectFailure(ETIMEDOUT, label);
                case Wait::Failed:
                    break;
                }
            }
        }
        if (error != 0) {
            ::close(fd);
            lastError = error;
            continue;
        }
        // Frames are small and each waits for an answer: no delay to gather them.
        const int on = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Connected c;
        c.socket = fd;
        return c;
    }
    return ConnectFailure(lastError, label);
}

Wait WaitFor(Socket socket, bool writable, int64_t deadlineNs, const Cancel *cancel, int *error) {
    return WaitForFd(socket, writable ? POLLOUT : POLLIN, deadlineNs, cancel, error);
}

Io Send(Socket socket, const uint8_t *data, size_t count, size_t *sent, int *error) {
    *sent = 0;
    for (;;) {
        const ssize_t n = ::send(socket, data, count, MSG_NOSIGNAL);
        if (n >= 0) {
            *sent = static_cast<size_t>(n);
            return Io::Done;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return Io::WouldBlock;
        *error = errno;
        return Io::Failed;
    }
}

Io Receive(Socket socket, uint8_t *data, size_t count, size_t *got, int *error) {
    *got = 0;
    for (;;) {
        const ssize_t n = ::recv(socket, data, count, 0);
        if (n > 0) {
            *got = static_cast<size_t>(n);
#ifdef TCP_QUICKACK
            // Acknowledged at once, not up to 40 ms later: a server that gathers small segments
            // (Nagle's algorithm, ser2net's default) holds the device's answer until the
            // acknowledgement of its previous one (an answer to a purge) arrives.
            const int on = 1;
            (void)::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
            return Io::Done;
        }
        if (n == 0)
            return Io::Closed;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return Io::WouldBlock;
        *error = errno;
        return Io::Failed;
    }
}

void Close(Socket socket) {
    if (socket != kNoSocket)
        ::close(socket);
}

} // namespace qlink::net
