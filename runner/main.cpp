// quilmark-autotest: one of the console's auto tests without a window, for unattended runs, with
// a time-stamped log and JSON, CSV, JUnit and HTML reports. No Qt.
#include "autotest/linelog.h"
#include "runner/exitstatus.h"
#include "runner/options.h"
#include "runner/outputs.h"
#include "runner/platform.h"
#include "runner/reports.h"
#include "runner/run.h"
#include "runner/sequence_run.h"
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
    // A sequence file: checked alone (--check), or loaded before anything is opened.
    if (!o.check.empty())
        return runner::CheckSequence(o.check, o.sets);
    std::unique_ptr<runner::RunSequence> sequence;
    if (!o.sequence.empty()) {
        sequence = runner::LoadRunSequence(o.sequence, o.sets, &error);
        if (!sequence) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return runner::kExitUsage;
        }
    }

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

    runner::Run run(o, sequence ? &sequence->table() : nullptr);
    if (!run.openFiles(&error)) {
        Complain(error);
        return runner::kExitOutput;
    }

#ifdef __clang__
    runner::Versions versions{QM_VERSION, "clang " __clang_version__, ""};
#else
    runner::Versions versions{QM_VERSION, "gcc " __VERSION__, ""};
#endif
    run.stats.startTime = autotest::IsoTimestamp(std::chrono::system_clock::now());
    runner::StopReason reason = run.connect(&versions.readerInit);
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
    write(o.report, "--report", runner::JsonReport(run.stats, versions));
    write(o.junit, "--junit", runner::JunitReport(run.stats));
    write(o.html, "--html", runner::HtmlReport(run.stats, versions));
    runner::PrintSummary(run.stats);

    end.signal = runner::platform::StopSignal();
    end.connected = connected;
    end.reason = reason;
    end.errorRateExceeded = o.maxErrorRate && run.stats.errorRate() > *o.maxErrorRate;
    return runner::ExitStatusOf(end);
}
