// A file read on POSIX: open(2) with O_NOFOLLOW (a link at the name fails with ELOOP) and
// O_NONBLOCK (a FIFO without a writer does not hold the open), fstat(2) of what was opened, then
// read(2) in chunks to one byte past the bound.
#include "files/read.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {

bool Read(const std::string &path, size_t maxBytes, std::string *contents, ReadFailure *failure,
          bool secret) {
    auto fail = [&](ReadFault fault, int error, int fd) {
        if (fd >= 0)
            ::close(fd);
        failure->fault = fault;
        failure->system = error != 0 ? std::strerror(error) : "";
        failure->reason = ReadReason(fault, failure->system, maxBytes);
        return false;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno == ELOOP ? fail(ReadFault::Link, 0, -1) : fail(ReadFault::Open, errno, -1);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail(ReadFault::NotRegular, 0, fd);
    if (secret && st.st_uid != ::geteuid())
        return fail(ReadFault::NotOwn, 0, fd);
    if (secret && (st.st_mode & 077) != 0)
        return fail(ReadFault::NotPrivate, 0, fd);
    if (st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > maxBytes)
        return fail(ReadFault::TooLarge, 0, fd);
    std::string bytes;
    char chunk[65536];
    while (bytes.size() <= maxBytes) {
        const size_t room = maxBytes - bytes.size(); // one more byte shows the file is larger
        const size_t want = room >= sizeof chunk ? sizeof chunk : room + 1;
        const ssize_t n = ::read(fd, chunk, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(ReadFault::Read, errno, fd);
        if (n == 0)
            break;
        bytes.append(chunk, size_t(n));
    }
    ::close(fd);
    if (bytes.size() > maxBytes)
        return fail(ReadFault::TooLarge, 0, -1);
    *contents = std::move(bytes);
    *failure = {};
    return true;
}

} // namespace

bool ReadRegularFile(const std::string &path, size_t maxBytes, std::string *contents,
                     ReadFailure *failure) {
    return Read(path, maxBytes, contents, failure, false);
}

bool ReadSecretFile(const std::string &path, size_t maxBytes, std::string *contents,
                    ReadFailure *failure) {
    return Read(path, maxBytes, contents, failure, true);
}

} // namespace files
