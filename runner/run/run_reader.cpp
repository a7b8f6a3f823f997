// A reader's run whole, from its files to its reports, and the snapshots of its reports while it
// goes.
#include "files/atomic.h"
#include "runner/reports/reports.h"
#include "runner/run/platform.h"
#include "runner/run/run.h"

namespace runner {

namespace {

// Clang defines __VERSION__ as well, so it is told apart by __clang__; whatever else builds this
// is reported as gcc.
Versions RunnerVersions() {
#ifdef __clang__
    return {QM_VERSION, "clang " __clang_version__};
#else
    return {QM_VERSION, "gcc " __VERSION__};
#endif
}

// path's report, where an option names it; false with the reason on the console. in: the folder
// held open it is in, or nullptr.
bool WriteReport(const std::string &path, const char *option, const std::string &text,
                 RunConsole &console, const files::Folder *in) {
    std::string error;
    // An empty path means no such report was asked for, which counts as written.
    if (path.empty() || files::WriteFileAtomically(path, text, &error, in))
        return true;
    console.say(option + (" " + error));
    return false;
}

} // namespace

bool WriteSnapshot(const Options &o, const RunStats &stats, const RunContext &context,
                   RunConsole &console) {
    const Verdict verdict = VerdictOf(stats, context, true);
    const bool json = WriteReport(o.report, "--report", JsonReport(stats, context, verdict),
                                  console, o.outFolder.get());
    const bool html = WriteReport(o.html, "--html", HtmlReport(stats, context, verdict), console,
                                  o.outFolder.get());
    // Both reports were tried before this point, so a JSON report that fails does not keep the
    // HTML one from being refreshed.
    return json && html;
}

ReaderEnd RunReader(const Options &o, RunContext context, RunConsole &console, Snapshots snapshots,
                    const autotest::Table *sequence) {
    ReaderEnd result;
    std::string error;
    // Copied out first, because the next line moves snapshots into the run.
    const std::function<void(const Run *)> live = snapshots.live;
    Run run(o, console, std::move(snapshots), sequence);
    // Tells live of the run while it exists and hands it nullptr once at its end. The destructor
    // covers the early return below; declared after run, it is destroyed before it, so no listener
    // is left holding a dangling pointer.
    struct Published {
        const std::function<void(const Run *)> &live;
        const Run *run;
        Published(const std::function<void(const Run *)> &l, const Run *r) : live(l), run(r) {
            if (live)
                live(run);
        }
        void end() {
            if (live && run)
                live(nullptr);
            run = nullptr;
        }
        ~Published() { end(); }
    } published(live, &run);
    run.context = std::move(context);
    run.context.versions = RunnerVersions();
    run.context.maxErrorRate = o.maxErrorRate;
    run.context.bounded = o.cycles > 0 || o.durationSeconds > 0;
    if (!run.openFiles(&error)) {
        console.say(error);
        run.ended(ReaderState::Halted);
        console.state(ReaderState::Halted);
        // ran stays false here, so RunSingle prints no summary of a run that did not start.
        result.status = kExitOutput;
        return result;
    }
    result.ran = true;
    {
        const auto now = std::chrono::system_clock::now();
        // The run is already published, so other threads may be reading its stats.
        const std::lock_guard lock(run.statsMutex);
        run.stats.startTime = autotest::IsoTimestamp(now);
        run.stats.stateSince = run.stats.startTime;
        run.stats.startUnixSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    }
    StopReason reason = run.connect(&run.context.reader.initReply);
    // connect gives StopReason::None on success, and the loop's own reason then replaces it.
    // Without a connection the loop is skipped, but the closing steps and the reports below still
    // happen.
    result.connected = reason == StopReason::None;
    if (result.connected)
        reason = run.loop();
    run.close();
    run.finish();
    console.end();
    run.stats.endTime = autotest::IsoTimestamp(std::chrono::system_clock::now());
    run.stats.stopReason = reason;
    run.stats.signal = platform::StopSignal();
    const ReaderState endState = EndState(reason, result.connected);
    run.ended(endState);

    RunEnd end;
    end.outputsWritten = !run.writeFailed;
    if (!run.closeCsv(&error)) {
        console.say("--csv " + o.csv + ": " + error);
        end.outputsWritten = false;
    }
    // Judged once, after the final figures are in, so the three reports, the summary and the
    // caller share one verdict.
    result.verdict = VerdictOf(run.stats, run.context, result.connected);
    const RunContext &c = run.context;
    const Verdict &v = result.verdict;
    // Unlike &&, &= still evaluates its right side after a failure, so each report is tried and
    // one failure is remembered.
    end.outputsWritten &=
        WriteReport(o.report, "--report", JsonReport(run.stats, c, v), console, o.outFolder.get());
    end.outputsWritten &=
        WriteReport(o.junit, "--junit", JunitReport(run.stats, c, v), console, o.outFolder.get());
    end.outputsWritten &=
        WriteReport(o.html, "--html", HtmlReport(run.stats, c, v), console, o.outFolder.get());

    // Asked again, since a stop request may have come while the reports were being written.
    end.signal = platform::StopSignal();
    end.connected = result.connected;
    end.reason = reason;
    // Only above the limit: with a limit of 1.0, 2 failed cycles of 200 (1.0 %) pass and 3 (1.5 %)
    // do not.
    end.errorRateExceeded = o.maxErrorRate && run.stats.errorRate() > *o.maxErrorRate;
    result.status = ExitStatusOf(end);
    console.state(endState);
    // Withdrawn before the stats and context are moved out, or live readers would see them
    // emptied.
    published.end();
    result.stats = std::move(run.stats);
    result.context = std::move(run.context);
    return result;
}

} // namespace runner
