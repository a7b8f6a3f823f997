// quilmark-autotest on POSIX: signal handlers that set the link's stop request, so a wait on the
// line ends at once, and a pause that waits on that request, so it ends too, on every thread of a
// rack and not only on the one the signal came to.
#include "runner/run/platform.h"

#include "link/cancel.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace runner::platform {

namespace {

// Read by every reader's thread; lock-free, so the handler may set it.
std::atomic<int> gSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
// Made before the handlers are installed and never destroyed, so a signal at any time, also
// while the process ends, finds it.
qlink::Cancel *gCancel = nullptr;

void OnSignal(int signal) {
    gSignal = signal;
    gCancel->request(); // async-signal-safe
}

} // namespace

const qlink::Cancel *StopCancel() {
    return gCancel;
}

void CatchStopRequests() {
    if (gCancel == nullptr)
        gCancel = new qlink::Cancel;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a pause ends at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int StopSignal() {
    return gSignal;
}

bool ProgressTerminal() {
    return isatty(STDERR_FILENO) == 1;
}

void Pause(int ms) {
    if (ms <= 0)
        return;
    const int stop = gCancel ? gCancel->waitHandle() : -1;
    if (stop < 0) {
        timespec t{ms / 1000, (ms % 1000) * 1000000L};
        while (!gSignal && nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
        return;
    }
    // The stop request's pipe is readable while the request stands.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long end = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + ms;
    while (!gSignal) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left = end - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
        if (left <= 0)
            return;
        pollfd p{stop, POLLIN, 0};
        if (poll(&p, 1, int(left)) > 0)
            return;
    }
}

} // namespace runner::platform
