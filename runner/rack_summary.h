// The rack's summary: a row per reader (as it stands at a snapshot, or at the end), written as
// summary.json and a self-contained summary.html beside the readers' folders. No Qt.
#pragma once

#include "runner/stats.h"

#include <string>
#include <vector>

namespace runner {

struct RackRow {
    std::string id, folder, port, test;
    std::string state; // running, reconnecting, halted, done, ...
    bool finished = false;
    int status = 0; // the reader's exit status, once finished
    std::string stopReason;
    uint64_t cycles = 0, failedCycles = 0, exchanges = 0, disconnections = 0;
    double errorRate = 0, p99CycleMs = 0, downtimeSeconds = 0;
    std::vector<double> blockRates; // error rate per block of cycles, for the sparkline
};

// The row of a reader from its statistics.
RackRow RackRowOf(const RunStats &stats);
// "pass", "fail" (finished with a status other than 0) or "running".
const char *RackVerdict(const RackRow &row);
std::string RackSummaryJson(const std::vector<RackRow> &rows);
std::string RackSummaryHtml(const std::vector<RackRow> &rows);

} // namespace runner
