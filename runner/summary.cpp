// The rack's summary page and summary.json.
#include "runner/summary.h"

#include "runner/report_text.h"

namespace runner {

// Pass and reason are taken from the verdict as given, never worked out again from the figures, so
// the row agrees with the reader's own result.
SummaryRow SummaryRowOf(const RunStats &stats, const RunContext &context, const Verdict &verdict,
                        const std::string &pageLink) {
    SummaryRow row;
    row.id = context.reader.id;
    row.port = context.reader.port;
    row.host = context.host;
    row.test = stats.test;
    row.pass = verdict.pass;
    row.reason = verdict.reason;
    row.cycles = stats.cycles;
    row.failedCycles = stats.failedCycles;
    row.errorRate = stats.errorRate();
    // Divided by 1000 to give milliseconds, as in PrintSummary: 2500 becomes 2.5.
    row.p99CycleMs = double(stats.cycleDuration.percentile(0.99)) / 1000;
    row.disconnections = stats.disconnections;
    row.downtimeSeconds = stats.downtimeSeconds;
    row.pageLink = pageLink;
    return row;
}

bool RackPasses(const std::vector<SummaryRow> &rows) {
    // Without this check a rack with no rows would pass, since the loop finds no failure.
    if (rows.empty())
        return false;
    for (const SummaryRow &row : rows)
        if (!row.pass)
            return false;
    return true;
}

std::string SummaryHtml(const std::vector<SummaryRow> &) {
    return {};
}

std::string SummaryJson(const std::vector<SummaryRow> &) {
    return {};
}

} // namespace runner
