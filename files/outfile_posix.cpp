// The line log's and the reports' files on POSIX: openat(2) with O_NOFOLLOW, fstat(2) for what
// was opened, fstatat(2) for what is at a name, write(2) until all is written, renameat(2), each
// relative to a folder held open where one is given.
#include "files/outfile.h"
#include "files/refusal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {

// Where a path is for the *at calls: its last part in the folder held open, or the path itself.
struct At {
    int folder;
    std::string name;
};

At Place(const std::string &path, const Folder *in) {
    if (in == nullptr)
        return {AT_FDCWD, path};
    const size_t slash = path.rfind('/');
    return {int(in->handle()), slash == std::string::npos ? path : path.substr(slash + 1)};
}

const char *OpenReason(int e) {
    return e == ELOOP ? kLinkRefused : std::strerror(e);
}

} // namespace

Folder::~Folder() {
    if (handle_ >= 0)
        ::close(int(handle_));
}

bool Folder::open(const Folder *parent, const std::string &name, const std::string &shown,
                  bool make, bool ownOnly, std::string *error) {
    if (handle_ >= 0)
        ::close(int(handle_));
    handle_ = -1;
    path_ = shown;
    const int at = parent ? int(parent->handle()) : AT_FDCWD;
    auto fail = [&](const char *reason) {
        if (error)
            *error = shown + ": " + reason;
        return false;
    };
    auto reason = [](int e) {
        return e == ELOOP || e == ENOTDIR ? "not a folder (a link or a file is there)"
                                          : std::strerror(e);
    };
    if (make && ::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(reason(errno));
    const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail(reason(errno));
    struct stat st {};
    const char *refused = nullptr;
    if (fstat(fd, &st) != 0)
        refused = std::strerror(errno);
    else if (ownOnly && ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & 022) != 0))
        refused = "a folder another user can change, refused";
    if (refused != nullptr) {
        ::close(fd);
        return fail(refused);
    }
    handle_ = fd;
    return true;
}

bool OutFile::open(const std::string &path, Mode mode, std::string *error, bool ownerOnly,
                   const Folder *in) {
    close();
    const At at = Place(path, in);
    auto fail = [&](const std::string &reason, int fd) {
        if (error)
            *error = path + ": " + reason;
        if (fd >= 0)
            ::close(fd);
        return false;
    };
    const mode_t permissions = ownerOnly ? 0600 : 0644;
    if (mode == Mode::Replace) {
        // The new file under a name of its own, made here and now (O_EXCL), then put in place of
        // a regular file or nothing: another user's file at the name, or one open elsewhere, is
        // left with what it had. What the folder's owner does meanwhile cannot make another
        // user's file this one.
        if (!RegularOrAbsent(path, error, in))
            return false;
        // Another user may have made the first name beforehand; a few names no one can guess
        // follow it.
        std::string temp = at.name + ".tmp" + std::to_string(ProcessId());
        int fd = -1;
        std::random_device random;
        for (int attempt = 0; attempt < 8; ++attempt) {
            fd = ::openat(at.folder, temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                          permissions);
            if (fd >= 0 || errno != EEXIST)
                break;
            temp = at.name + ".tmp" + std::to_string(ProcessId()) + "." + std::to_string(random());
        }
        if (fd < 0)
            return fail(std::string("no new file can be made beside it: ") + OpenReason(errno), -1);
        if (::renameat(at.folder, temp.c_str(), at.folder, at.name.c_str()) != 0) {
            const int e = errno;
            ::unlinkat(at.folder, temp.c_str(), 0);
            // A sticky folder (/tmp) lets only a file's owner replace it.
            return fail(e == EPERM ? "another user's file, which this user may not replace"
                                   : std::strerror(e),
                        fd);
        }
        handle_ = fd;
        return true;
    }
    // O_NONBLOCK keeps the open itself from waiting for a reader of a FIFO, which is then refused;
    // a regular file never blocks. Emptying waits until it is known to be one.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (mode == Mode::Append)
        flags |= O_APPEND;
    else if (mode == Mode::CreateNew)
        flags |= O_EXCL;
    const int fd = ::openat(at.folder, at.name.c_str(), flags, permissions);
    struct stat st {};
    const char *reason = nullptr;
    if (fd < 0)
        reason = OpenReason(errno);
    else if (fstat(fd, &st) != 0)
        reason = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        reason = kNotRegularFile;
    else if (ownerOnly && (st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0)
        reason = std::strerror(errno);
    else if (mode == Mode::Truncate && ftruncate(fd, 0) != 0)
        reason = std::strerror(errno);
    if (reason != nullptr)
        return fail(reason, fd);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    handle_ = fd;
    return true;
}

bool OutFile::sync(std::string *error) {
    int failure = EBADF;
    if (handle_ >= 0) {
        if (::fsync(int(handle_)) == 0)
            return true;
        failure = errno;
        // A file system with nothing to hand over (no fsync of its own) keeps nothing back.
        if (failure == EINVAL || failure == EROFS)
            return true;
    }
    if (error)
        *error = std::strerror(failure);
    return false;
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

bool RegularOrAbsent(const std::string &path, std::string *error, const Folder *in) {
    const At at = Place(path, in);
    struct stat st {};
    const char *reason = nullptr;
    if (::fstatat(at.folder, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        reason = errno == ENOENT ? nullptr : std::strerror(errno);
    else if (S_ISLNK(st.st_mode))
        reason = kLinkRefused;
    else if (!S_ISREG(st.st_mode))
        reason = kNotRegularFile;
    if (reason != nullptr && error)
        *error = path + ": " + reason;
    return reason == nullptr;
}

bool RenameReplacing(const std::string &from, const std::string &to, std::string *error,
                     const Folder *in) {
    // rename(2) would replace a link or a device node as readily as a file. What comes between
    // this look and the rename is the folder owner's doing.
    if (!RegularOrAbsent(to, error, in))
        return false;
    const At a = Place(from, in), b = Place(to, in);
    if (::renameat(a.folder, a.name.c_str(), b.folder, b.name.c_str()) == 0)
        return true;
    if (error)
        *error = to + ": " + std::strerror(errno);
    return false;
}

void SyncFolderOf(const std::string &path, const Folder *in) {
    if (in != nullptr) {
        ::fsync(int(in->handle()));
        return;
    }
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void RemoveFile(const std::string &path, const Folder *in) {
    const At at = Place(path, in);
    ::unlinkat(at.folder, at.name.c_str(), 0);
}

void FileSizeLimitAsError() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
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

} // namespace files
