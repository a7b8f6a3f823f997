// quilmark-autotest: one of the console's auto tests without a window, for unattended runs, with
// a time-stamped log and JSON, CSV, JUnit and HTML reports. No Qt.
#include "autotest/linelog.h"
#include "runner/exitstatus.h"
#include "runner/merge.h"
#include "runner/options.h"
#include "runner/outputs.h"
#include "runner/platform.h"
#include "runner/reports.h"
#include "runner/run.h"
#include "runner/terminal.h"

#include <chrono>
#include <cstdio>
#include <string>

using runner::Complain;

int main(int argc, char **argv) {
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

    // Every output is checked before the first exchange, not found unwritable after the run.
    const runner::OutputsCheck outputs = runner::CheckOutputs({{"--log", o.log},
                                                               {"--csv", o.csv},
                                                               {"--report", o.report},
                                                               {"--junit", o.junit},
                                                               {"--html", o.html}});
    if (outputs.verdict != runner::OutputsCheck::Usable) {
        Complain(outputs.message);
        return outputs.verdict == runner::OutputsCheck::SameFile ? runner::kExitUsage
                                                                 : runner::kExitOutput;
    }

    runner::platform::CatchStopRequests();

    runner::Run run(o);
    if (!run.openFiles(&error)) {
        Complain(error);
        return runner::kExitOutput;
    }

    // What the reports say of the run beside its figures; the log opens with it.
    runner::RunContext context;
    context.reader = runner::ResolveReader(o.id, o.port);
    context.host = runner::HostName();
    context.operatorName = o.operatorName;
    context.commandLine = runner::CommandLineOf(argc, argv);
#ifdef __clang__
    context.versions = {QM_VERSION, "clang " __clang_version__};
#else
    context.versions = {QM_VERSION, "gcc " __VERSION__};
#endif
    context.maxErrorRate = o.maxErrorRate;
    context.bounded = o.cycles > 0 || o.durationSeconds > 0;
    for (const std::string &line : runner::HeaderLines(context))
        run.testLine(line);
    run.stats.startTime = autotest::IsoTimestamp(std::chrono::system_clock::now());
    runner::StopReason reason = run.connect(&context.reader.initReply);
    const bool connected = reason == runner::StopReason::None;
    if (connected)
        reason = run.loop();
    run.close();
    run.finish();
    if (run.progressShown)
        std::fputc('\n', stderr);
    run.stats.endTime = autotest::IsoTimestamp(std::chrono::system_clock::now());
    run.stats.stopReason = reason;
    run.stats.signal = runner::platform::StopSignal();

    runner::RunEnd end;
    end.outputsWritten = !run.writeFailed;
    if (!run.closeCsv(&error)) {
        Complain("--csv " + o.csv + ": " + error);
        end.outputsWritten = false;
    }
    auto write = [&](const std::string &path, const char *what, const std::string &text) {
        if (path.empty())
            return;
        if (!runner::WriteFileAtomically(path, text, &error)) {
            Complain(what + (" " + error));
            end.outputsWritten = false;
        }
    };
    const runner::Verdict verdict = runner::VerdictOf(run.stats, context, connected);
    write(o.report, "--report", runner::JsonReport(run.stats, context, verdict));
    write(o.junit, "--junit", runner::JunitReport(run.stats, context, verdict));
    write(o.html, "--html", runner::HtmlReport(run.stats, context, verdict));
    runner::PrintSummary(run.stats, context, verdict);

    end.signal = runner::platform::StopSignal();
    end.connected = connected;
    end.reason = reason;
    end.errorRateExceeded = o.maxErrorRate && run.stats.errorRate() > *o.maxErrorRate;
    return runner::ExitStatusOf(end);
}
