// The rack's summary: one row per reader (its verdict and headline figures, an error-rate
// sparkline, the link to its own page), as a self-contained HTML page and as summary.json (the
// schema is runner/summary.schema.json). Built from a run's statistics as it ends (SummaryRowOf),
// or from the report.json files of earlier runs (runner/rack/merge.h).
#pragma once

#include "runner/reports/verdict.h"
#include "runner/run/context.h"
#include "runner/run/stats.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace runner {

struct SummaryRow {
    std::string id;
    std::string port;
    std::string host;
    std::string test;
    bool pass = true;
    std::string reason; // the verdict's reason
    uint64_t cycles = 0;
    uint64_t failedCycles = 0;
    double errorRate = 0;  // percent of the cycles
    double p99CycleMs = 0; // the cycle duration's 99th percentile
    uint64_t disconnections = 0;
    double downtimeSeconds = 0;
    // The error rate in percent over the run, at most kMaxSparkline points (SparklineRates).
    std::vector<double> blockRates;
    std::string pageLink; // the reader's HTML page relative to the summary ("" for none)
    static constexpr size_t kMaxSparkline = 64;
    // Where the reader's run is (ReaderStateName; "" when not known: a report written before
    // reports had it) and since when (ISO 8601); a verdict of a run still going is provisional.
    std::string state;
    std::string stateSince;
    bool provisional = false;
};

// What the summary says of the rack as a whole: its rack file's name, whether it still runs,
// when it started and when the summary was written (ISO 8601), and how often a page written while
// it runs reloads itself (seconds; 0: never). Empty for a summary merged from earlier reports.
struct SummaryPage {
    std::string rack;
    bool running = false;
    std::string startedAt, writtenAt;
    double refreshSeconds = 0;
};

SummaryRow SummaryRowOf(const RunStats &stats, const RunContext &context, const Verdict &verdict,
                        const std::string &pageLink);

// The error rates for a sparkline from blocks of (failed cycles, cycles): the blocks as they
// are when there are at most SummaryRow::kMaxSparkline, else merged in equal runs of
// neighbours to at most that many.
std::vector<double> SparklineRates(const std::vector<std::pair<uint64_t, uint64_t>> &blocks);

// The rack's verdict: pass when every row passes (and there is at least one).
bool RackPasses(const std::vector<SummaryRow> &rows);
// The rack's verdict line on standard output at the end of --rack and --merge:
// "quilmark-autotest: rack FAIL: 16 readers, 1 failed[, 104 left out]". leftOut: readers left
// out, counted by a last row of rows (--merge), 0 for none.
std::string RackVerdictLine(const std::vector<SummaryRow> &rows, size_t leftOut = 0);

// The page: the rack's verdict, then a row per reader in the order given with its link.
std::string SummaryHtml(const std::vector<SummaryRow> &rows, const SummaryPage &page = {});
// summary.json: format, verdict, counts and the rows, and the rack file a rack ran (not a merge's).
std::string SummaryJson(const std::vector<SummaryRow> &rows, const SummaryPage &page = {},
                        const SourceFile *rackFile = nullptr);

} // namespace runner
