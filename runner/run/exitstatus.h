// How a quilmark-autotest run ends: why it stopped, with the one name of each reason that the
// reports and the summary show, and its exit status as --help and the manual page list them,
// with the one order in which they win when a run ends in more than one way.
#pragma once

#include <csignal>
#include <cstddef>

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

enum class StopReason {
    None,             // still running
    Cycles,           // --cycles done
    Duration,         // --duration up
    StopOnError,      // --stop-on-error: a cycle failed
    Signal,           // SIGINT or SIGTERM (on Windows their counterparts)
    Port,             // the port did not open, or the reader did not answer the init command
    Outage,           // the link was lost and --no-reconnect
    ReconnectTimeout, // the link was lost and not back within --reconnect-timeout
};

// Each reason's name in the reports ("stop_reason"), the summary and the HTML page, and the exit
// status it gives by itself (a signal's is the signal's own).
struct StopReasonRow {
    StopReason reason;
    const char *name;
    ExitStatus status;
};
inline constexpr StopReasonRow kStopReasons[] = {
    {StopReason::None, "", kExitOk},
    {StopReason::Cycles, "cycles", kExitOk},
    {StopReason::Duration, "duration", kExitOk},
    {StopReason::StopOnError, "stop-on-error", kExitErrors},
    {StopReason::Signal, "signal", kExitOk},
    {StopReason::Port, "port", kExitPort},
    {StopReason::Outage, "outage", kExitPort},
    {StopReason::ReconnectTimeout, "reconnect-timeout", kExitPort},
};

constexpr const StopReasonRow &StopReasonOf(StopReason reason) {
    for (const StopReasonRow &row : kStopReasons)
        if (row.reason == reason)
            return row;
    return kStopReasons[0];
}
constexpr const char *StopReasonName(StopReason reason) {
    return StopReasonOf(reason).name;
}

// How a run ended, for its exit status.
struct RunEnd {
    bool outputsWritten = true; // every log and report line written, every report in place
    int signal = 0;             // 0, or the SIGINT or SIGTERM that ended it
    bool connected = true;      // the reader answered the init command at start
    StopReason reason = StopReason::None;
    bool errorRateExceeded = false; // more than --max-error-rate of the cycles failed
};

// The first that applies of 4, 130 or 143, 3, 1, else 0: an output that was not written is never
// hidden by the way the run ended, and a stop request is not reported as a failure of the link.
// A run that never connected failed on its link, however its wait for the reader ended.
constexpr int ExitStatusOf(const RunEnd &end) {
    if (!end.outputsWritten)
        return kExitOutput;
    if (end.signal != 0)
        return end.signal == SIGINT ? kExitSigint : kExitSigterm;
    const ExitStatus byReason = StopReasonOf(end.reason).status;
    if (!end.connected || byReason == kExitPort)
        return kExitPort;
    return byReason == kExitErrors || end.errorRateExceeded ? kExitErrors : kExitOk;
}

// The worse of two readers' exit statuses by the order in which statuses win: 4, then 130 or 143,
// then 3, then 1, then 0; the first of equals.
constexpr int WorseExitStatus(int a, int b) {
    auto rank = [](int status) {
        switch (status) {
        case kExitOutput:
            return 5;
        case kExitSigint:
        case kExitSigterm:
            return 4;
        case kExitPort:
            return 3;
        case kExitErrors:
            return 2;
        case kExitOk:
            return 0;
        default:
            return 1;
        }
    };
    return rank(b) > rank(a) ? b : a;
}

} // namespace runner
