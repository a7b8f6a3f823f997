// --merge DIR...: the rack's summary built again from report folders written earlier (runs on
// several hosts, or yesterday's and today's). Every file read here is untrusted: read only when
// it is a regular file (no symbolic link followed, nothing waited on), at most kMaxReportBytes,
// its JSON no deeper than kMaxDepth, each field checked for its type and range; a file that fails
// is named with its reason and becomes a failing row, never a crash or a silent gap.
#pragma once

#include "runner/rack/summary.h"

#include <cstddef>
#include <string>
#include <vector>

namespace runner {

constexpr size_t kMaxReportBytes = 16u << 20;
constexpr int kMaxDepth = 32;
constexpr size_t kMaxMergedReports = 4096;  // reports merged; the rest are left out
constexpr size_t kMaxFolderEntries = 65536; // entries looked at in one rack folder
constexpr size_t kMaxNamedLeftOut = 1000;   // readers left out named one by one, then counted

// The row of a report.json's text; false with the reason in error ("no field verdict").
bool SummaryRowFromJson(const std::string &text, SummaryRow *row, std::string *error);

struct Merged {
    // One per report, in the order found; failing rows for bad ones; when readers were left out,
    // a last failing row "(left out)" that counts them and names the first.
    std::vector<SummaryRow> rows;
    std::vector<std::string> errors; // "PATH: reason", one per report or folder that failed,
                                     // and one per reader left out
    size_t leftOut = 0;              // readers past kMaxMergedReports, not merged
};

// The reports of dirs: DIR/report.json when there is one, else DIR/*/report.json (a rack's --out
// folder), the subfolders in name order, none reached through a symbolic link. Each row's page
// is DIR's report.html relative to outDir, when it is a regular file there. At most
// kMaxMergedReports reports are merged: each reader past them is left out and named, and the
// rack cannot pass.
Merged MergeReports(const std::vector<std::string> &dirs, const std::string &outDir);

// The whole of --merge: the reports merged, summary.html and summary.json written into outDir,
// the errors on standard error. Returns the exit status: 0 the rack passed, 1 a reader failed, a
// report could not be used or a reader was left out, 4 a summary file could not be written.
int RunMerge(const std::vector<std::string> &dirs, const std::string &outDir);

} // namespace runner
