// quilmark-autotest's exit statuses, as --help and the manual page list them, and the one order
// in which they win when a run ends in more than one way.
#pragma once

#include <csignal>

namespace runner {

enum ExitStatus : int {
    kExitOk = 0,
    kExitErrors = 1, // --max-error-rate exceeded, or --stop-on-error ended the run
    kExitUsage = 2,  // bad usage, found before the run
    kExitPort = 3,   // the port did not open, the reader did not answer the init command, or the
                     // link was lost and did not come back (--no-reconnect, --reconnect-timeout)
    kExitOutput = 4, // a log or report file could not be written
    kExitSigint = 130,
    kExitSigterm = 143,
};

// How a run ended, for its exit status.
struct RunEnd {
    bool outputsWritten = true; // every log and report line written, every report in place
    int signal = 0;             // 0, or the SIGINT or SIGTERM that ended it
    bool linkFailed = false;    // kExitPort's cases
    bool errors = false;        // kExitErrors's cases
};

// The first that applies of 4, 130 or 143, 3, 1, else 0: an output that was not written is never
// hidden by the way the run ended, and a stop request is not reported as a failure of the link.
inline int ExitStatusOf(const RunEnd &end) {
    if (!end.outputsWritten)
        return kExitOutput;
    if (end.signal != 0)
        return end.signal == SIGINT ? kExitSigint : kExitSigterm;
    if (end.linkFailed)
        return kExitPort;
    return end.errors ? kExitErrors : kExitOk;
}

} // namespace runner
