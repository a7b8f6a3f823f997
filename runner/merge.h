// --merge DIR...: the rack's summary built again from report folders written earlier (runs on
// several hosts, or yesterday's and today's). Every file read here is untrusted: read only when
// it is a regular file (no symbolic link followed, nothing waited on), at most kMaxReportBytes,
// its JSON no deeper than kMaxDepth, each field checked for its type and range; a file that fails
// is named with its reason and becomes a failing row, never a crash or a silent gap.
#pragma once

#include "runner/summary.h"

#include <cstddef>
#include <string>
#include <vector>

namespace runner {

constexpr size_t kMaxReportBytes = 16u << 20;
constexpr int kMaxDepth = 32;
constexpr size_t kMaxMergedReports = 4096;

// The row of a report.json's text; false with the reason in error ("no field verdict").
bool SummaryRowFromJson(const std::string &text, SummaryRow *row, std::string *error);

struct Merged {
    std::vector<SummaryRow> rows; // one per report, in the order found; failing rows for bad ones
    std::vector<std::string> errors; // "PATH: reason", one per report or folder that failed
};

// The reports of dirs: DIR/report.json when there is one, else DIR/*/report.json (a rack's --out
// folder), the subfolders in name order, none reached through a symbolic link. Each row's page
// is DIR's report.html relative to outDir, when it is a regular file there.
Merged MergeReports(const std::vector<std::string> &dirs, const std::string &outDir);

// The whole of --merge: the reports merged, summary.html and summary.json written into outDir,
// the errors on standard error. Returns the exit status: 0 the rack passed, 1 a reader failed or
// a report could not be used, 4 a summary file could not be written.
int RunMerge(const std::vector<std::string> &dirs, const std::string &outDir);

} // namespace runner
