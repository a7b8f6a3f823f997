// quilmark-autotest on POSIX: signal handlers without SA_RESTART, so a pause ends at the signal,
// and the link's stop request set from them, so a wait on the line ends too.
#include "runner/platform.h"

#include "link/cancel.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <unistd.h>

namespace runner::platform {

namespace {

volatile std::sig_atomic_t gSignal = 0;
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
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (!gSignal && nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

} // namespace runner::platform
