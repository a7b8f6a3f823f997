// One reader's run as the command line gives it (no --rack, --merge or --check). No Qt.
#pragma once

#include "runner/options/options.h"

namespace runner {

// Runs o's reader with its reports where the options name them (or in a folder of runs under
// --out) and prints its summary; returns its exit status (runner/run/exitstatus.h). A sequence
// file that cannot be used is status 2 before any port is opened; an output that cannot be
// written, 4. argc and argv: the command line, for the reports.
int RunSingle(Options o, int argc, const char *const *argv);

} // namespace runner
