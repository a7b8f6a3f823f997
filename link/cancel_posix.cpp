// The stop request on POSIX: an atomic flag and a self-pipe whose read end is readable while the
// request stands, so a poll() on the line wakes as soon as it is made.
#include "link/cancel.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qlink {

Cancel::Cancel() {
    // Both ends non-blocking: a request never blocks on a full pipe, a reset never on an empty one.
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        pipe_[0] = pipe_[1] = -1; // then only the flag works; waits end by their timeouts
}

Cancel::~Cancel() {
    for (int fd : pipe_)
        if (fd >= 0)
            ::close(fd);
}

void Cancel::request() noexcept {
    const int saved = errno; // a signal handler must leave errno as it found it
    requested_.store(true, std::memory_order_release);
    if (pipe_[1] >= 0) {
        const char byte = 1;
        // One byte is enough to keep the read end readable; a full pipe already is.
        (void)!::write(pipe_[1], &byte, 1);
    }
    errno = saved;
}

void Cancel::reset() noexcept {
    requested_.store(false, std::memory_order_release);
    if (pipe_[0] >= 0) {
        char bytes[64];
        while (::read(pipe_[0], bytes, sizeof bytes) > 0) {
        }
    }
}

} // namespace qlink
