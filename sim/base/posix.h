// Two helpers around POSIX calls: an error text with errno's reason, and closing a descriptor
// once.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace qsim {

// "what: reason" for the errno of the call that just failed.
inline std::string Errno(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

// Closes fd if it is open and marks it closed.
inline void CloseFd(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace qsim
