// quilmark-autotest: one of the console's auto tests without a window, for unattended runs, with
// a time-stamped log and JSON, CSV, JUnit and HTML reports; or a rack of readers at once
// (--rack). No Qt.
#include "files/outfile.h"
#include "runner/metrics/outputs.h"
#include "runner/options/options.h"
#include "runner/rack/merge.h"
#include "runner/rack/rack_run.h"
#include "runner/reports/outputs.h"
#include "runner/reports/run_folders.h"
#include "runner/run/context.h"
#include "runner/run/exitstatus.h"
#include "runner/run/platform.h"
#include "runner/run/run.h"
#include "runner/run/sequence_run.h"
#include "runner/terminal/terminal.h"

#include <cstdio>
#include <ctime>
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

    // A sequence file: checked alone (--check), or loaded before anything is opened.
    if (!o.check.empty())
        return runner::CheckSequence(o.check, o.sets);
    std::unique_ptr<runner::RunSequence> sequence;
    if (!o.sequence.empty()) {
        sequence = runner::LoadRunSequence(o.sequence, o.sets, &error);
        if (!sequence) {
            std::fprintf(stderr, "%s\n", runner::PrintableLines(error).c_str());
            return runner::kExitUsage;
        }
    }

    // --out DIR: the run's files in a folder of its own under DIR, none of an earlier run's
    // touched.
    runner::RunFolder runFolder;
    if (!o.out.empty()) {
        if (!runner::MakeRunFolder(o.out, std::time(nullptr), &runFolder, &error)) {
            Complain(error);
            return runner::kExitOutput;
        }
        o.log = runFolder.path + "/" + runner::kReaderLog;
        o.csv = runFolder.path + "/" + runner::kReaderCsv;
        o.report = runFolder.path + "/" + runner::kReaderJson;
        o.junit = runFolder.path + "/" + runner::kReaderJunit;
        o.html = runFolder.path + "/" + runner::kReaderHtml;
        o.outFolder = runFolder.run;
    }

    // Every output is checked before the first exchange, not found unwritable after the run.
    const files::Folder *in = o.outFolder.get();
    const runner::OutputsCheck outputs = runner::CheckOutputs({{"--log", o.log, in},
                                                               {"--csv", o.csv, in},
                                                               {"--report", o.report, in},
                                                               {"--junit", o.junit, in},
                                                               {"--html", o.html, in},
                                                               {"--metrics-file", o.metricsFile},
                                                               {"--trace", o.trace}});
    if (outputs.verdict != runner::OutputsCheck::Usable) {
        Complain(outputs.message);
        return outputs.verdict == runner::OutputsCheck::SameFile ? runner::kExitUsage
                                                                 : runner::kExitOutput;
    }

    runner::platform::CatchStopRequests();

    runner::LineConsole console;
    runner::Snapshots snapshots;
    if (o.snapshotSeconds) {
        snapshots.seconds = *o.snapshotSeconds;
        snapshots.write = [&](const runner::Run &run) {
            runner::WriteSnapshot(o, run.snapshotStats(), run.context, console);
        };
    }

    // What the reports say of the run beside its figures; the log opens with it.
    runner::RunContext context;
    context.reader = runner::ResolveReader(o.id, o.port);
    context.host = runner::HostName();
    context.operatorName = o.operatorName;
    // The sequence's own secrets masked, its other values shown.
    runner::SecretTest secret;
    if (sequence) {
        secret = [&sequence](std::string_view name) { return sequence->secret(std::string(name)); };
        context.sequenceFile = runner::SourceFile{o.sequence, sequence->sha256()};
        context.values = runner::ShownValues(o.sets, secret);
    }
    context.commandLine = runner::CommandLineOf(argc, argv, secret);

    // The metrics of the run, served and written from threads of their own until its end.
    const autotest::Table *table = sequence ? &sequence->table() : nullptr;
    const char *test = table && table->name ? table->name : autotest::TestName(*o.test);
    runner::MetricsOutputs metrics(o.metrics(),
                                   {{context.reader.id, o.port, test, QM_VERSION, o.maxErrorRate}});
    if (!metrics.start(&error)) {
        Complain(error);
        return runner::kExitOutput;
    }
    snapshots.live = [&metrics](const runner::Run *run) { metrics.live.publish(0, run); };
    if (const std::string warning = runner::KeepNewestRuns(runFolder, o.keep); !warning.empty())
        Complain(warning);

    runner::ReaderEnd end = runner::RunReader(o, context, console, std::move(snapshots), table);
    if (!metrics.finish(&error, [] { return runner::platform::StopSignal() != 0; }))
        end.status = runner::WorseExitStatus(end.status, runner::kExitOutput);
    if (end.ran)
        runner::PrintSummary(end.stats, end.context, end.verdict);
    return end.status;
}
