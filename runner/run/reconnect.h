// The headless runner's side of a lost link: how it waits (--reconnect, --reconnect-timeout) and
// the lines it writes on a loss. The wait itself, the looks for the port and the connect are the
// session's (session/session.h). No Qt.
#pragma once

#include <string>

namespace runner {

struct ReconnectOptions {
    bool on = true;
    double timeoutSeconds = 0; // 0: no limit
    std::string timeoutText;   // the limit as the user wrote it, for the log line
};

// The session's interval between two looks for the port (qsession::kPollMs), or a shorter one
// from the environment variable QM_RECONNECT_POLL_MS (1 to that), so that the runner's end-to-end
// tests need not wait half a second a look.
int ReconnectPollMs();

// The line that the link to name was lost in a cycle, and why (gone: the port went away, else
// failedInRow exchanges failed in a row), and whether the runner waits for it.
std::string LossLine(const std::string &name, unsigned long long cycle, bool gone, int failedInRow,
                     bool waiting);
// The line that the reader on name did not answer the init command at start, and that the runner
// waits for it as after an outage.
std::string InitWaitLine(const std::string &name);
// The line that the network port name did not open at start (refused, unreachable), and that
// the runner waits for it as after an outage.
std::string OpenWaitLine(const std::string &name);
// The line that name did not come back within --reconnect-timeout (limit as the user wrote it).
std::string TimeoutLine(const std::string &name, const std::string &limit);

} // namespace runner
