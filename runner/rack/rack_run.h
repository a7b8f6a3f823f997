// A rack's run: every reader of a rack file on a thread of its own (its own connection, session,
// engine, statistics, reconnect watch and reports, runner/run/run.h), its reports under
// --out DIR/<folder>/, snapshots of them every --snapshot, the rack's summary in DIR, one progress
// line per reader on a terminal, and the rack's exit status: the first of 4, 130 or 143, 3, 1
// among its readers' (runner/run/exitstatus.h). No Qt.
#pragma once

#include "runner/reports/run_folders.h"

#include "runner/options/options.h"
#include "runner/options/rack_file.h"

#include <string>
#include <vector>

namespace runner {

// The rack's snapshot interval when --snapshot is not given.
constexpr double kDefaultSnapshotSeconds = 60;

// Runs the rack file o.rack with its reports under o.out; returns the rack's exit status. A rack
// file that cannot be used is status 2 before any port is opened; a folder or file of the
// reports that cannot be made, 4.
// argc and argv: the command line, for the reports.
int RunRack(const Options &o, int argc, const char *const *argv);

} // namespace runner
