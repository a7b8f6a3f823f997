/*
 * Reads, replaces and opens files by path and reports failures as text. ReplaceFile inspects the
 * target first, writes the contents to a temporary file beside it, and touches the target's name
 * only in the last step. OpenLogFile works the other way round: it opens first and then checks the
 * descriptor it holds. errno carries the reason for a failure, so it is saved before a clean-up
 * call can change it.
 */
#include "sim/base/files.h"

#include "files/read.h"
#include "files/refusal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qsim {

namespace {

// open with O_NOFOLLOW reports a symbolic link as ELOOP, so that error gets the same wording as a
// link ReplaceFile finds with lstat.
std::string Failure(const std::string &what, const std::string &path, int error) {
    if (error == ELOOP)
        return path + ": " + files::kLinkRefused;
    return path + ": " + what + ": " + std::strerror(error);
}

// The process's file mode creation mask, read without changing it (umask() would, for a moment,
// for every thread).
mode_t CurrentUmask() {
    // 022 is used when the file cannot be opened or has no Umask line. The value is octal: with
    // 0022, ReplaceFile gives the new file 0666 & ~022, which is 0644.
    std::FILE *status = std::fopen("/proc/self/status", "re");
    if (!status)
        return 022;
    char line[256];
    mode_t mask = 022;
    while (std::fgets(line, sizeof line, status)) {
        unsigned value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
            mask = static_cast<mode_t>(value & 0777);
            break;
        }
    }
    std::fclose(status);
    return mask;
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO is put there for the caller's error text.
            if (n == 0)
                errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

std::string ReadRegularFile(const std::string &path, size_t maxBytes, std::string &contents) {
    files::ReadFailure failure;
    if (files::ReadRegularFile(path, maxBytes, &contents, &failure))
        return {};
    return path + ": " + failure.reason;
}

std::string ReplaceFile(const std::string &path, std::string_view contents) {
    if (path.empty())
        return "no file name";
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT)
        return Failure("cannot look at", path, errno);
    if (exists && S_ISLNK(st.st_mode))
        return path + ": " + files::kLinkRefused;
    if (exists && !S_ISREG(st.st_mode))
        return path + ": " + files::kNotRegularFile;
    // A rename needs write permission on the directory, not on the file, so without this check a
    // read-only file would be replaced.
    if (exists && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return Failure("cannot replace", path, errno);

    // A name nobody can have chosen for us, created exclusively in the target's directory (so
    // the rename stays on one file system and never follows a link planted there).
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The 10 covers two dots, six X characters and the terminating zero, with one byte over.
    // mkostemp writes the final name into this buffer.
    std::vector<char> temp(dir.size() + base.size() + 10);
    std::snprintf(temp.data(), temp.size(), "%s.%s.XXXXXX", dir.c_str(), base.c_str());
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return Failure("cannot create a file beside", path, errno);
    const std::string tempPath = temp.data();
    auto fail = [&](const std::string &what) {
        const int saved = errno;
        ::close(fd);
        ::unlink(tempPath.c_str());
        return Failure(what, path, saved);
    };
    if (!WriteAll(fd, contents))
        return fail("cannot write");
    // Flushed before the rename, so that a crash does not leave path naming a file whose data
    // never reached the disk.
    if (::fsync(fd) != 0)
        return fail("cannot flush");
    if (::fchmod(fd, 0666 & ~CurrentUmask()) != 0)
        return fail("cannot set the mode of");
    // close can still report a write error. The fail lambda is not used here because it would
    // close fd a second time.
    if (::close(fd) != 0) {
        const int saved = errno;
        ::unlink(tempPath.c_str());
        return Failure("cannot write", path, saved);
    }
    // A path that was absent must still be: whatever appeared there meanwhile is not replaced.
    int renamed =
        exists ? ::rename(tempPath.c_str(), path.c_str())
               : ::renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && !exists && errno == EINVAL) // a file system without RENAME_NOREPLACE
        renamed = ::link(tempPath.c_str(), path.c_str()) == 0 ? ::unlink(tempPath.c_str()) : -1;
    if (renamed != 0) {
        const int saved = errno;
        ::unlink(tempPath.c_str());
        return Failure("cannot replace", path, saved);
    }
    return {};
}

std::FILE *OpenLogFile(const std::string &path, std::string *error) {
    auto fail = [&](std::string text) -> std::FILE * {
        if (error)
            *error = std::move(text);
        return nullptr;
    };
    // O_TRUNC is left out because the file must be known to be regular before it loses its
    // contents; ftruncate does that below. O_NONBLOCK keeps open from waiting for a FIFO's reader.
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0 && errno == ENXIO) // a FIFO without a reader, a device without a driver
        return fail(path + ": " + files::kNotRegularFile);
    if (fd < 0)
        return fail(Failure("cannot write", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(path + ": " + files::kNotRegularFile);
    }
    if (::ftruncate(fd, 0) != 0) {
        const int saved = errno;
        ::close(fd);
        return fail(Failure("cannot write", path, saved));
    }
    std::FILE *file = ::fdopen(fd, "w");
    if (!file) {
        const int saved = errno;
        ::close(fd);
        return fail(Failure("cannot write", path, saved));
    }
    return file;
}

} // namespace qsim
