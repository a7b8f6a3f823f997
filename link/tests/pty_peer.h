// The reader's side of a pseudo-terminal for tests: the link opens the slave by its path, the test
// plays the reader on the master. The peer also keeps a descriptor of its own on the slave, never
// read, to look at the slave's input queue and its settings from outside the link.
#pragma once

#include "link/tests/frames.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace linktest {

// A regular file of its own, removed at the end: something that opens but is no terminal.
// (Not /dev/null: tests running side by side would find each other's lock on it.)
class TempFile {
  public:
    TempFile() {
        char name[] = "/tmp/link-test-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0)
            throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
        ::close(fd);
        path_ = name;
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const char *path() const { return path_.c_str(); }

  private:
    std::string path_;
};

class PtyPeer {
  public:
    PtyPeer() {
        char name[256] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
        path_ = name;
        // Raw from the start, so bytes sent before the link configures the line are not echoed
        // or translated.
        termios t{};
        ::tcgetattr(slave_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~PtyPeer() {
        closeMaster();
        if (slave_ >= 0)
            ::close(slave_);
    }
    PtyPeer(const PtyPeer &) = delete;
    PtyPeer &operator=(const PtyPeer &) = delete;

    const std::string &path() const { return path_; }
    int master() const { return master_; }
    // The peer's own descriptor on the slave side; reading from it would steal the link's bytes.
    int slave() const { return slave_; }

    // Up to n bytes the link wrote, waiting at most timeoutMs for them all.
    std::string read(size_t n, int timeoutMs = 2000) {
        std::string out;
        const auto start = std::chrono::steady_clock::now();
        while (out.size() < n && master_ >= 0) {
            char buf[4096];
            const ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (got > 0) {
                out.append(buf, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && errno != EAGAIN && errno != EINTR)
                break;
            const int64_t left = timeoutMs - ElapsedMs(start);
            if (left <= 0)
                break;
            pollfd p{master_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left));
        }
        return out;
    }

    // One command frame the link wrote: STX, text, ETX, BCC, CR (up to the second byte after the
    // first ETX). Whatever arrived, if the frame did not complete in time.
    std::string readFrame(int timeoutMs = 2000) {
        std::string out;
        const auto start = std::chrono::steady_clock::now();
        size_t afterEtx = 0;
        bool sawEtx = false;
        while (!(sawEtx && afterEtx == 2)) {
            const int64_t left = timeoutMs - ElapsedMs(start);
            const std::string byte = read(1, left > 0 ? static_cast<int>(left) : 0);
            if (byte.empty())
                break;
            out += byte;
            if (sawEtx)
                ++afterEtx;
            else if (out.size() > 1 && byte[0] == static_cast<char>(LINK_ETX))
                sawEtx = true;
        }
        return out;
    }

    // Bytes the link wrote that are waiting on the master, without waiting for more.
    std::string drain() { return read(1 << 20, 0); }

    void send(std::string_view bytes) {
        size_t done = 0;
        while (done < bytes.size() && master_ >= 0) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
            pollfd p{master_, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
    }

    void closeMaster() {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

    // Bytes waiting unread in the slave's input queue (what the link has not read yet).
    size_t slavePending() const {
        int n = 0;
        ::ioctl(slave_, FIONREAD, &n);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }

    // Waits until at least n bytes wait in the slave's input queue.
    bool waitSlavePending(size_t n, int timeoutMs = 2000) {
        const auto start = std::chrono::steady_clock::now();
        while (slavePending() < n) {
            if (ElapsedMs(start) > timeoutMs)
                return false;
            pollfd p{slave_, POLLIN, 0};
            ::poll(&p, 1, 1);
        }
        return true;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

} // namespace linktest
