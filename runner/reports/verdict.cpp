// The run's verdict from its statistics, and the one line that says why.
#include "runner/reports/verdict.h"
#include "runner/reports/figures.h"

#include <csignal>
#include <string_view>

namespace runner {

namespace {

// A rate as the reports show it: two decimals.
std::string Percent(double rate) {
    return Fixed(rate, 2) + " %";
}

// A limit as the operator gave it: no trailing zeros ("5 %", "0.5 %").
std::string Limit(double rate) {
    // 0.5 goes from "0.500000" to "0.5", and 10 from "10.000000" to "10." to "10". The zeros stop
    // at the point, so those of a whole number stay.
    std::string text = Fixed(rate, 6);
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.')
        text.pop_back();
    return text + " %";
}

} // namespace

// The branches are in order of priority and the first that matches gives the reason. An end that
// fails the run hides the error rate's verdict in the text, though overLimit is still set.
Verdict VerdictOf(const RunStats &stats, const RunContext &context, bool connected) {
    Verdict v;
    const std::string rate = "error rate " + Percent(stats.errorRate());
    const std::string counts = std::to_string(stats.failedCycles) + " of " +
                               std::to_string(stats.cycles) + " cycles failed";
    // A rate equal to the limit passes. The unrounded rate is compared, so 5.001 against 5 fails
    // although the reason shows 5.00 %.
    v.overLimit = context.maxErrorRate && stats.errorRate() > *context.maxErrorRate;
    const StopReason reason = stats.stopReason;
    if (!connected) {
        v.endFailed = true;
        v.reason =
            std::string("no connection to the reader (") +
            (reason == StopReason::None || reason == StopReason::Signal ? "port"
                                                                        : StopReasonName(reason)) +
            ")";
    } else if (StopReasonOf(reason).status == kExitPort) {
        // Every stop reason whose exit status is kExitPort lands here, so a new one with that
        // status needs no branch of its own.
        v.endFailed = true;
        v.reason = std::string("stopped: ") + StopReasonName(reason) + " after " + counts;
    } else if (reason == StopReason::StopOnError) {
        v.endFailed = true;
        v.reason = "stopped: stop-on-error after " + counts;
    } else if (reason == StopReason::Signal && context.bounded) {
        // Only a bounded run had an end to miss; an unbounded one stopped by a signal is judged by
        // its rate below.
        v.endFailed = true;
        v.reason = std::string("stopped by ") + (stats.signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                   " before the planned end, after " + counts;
    } else if (v.overLimit) {
        v.reason =
            rate + " over the limit of " + Limit(*context.maxErrorRate) + " (" + counts + ")";
    } else if (context.maxErrorRate) {
        v.reason = rate + " within " + Limit(*context.maxErrorRate) + " (" + counts + ")";
    } else {
        v.reason = rate + ", no limit given (" + counts + ")";
    }
    v.pass = !v.endFailed && !v.overLimit;
    return v;
}

} // namespace runner
