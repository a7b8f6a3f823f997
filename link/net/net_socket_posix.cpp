// The socket calls of the network port on POSIX: non-blocking TCP sockets waited on with poll()
// against CLOCK_MONOTONIC deadlines, the stop request's descriptor polled beside them.
#include "link/cancel.h"
#include "link/net/net_socket.h"
#include "link/port_posix.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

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

// Where names are looked up: getent, a program of the C library's own, in a process of its own
// that is killed at the deadline or on a stop request. A lookup inside this process could not be
// ended: getaddrinfo waits as long as the resolver's configuration says (attempts x timeout x
// name servers x search domains), a thread left behind in it would pile up with every try, and
// one that returns after a library holding this code was unloaded (a driver) crashes the process.
// A child process is ended and reaped by the call that started it, whatever the resolver does.
constexpr const char *kGetentPaths[] = {"/usr/bin/getent", "/bin/getent"};
// getent's answer is read up to this size; an answer beyond it is cut at a line.
constexpr size_t kMaxLookupOutput = 64 * 1024;
// The addresses of a name tried in turn, at most.
constexpr size_t kMaxAddresses = 16;

struct Resolved {
    std::vector<std::string> addresses; // numeric, in the resolver's order
    int rc = 0;                         // a getaddrinfo code, 0 on success
    int error = 0;                      // the errno behind EAI_SYSTEM
    std::string why;                    // in place of gai_strerror(rc) when set
    bool timedOut = false;              // the deadline passed first
    bool cancelled = false;
};

// The addresses of getent's "ahosts" lines: "ADDRESS  STREAM [NAME]", one for each socket type.
std::vector<std::string> StreamAddresses(const std::string &text) {
    std::vector<std::string> addresses;
    size_t at = 0;
    while (at < text.size() && addresses.size() < kMaxAddresses) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break; // a line cut short
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t space = line.find_first_of(" \t");
        if (space == std::string::npos || space == 0)
            continue;
        const size_t type = line.find_first_not_of(" \t", space);
        if (type == std::string::npos || line.compare(type, 6, "STREAM") != 0)
            continue;
        std::string address = line.substr(0, space);
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(std::move(address));
    }
    return addresses;
}

// Runs getent ahosts HOST, reads its answer by deadlineNs, and reaps it: killed when the deadline
// passes or a stop request comes first.
Resolved LookUp(const std::string &host, int64_t deadlineNs, const Cancel *cancel) {
    Resolved r;
    const char *getent = nullptr;
    for (const char *path : kGetentPaths)
        if (::access(path, X_OK) == 0) {
            getent = path;
            break;
        }
    if (getent == nullptr) {
        r.rc = EAI_FAIL;
        r.why = "no getent program to look names up with";
        return r;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        r.rc = EAI_SYSTEM;
        r.error = errno;
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Nothing else the process holds open (another reader's line) goes to the lookup.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string argv0 = "getent", database = "ahosts", endOfOptions = "--", key = host;
    char *argv[] = {argv0.data(), database.data(), endOfOptions.data(), key.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, getent, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        r.rc = EAI_SYSTEM;
        r.error = spawned;
        return r;
    }
    (void)::fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::string text;
    bool finished = false;
    while (!finished) {
        int error = 0;
        const Wait w = WaitForFd(out[0], POLLIN, deadlineNs, cancel, &error);
        if (w == Wait::Cancelled) {
            r.cancelled = true;
            break;
        }
        if (w == Wait::TimedOut) {
            r.timedOut = true;
            break;
        }
        if (w == Wait::Failed) {
            r.rc = EAI_SYSTEM;
            r.error = error;
            break;
        }
        char chunk[4096];
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<size_t>(std::min<size_t>(
                                   static_cast<size_t>(n), kMaxLookupOutput - text.size())));
            finished = text.size() >= kMaxLookupOutput;
        } else if (n == 0) {
            finished = true;
        } else if (errno != EINTR && errno != EAGAIN) {
            r.rc = EAI_SYSTEM;
            r.error = errno;
            break;
        }
    }
    ::close(out[0]);
    // Ended here whatever it was doing, and reaped before the call returns. (Not signalled when
    // it is gone already: its number may be another process's once it is reaped.)
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (reaped == 0) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!finished || r.rc != 0)
        return r;
    // The answer counts, whatever the exit status (a runtime's report at exit changes that).
    r.addresses = StreamAddresses(text);
    if (r.addresses.empty())
        r.rc = EAI_NONAME;
    return r;
}

// An address written as numbers (IPv6 with a zone too) needs no lookup; a name is looked up by
// deadlineNs.
Resolved Resolve(const std::string &host, int64_t deadlineNs, const Cancel *cancel) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *list = nullptr;
    if (::getaddrinfo(host.c_str(), "1", &hints, &list) == 0) {
        ::freeaddrinfo(list);
        Resolved r;
        r.addresses.push_back(host);
        return r;
    }
    return LookUp(host, deadlineNs, cancel);
}

} // namespace

Connected Connect(const std::string &host, const std::string &port, int64_t deadlineNs,
                  const Cancel *cancel) {
    const std::string label = Label(host, port);
    const Resolved resolved = Resolve(host, deadlineNs, cancel);
    if (resolved.cancelled)
        return Failure(PortStatus::Cancelled, 0, "stopped by request");
    if (resolved.timedOut)
        return Failure(PortStatus::NoDevice, ETIMEDOUT, "name not resolved in time: " + host);
    if (resolved.rc != 0) {
        const std::string why = !resolved.why.empty()       ? resolved.why
                                : resolved.rc == EAI_SYSTEM ? ErrorText(resolved.error)
                                                            : ::gai_strerror(resolved.rc);
        return Failure(PortStatus::NoDevice, resolved.error,
                       "name not resolved: " + host + " (" + why + ")");
    }
    // Each address as getaddrinfo gives it for a number: no lookup.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    std::vector<std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>> lists;
    for (const std::string &address : resolved.addresses) {
        addrinfo *list = nullptr;
        if (::getaddrinfo(address.c_str(), port.c_str(), &hints, &list) == 0)
            lists.emplace_back(list, ::freeaddrinfo);
    }
    std::vector<const addrinfo *> addresses;
    for (const auto &list : lists)
        for (const addrinfo *ai = list.get(); ai != nullptr; ai = ai->ai_next)
            addresses.push_back(ai);
    int lastError = addresses.empty() ? EADDRNOTAVAIL : ECONNREFUSED;
    for (const addrinfo *ai : addresses) {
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
