// quilmark-autotest: one of the console's auto tests without a window, for unattended runs, with
// a time-stamped log and JSON, CSV, JUnit and HTML reports; or a rack of readers at once
// (--rack). No Qt.
#include "files/outfile.h"
#include "runner/rack/merge.h"
#include "runner/rack/rack_run.h"
#include "runner/run/exitstatus.h"
#include "runner/run/sequence_run.h"
#include "runner/run/single_run.h"
#include "runner/terminal/complain.h"

#include <cstdio>
#include <string>

using runner::Complain;

int main(int argc, char **argv) {
    // A report, log or trace past the file size limit fails as on a full disk (its message, exit
    // status 4 for a report, the trace stopped), instead of SIGXFSZ ending the run without them.
    files::FileSizeLimitAsError();
    runner::Options o;
    std::string error;
    switch (runner::ParseOptions(argc, argv, o, &error)) {
    case runner::CommandLine::Help:
        std::fputs(runner::Usage(), stdout);
        return runner::kExitOk;
    case runner::CommandLine::Version:
        std::printf("quilmark-autotest %s\n", QM_VERSION);
        return runner::kExitOk;
    case runner::CommandLine::Bad:
        Complain(error);
        std::fputs("Try --help.\n", stderr);
        return runner::kExitUsage;
    case runner::CommandLine::Run:
        break;
    }
    if (!o.merge.empty())
        return runner::RunMerge(o.merge, o.out.empty() ? "." : o.out);

    if (!o.rack.empty())
        return runner::RunRack(o, argc, argv);

    // A sequence file checked alone, without a reader.
    if (!o.check.empty())
        return runner::CheckSequence(o.check, o.sets);
    return runner::RunSingle(o, argc, argv);
}
