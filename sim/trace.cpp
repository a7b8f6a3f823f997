#include "sim/trace.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "sim/base/files.h"

namespace qsim {

Tracer::~Tracer() {
    close();
}

// Takes a descriptor for writing to fd that never waits, and how to write to it. A regular file
// takes every write at once. A socket is written with MSG_DONTWAIT. A pipe or a terminal is
// opened again through /proc, which gives a file description of our own that can be
// non-blocking without changing the one the process shares with its parent; where that fails,
// each write waits for poll to report room first and writes no more than a pipe takes at once.
void Tracer::attachError(int fd) {
    struct stat st {};
    errorFd_ = fd;
    ownErrorFd_ = false;
    mode_ = Mode::Write;
    if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode))
        return;
    if (S_ISSOCK(st.st_mode)) {
        mode_ = Mode::Send;
        return;
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int reopened = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (reopened >= 0) {
        struct stat again {};
        if (::fstat(reopened, &again) == 0 && again.st_dev == st.st_dev &&
            again.st_ino == st.st_ino) {
            errorFd_ = reopened;
            ownErrorFd_ = true;
            return;
        }
        ::close(reopened);
    }
    mode_ = Mode::PollFirst;
}

std::string Tracer::open(bool toStderr, const std::string &path, int errorFd) {
    std::lock_guard lock(mutex_);
    start_ = std::chrono::steady_clock::now();
    backlog_.clear();
    broken_ = false;
    unreported_ = dropped_ = 0;
    if (toStderr)
        attachError(errorFd);
    if (!path.empty()) {
        std::string error;
        file_ = OpenLogFile(path, &error);
        if (!file_)
            return "cannot write the trace file: " + error;
    }
    return {};
}

void Tracer::closeError() {
    if (errorFd_ < 0)
        return;
    // One last try without waiting, so a reader that is still there learns of the loss.
    flushLocked();
    if (ownErrorFd_)
        ::close(errorFd_);
    errorFd_ = -1;
    ownErrorFd_ = false;
    backlog_.clear();
}

void Tracer::close() {
    std::lock_guard lock(mutex_);
    if (file_)
        std::fclose(file_);
    file_ = nullptr;
    closeError();
}

std::string Tracer::stamped(std::string_view tag, std::string_view text) const {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    return qlink::TraceLine(seconds, tag, text);
}

void Tracer::line(std::string_view tag, std::string_view text) {
    std::lock_guard lock(mutex_);
    if (errorFd_ < 0 && !file_)
        return;
    std::string out = stamped(tag, text);
    if (errorFd_ >= 0) {
        flushLocked();
        if (!broken_ && backlog_.size() + out.size() <= kErrorBacklog) {
            backlog_ += out;
            flushLocked();
        } else {
            ++unreported_;
            ++dropped_;
        }
    }
    if (file_) {
        std::fwrite(out.data(), 1, out.size(), file_);
        std::fflush(file_);
    }
}

void Tracer::flushLocked() {
    if (errorFd_ < 0 || broken_)
        return;
    for (;;) {
        if (backlog_.empty() && unreported_ > 0) {
            backlog_ = stamped("sim", std::to_string(unreported_) +
                                          " trace lines dropped: standard error was not read");
            unreported_ = 0;
        }
        if (backlog_.empty())
            return;
        ssize_t n;
        if (mode_ == Mode::Send) {
            n = ::send(errorFd_, backlog_.data(), backlog_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (mode_ == Mode::PollFirst) {
            pollfd room{errorFd_, POLLOUT, 0};
            if (::poll(&room, 1, 0) != 1)
                return;
            // A pipe whose reader is gone reports an error, and the write fails for good below.
            if ((room.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == 0)
                return;
            n = ::write(errorFd_, backlog_.data(), std::min<size_t>(backlog_.size(), PIPE_BUF));
        } else {
            n = ::write(errorFd_, backlog_.data(), backlog_.size());
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            // Nobody will ever read it: what waits is lost, and so is every later line.
            dropped_ += static_cast<uint64_t>(std::count(backlog_.begin(), backlog_.end(), '\n'));
            backlog_.clear();
            broken_ = true;
            return;
        }
        backlog_.erase(0, static_cast<size_t>(n));
    }
}

void Tracer::flush() {
    std::lock_guard lock(mutex_);
    flushLocked();
}

int Tracer::waitingFd() {
    std::lock_guard lock(mutex_);
    return errorFd_ >= 0 && !broken_ && !backlog_.empty() ? errorFd_ : -1;
}

uint64_t Tracer::droppedLines() {
    std::lock_guard lock(mutex_);
    return dropped_;
}

} // namespace qsim
