// The line log's and the reports' files on POSIX: open(2) with O_NOFOLLOW, fstat(2) for what was
// opened, lstat(2) for what is at a name, write(2) until all is written, rename(2).
#include "autotest/outfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace autotest {

bool OutFile::open(const std::string &path, Mode mode, std::string *error, bool ownerOnly) {
    close();
    // O_NONBLOCK keeps the open itself from waiting for a reader of a FIFO, which is then refused;
    // a regular file never blocks. Emptying waits until it is known to be one.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (mode == Mode::Append)
        flags |= O_APPEND;
    else if (mode == Mode::CreateNew)
        flags |= O_EXCL;
    const int fd = ::open(path.c_str(), flags, ownerOnly ? 0600 : 0644);
    struct stat st {};
    const char *reason = nullptr;
    if (fd < 0)
        reason = errno == ELOOP ? "a symbolic link, refused" : std::strerror(errno);
    else if (fstat(fd, &st) != 0)
        reason = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        reason = "not a regular file";
    else if (ownerOnly && (st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0)
        reason = std::strerror(errno);
    else if (mode == Mode::Truncate && ftruncate(fd, 0) != 0)
        reason = std::strerror(errno);
    if (reason != nullptr) {
        if (error)
            *error = path + ": " + reason;
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    handle_ = fd;
    return true;
}

bool OutFile::isOpen() const {
    return handle_ >= 0;
}

bool OutFile::write(std::string_view bytes, std::string *error, size_t *written) {
    const int fd = static_cast<int>(handle_);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = fd < 0 ? -1 : ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (error)
                *error = fd < 0   ? std::strerror(EBADF)
                         : n == 0 ? std::strerror(EIO)
                                  : std::strerror(errno);
            if (written)
                *written = done;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (written)
        *written = done;
    return true;
}

bool OutFile::close(std::string *error) {
    if (handle_ < 0)
        return true;
    const int failed = ::close(static_cast<int>(handle_)) != 0 ? errno : 0;
    handle_ = -1;
    if (failed && error)
        *error = std::strerror(failed);
    return failed == 0;
}

bool RegularOrAbsent(const std::string &path, std::string *error) {
    struct stat st {};
    const char *reason = nullptr;
    if (::lstat(path.c_str(), &st) != 0)
        reason = errno == ENOENT ? nullptr : std::strerror(errno);
    else if (S_ISLNK(st.st_mode))
        reason = "a symbolic link, refused";
    else if (!S_ISREG(st.st_mode))
        reason = "not a regular file";
    if (reason != nullptr && error)
        *error = path + ": " + reason;
    return reason == nullptr;
}

bool RenameReplacing(const std::string &from, const std::string &to, std::string *error) {
    // rename(2) would replace a link or a device node as readily as a file. What comes between
    // this look and the rename is the folder owner's doing.
    if (!RegularOrAbsent(to, error))
        return false;
    if (::rename(from.c_str(), to.c_str()) == 0)
        return true;
    if (error)
        *error = to + ": " + std::strerror(errno);
    return false;
}

void RemoveFile(const std::string &path) {
    ::unlink(path.c_str());
}

unsigned long ProcessId() {
    return static_cast<unsigned long>(::getpid());
}

bool LocalTime(std::time_t seconds, std::tm *local, long *utcOffsetSeconds) {
    *local = {};
    if (localtime_r(&seconds, local) == nullptr)
        return false;
    *utcOffsetSeconds = local->tm_gmtoff;
    return true;
}

} // namespace autotest
