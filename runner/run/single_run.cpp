// One reader's run from the command line: its sequence file loaded before anything opens, its
// folder of runs under --out, every output checked, the metrics, the run, and the summary on
// standard output.
#include "runner/run/single_run.h"

#include "runner/metrics/outputs.h"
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
#include <memory>
#include <string>

namespace runner {

int RunSingle(Options o, int argc, const char *const *argv) {
    std::string error;
    // The sequence file, loaded before anything is opened.
    std::unique_ptr<RunSequence> sequence;
    if (!o.sequence.empty()) {
        sequence = LoadRunSequence(o.sequence, o.sets, &error);
        if (!sequence) {
            std::fprintf(stderr, "%s\n", PrintableLines(error).c_str());
            return kExitUsage;
        }
    }

    // --out DIR: the run's files in a folder of its own under DIR, none of an earlier run's
    // touched.
    RunFolder runFolder;
    if (!o.out.empty()) {
        if (!MakeRunFolder(o.out, std::time(nullptr), &runFolder, &error)) {
            Complain(error);
            return kExitOutput;
        }
        o.log = runFolder.path + "/" + kReaderLog;
        o.csv = runFolder.path + "/" + kReaderCsv;
        o.report = runFolder.path + "/" + kReaderJson;
        o.junit = runFolder.path + "/" + kReaderJunit;
        o.html = runFolder.path + "/" + kReaderHtml;
        o.outFolder = runFolder.run;
    }

    // Every output is checked before the first exchange, not found unwritable after the run.
    const files::Folder *in = o.outFolder.get();
    const OutputsCheck outputs = CheckOutputs({{"--log", o.log, in},
                                               {"--csv", o.csv, in},
                                               {"--report", o.report, in},
                                               {"--junit", o.junit, in},
                                               {"--html", o.html, in},
                                               {"--metrics-file", o.metricsFile},
                                               {"--trace", o.trace}});
    if (outputs.verdict != OutputsCheck::Usable) {
        Complain(outputs.message);
        return outputs.verdict == OutputsCheck::SameFile ? kExitUsage : kExitOutput;
    }

    platform::CatchStopRequests();

    LineConsole console;
    Snapshots snapshots;
    if (o.snapshotSeconds) {
        snapshots.seconds = *o.snapshotSeconds;
        snapshots.write = [&](const Run &run) {
            WriteSnapshot(o, run.snapshotStats(), run.context, console);
        };
    }

    // What the reports say of the run beside its figures; the log opens with it.
    RunContext context;
    context.reader = ResolveReader(o.id, o.port);
    context.host = HostName();
    context.operatorName = o.operatorName;
    // The sequence's own secrets masked, its other values shown.
    SecretTest secret;
    if (sequence) {
        secret = [&sequence](std::string_view name) { return sequence->secret(std::string(name)); };
        context.sequenceFile = SourceFile{o.sequence, sequence->sha256()};
        context.values = ShownValues(o.sets, secret);
    }
    context.commandLine = CommandLineOf(argc, argv, secret);
    for (const std::string &given : SecretsOnCommandLine(argc, argv, secret))
        Complain(given + ": a secret on the command line, which every local user can read while "
                         "the run goes; give it from a file of your own (--key-file, --set-file)");

    // The metrics of the run, served and written from threads of their own until its end.
    const autotest::Table *table = sequence ? &sequence->table() : nullptr;
    const char *test = table && table->name ? table->name : autotest::TestName(*o.test);
    MetricsOutputs metrics(o.metrics(),
                           {{context.reader.id, o.port, test, QM_VERSION, o.maxErrorRate}});
    if (!metrics.start(&error)) {
        Complain(error);
        return kExitOutput;
    }
    snapshots.live = [&metrics](const Run *run) { metrics.live.publish(0, run); };
    if (const std::string warning = KeepNewestRuns(runFolder, o.keep); !warning.empty())
        Complain(warning);

    ReaderEnd end = RunReader(o, context, console, std::move(snapshots), table);
    if (!metrics.finish(&error, [] { return platform::StopSignal() != 0; }))
        end.status = WorseExitStatus(end.status, kExitOutput);
    if (end.ran)
        PrintSummary(end.stats, end.context, end.verdict);
    return end.status;
}

} // namespace runner
