// A run's verdict: pass or fail, and the one line that says why.
#pragma once

#include "runner/run/context.h"
#include "runner/run/stats.h"

#include <string>

namespace runner {

// The run's verdict and why, in one line ("error rate 7.20 % over the limit of 5 %").
struct Verdict {
    bool pass = true;
    std::string reason;
    bool overLimit = false; // the error rate was over --max-error-rate
    bool endFailed = false; // the way the run ended fails it (its stop reason, no connection)
};

// The run's verdict from its statistics (stopReason, errorRate), whether it connected and the
// threshold. Fails: a run that never connected, one that ended on its link (port, outage with
// --no-reconnect, reconnect timeout), --stop-on-error, an error rate over --max-error-rate, and
// a bounded run a signal cut short. Passes otherwise, the reason naming the rate.
Verdict VerdictOf(const RunStats &stats, const RunContext &context, bool connected);

} // namespace runner
