#include "sim/control_server.h"

#include <cerrno>
#include <cstdio> // renameat2
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "sim/base/posix.h"

namespace qsim {

std::string ControlServer::open(const std::string &path, std::chrono::milliseconds idleLimit,
                                size_t lineMax) {
    close();
    idleLimit_ = idleLimit;
    lineMax_ = lineMax;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return "control socket path too long: " + path;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return path + " exists and is not a socket";
        // A socket nobody answers on is left over from an earlier run.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 &&
                    ::connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        CloseFd(probe);
        if (live)
            return "control socket " + path + " is in use";
        ::unlink(path.c_str());
    }
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0)
        return Errno("socket");
    // Whoever can connect can drive the simulator, and through it read and write files as its
    // user: the socket is bound in a directory only we can enter, given mode 0600 there and
    // only then moved to its path, so no umask ever lets anyone else in. It listens before the
    // move: a client that connects as soon as the name appears is taken, not refused.
    const size_t slash = path.rfind('/');
    std::string privateDir =
        (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".qsXXXXXX";
    sockaddr_un temporary{};
    temporary.sun_family = AF_UNIX;
    if (privateDir.size() + 2 >= sizeof temporary.sun_path)
        return "control socket path too long: " + path;
    if (!::mkdtemp(privateDir.data()))
        return Errno("mkdtemp beside " + path);
    const std::string bound = privateDir + "/s";
    std::memcpy(temporary.sun_path, bound.c_str(), bound.size() + 1);
    std::string error;
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&temporary), sizeof temporary) != 0)
        error = Errno("bind " + path);
    else if (::chmod(bound.c_str(), 0600) != 0)
        error = Errno("chmod " + path);
    else if (::listen(listener_, 16) != 0)
        error = Errno("listen");
    else if (::renameat2(AT_FDCWD, bound.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
        error =
            errno == EEXIST ? "control socket " + path + " is in use" : Errno("rename to " + path);
    if (!error.empty())
        ::unlink(bound.c_str());
    ::rmdir(privateDir.c_str());
    if (!error.empty()) {
        CloseFd(listener_);
        return error;
    }
    path_ = path;
    return {};
}

void ControlServer::close() {
    for (Client &client : clients_)
        CloseFd(client.fd);
    clients_.clear();
    CloseFd(listener_);
    if (!path_.empty())
        ::unlink(path_.c_str());
    path_.clear();
}

void ControlServer::addPollFds(std::vector<pollfd> &fds) const {
    if (listener_ < 0)
        return;
    fds.push_back({listener_, POLLIN, 0});
    for (const Client &client : clients_)
        fds.push_back({client.fd, POLLIN, 0});
}

void ControlServer::serve(std::span<const pollfd> fds, const Answer &answer) {
    if (listener_ < 0 || fds.empty())
        return;
    // Connections accepted now are polled on the next round.
    for (size_t i = 1; i < fds.size() && i - 1 < clients_.size(); ++i)
        if (fds[i].revents != 0 && !serveClient(clients_[i - 1], answer))
            CloseFd(clients_[i - 1].fd);
    // A connection that has not finished a line for a while gives its place to others.
    const Clock::time_point now = Clock::now();
    for (Client &client : clients_)
        if (client.fd >= 0 && now >= client.idle + idleLimit_)
            CloseFd(client.fd);
    std::erase_if(clients_, [](const Client &client) { return client.fd < 0; });
    if (fds[0].revents & POLLIN)
        accept();
}

std::optional<ControlServer::Clock::time_point> ControlServer::nextIdleClose() const {
    std::optional<Clock::time_point> next;
    for (const Client &client : clients_)
        if (!next || client.idle + idleLimit_ < *next)
            next = client.idle + idleLimit_;
    return next;
}

void ControlServer::accept() {
    for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        if (clients_.size() >= kMaxClients) {
            const char refusal[] = "ERR too many control connections\n";
            ssize_t ignored = ::send(fd, refusal, sizeof refusal - 1, MSG_NOSIGNAL);
            (void)ignored;
            ::close(fd);
            continue;
        }
        clients_.push_back({fd, {}, false, Clock::now()});
    }
}

// One line in, one line out. Returns false when the client has gone.
bool ControlServer::serveClient(Client &client, const Answer &answer) {
    char buffer[1024];
    ssize_t n = ::read(client.fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    if (n <= 0)
        return false;
    for (ssize_t i = 0; i < n; ++i) {
        char c = buffer[i];
        if (c != '\n') {
            if (client.buffer.size() >= lineMax_) {
                client.overlong = true;
                client.buffer.clear();
            }
            client.buffer += c;
            continue;
        }
        std::string line = std::move(client.buffer);
        client.buffer.clear();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string reply = client.overlong
                                ? "ERR line longer than " + std::to_string(lineMax_) + " characters"
                                : answer(line);
        client.overlong = false;
        reply += '\n';
        // The socket does not block: a client that does not take its answer is dropped.
        if (::send(client.fd, reply.data(), reply.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(reply.size()))
            return false;
        client.idle = Clock::now();
    }
    return true;
}

} // namespace qsim
