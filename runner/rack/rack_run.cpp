#include "runner/rack/rack_run.h"

#include "files/atomic.h"
#include "files/outfile.h"
#include "runner/metrics/outputs.h"
#include "runner/rack/summary.h"
#include "runner/reports/outputs.h"
#include "runner/reports/run_folders.h"
#include "runner/run/platform.h"
#include "runner/run/run.h"
#include "runner/run/sequence_run.h"
#include "runner/terminal/rack_display.h"
#include "runner/terminal/terminal.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;

// A reader of the rack: its options with its files, its console, its latest summary row (its own
// lock: written by its thread at each snapshot, read by the main thread), its end.
struct Slot {
    const RackReader *reader = nullptr;
    Options options;
    std::unique_ptr<ReaderConsole> console;
    RunContext context; // the reader, host and command line, before the run
    std::mutex rowMutex;
    SummaryRow row;
    ReaderEnd end;
    std::thread thread;
    std::unique_ptr<RunSequence> sequence; // its sequence file's table, when it runs one
    std::string test;                      // the test's or the sequence's name
};

std::string Join(const std::string &folder, const std::string &name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The rack's run folder under DIR (runner/reports/run_folders.h) and each reader's folder in it,
// made with 0755 where they are not there and held open from here on (files::Folder), so every
// file of the rack goes into the folders made now, whatever another user who may write DIR or its
// parent puts at their names meanwhile. No link is followed at their names, and a reader's folder
// another user can change is refused. False with "--out PATH: reason".
bool MakeFolders(const Options &o, const Rack &rack, RunFolder &run,
                 std::vector<std::shared_ptr<const files::Folder>> &readers, std::string *error) {
    std::string reason;
    if (!MakeRunFolder(o.out, std::time(nullptr), &run, error))
        return false;
    for (const RackReader &r : rack.readers) {
        auto folder = std::make_shared<files::Folder>();
        if (!folder->open(run.run.get(), r.folder, Join(run.path, r.folder), true, true, &reason)) {
            *error = "--out " + reason;
            return false;
        }
        readers.push_back(std::move(folder));
    }
    return true;
}

} // namespace

int RunRack(const Options &o, int argc, const char *const *argv) {
    Rack rack;
    std::string error;
    if (!LoadRack(o.rack, &rack, &error)) {
        Complain(error);
        return kExitUsage;
    }
    // Each reader's sequence file loaded (one table for each reader's engine) before anything
    // is made or opened: a file that is not good is refused as a rack file that is not is.
    // Readers on one file with the same values share its compiled steps.
    std::vector<std::unique_ptr<RunSequence>> sequences;
    SequenceLoader loader;
    for (const RackReader &r : rack.readers) {
        sequences.emplace_back();
        if (r.options.sequence.empty())
            continue;
        sequences.back() = loader.load(r.options.sequence, r.options.sets, &error);
        if (!sequences.back()) {
            Complain("reader " + r.id + ": " + error);
            return kExitUsage;
        }
    }
    RunFolder run;
    std::vector<std::shared_ptr<const files::Folder>> folders;
    if (!MakeFolders(o, rack, run, folders, &error)) {
        Complain(error);
        return kExitOutput;
    }

    std::vector<std::unique_ptr<Slot>> slots;
    for (const RackReader &r : rack.readers) {
        auto slot = std::make_unique<Slot>();
        slot->reader = &r;
        slot->sequence = std::move(sequences[slots.size()]);
        slot->test = slot->sequence && slot->sequence->table().name
                         ? slot->sequence->table().name
                         : autotest::TestName(*r.options.test);
        slot->options = r.options;
        const std::string folder = Join(run.path, r.folder);
        slot->options.log = Join(folder, kReaderLog);
        slot->options.csv = Join(folder, kReaderCsv);
        slot->options.report = Join(folder, kReaderJson);
        slot->options.junit = Join(folder, kReaderJunit);
        slot->options.html = Join(folder, kReaderHtml);
        slot->options.outFolder = folders[slots.size()];
        slot->context.reader = ResolveReader(r.id, r.options.port);
        slot->context.host = HostName();
        slot->context.operatorName = o.operatorName;
        slot->context.commandLine = CommandLineOf(argc, argv);
        slot->context.rackFile = SourceFile{o.rack, rack.sha256};
        if (slot->sequence) {
            const RunSequence &sequence = *slot->sequence;
            slot->context.sequenceFile = SourceFile{r.options.sequence, sequence.sha256()};
            slot->context.values = ShownValues(r.options.sets, [&sequence](std::string_view name) {
                return sequence.secret(std::string(name));
            });
        }
        slot->row.id = r.id;
        slot->row.port = r.options.port;
        slot->row.host = slot->context.host;
        slot->row.test = slot->test;
        slot->row.reason = "not started";
        slot->row.state = ReaderStateName(ReaderState::Connecting);
        slot->row.provisional = true;
        slot->row.pageLink = r.folder + "/" + kReaderHtml;
        slots.push_back(std::move(slot));
    }
    const std::string summaryJson = Join(run.path, kSummaryJson);
    const std::string summaryHtml = Join(run.path, kSummaryHtml);
    const files::Folder &top = *run.run;

    // Every output checked before the first exchange: each reader's in its own folder (folders
    // differ by construction) against the metrics file too, and the summary's. Two outputs on one
    // file are a mistake of the command line (2), as for a single reader.
    auto refused = [](const OutputsCheck &check) {
        Complain(check.message);
        return check.verdict == OutputsCheck::SameFile ? kExitUsage : kExitOutput;
    };
    for (const auto &s : slots) {
        const Options &so = s->options;
        const files::Folder *in = so.outFolder.get();
        const OutputsCheck check = CheckOutputs({{"--log", so.log, in},
                                                 {"--csv", so.csv, in},
                                                 {"--report", so.report, in},
                                                 {"--junit", so.junit, in},
                                                 {"--html", so.html, in},
                                                 {"--metrics-file", o.metricsFile}});
        if (check.verdict != OutputsCheck::Usable)
            return refused(check);
    }
    const OutputsCheck summaryCheck = CheckOutputs({{"--out", summaryJson, &top},
                                                    {"--out", summaryHtml, &top},
                                                    {"--metrics-file", o.metricsFile}});
    if (summaryCheck.verdict != OutputsCheck::Usable)
        return refused(summaryCheck);

    // The rack's metrics, every reader in them from the start.
    std::vector<LiveMetrics::Reader> names;
    for (const auto &s : slots)
        names.push_back(
            {s->reader->id, s->options.port, s->test, QM_VERSION, s->options.maxErrorRate});
    MetricsOutputs metrics(o.metrics(), std::move(names));
    if (!metrics.start(&error)) {
        Complain(error);
        return kExitOutput;
    }

    if (const std::string warning = KeepNewestRuns(run, o.keep); !warning.empty())
        Complain(warning);
    platform::CatchStopRequests();

    std::vector<RackDisplay::Reader> shown;
    for (const RackReader &r : rack.readers)
        shown.push_back({r.id, r.options.cycles});
    RackDisplay display(shown, platform::ProgressTerminal());
    const double snapshotSeconds = o.snapshotSeconds.value_or(kDefaultSnapshotSeconds);
    // The rack as its summary names it; while the rack runs, the page reloads itself every
    // snapshot interval.
    SummaryPage page;
    page.rack = std::filesystem::path(o.rack).filename().string();
    page.startedAt = autotest::IsoTimestamp(std::chrono::system_clock::now());
    page.refreshSeconds = snapshotSeconds;
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    size_t running = slots.size();

    for (size_t i = 0; i < slots.size(); ++i) {
        Slot &s = *slots[i];
        s.console = std::make_unique<ReaderConsole>(display, i);
        Snapshots snapshots;
        snapshots.seconds = snapshotSeconds;
        snapshots.live = [&metrics, i](const Run *run) { metrics.live.publish(i, run); };
        snapshots.write = [&s](const Run &run) {
            const RunStats stats = run.snapshotStats();
            WriteSnapshot(s.options, stats, run.context, *s.console);
            SummaryRow row = SummaryRowOf(stats, run.context, VerdictOf(stats, run.context, true),
                                          s.reader->folder + "/" + kReaderHtml);
            std::lock_guard lock(s.rowMutex);
            s.row = std::move(row);
        };
        s.thread = std::thread(
            [&s, &doneMutex, &doneChanged, &running, snapshots = std::move(snapshots)]() mutable {
                s.end = RunReader(s.options, s.context, *s.console, std::move(snapshots),
                                  s.sequence ? &s.sequence->table() : nullptr);
                if (s.end.ran) {
                    SummaryRow row = SummaryRowOf(s.end.stats, s.end.context, s.end.verdict,
                                                  s.reader->folder + "/" + kReaderHtml);
                    // A reader whose files are not all there has not shown that it passed.
                    if (s.end.status == kExitOutput) {
                        row.pass = false;
                        row.reason = "its log or reports could not all be written";
                    }
                    // Its line ends with its last figures and its verdict.
                    s.console->progress(s.end.stats, Progress{});
                    s.console->verdict(row.pass, row.reason);
                    std::lock_guard lock(s.rowMutex);
                    s.row = std::move(row);
                } else {
                    s.console->verdict(false, "its files could not be opened");
                    std::lock_guard lock(s.rowMutex);
                    s.row.pass = false;
                    s.row.reason = "its files could not be opened";
                    s.row.state = ReaderStateName(ReaderState::Halted);
                    s.row.stateSince = autotest::IsoTimestamp(std::chrono::system_clock::now());
                    s.row.provisional = false;
                }
                std::lock_guard lock(doneMutex);
                --running;
                doneChanged.notify_all();
            });
    }

    // The rack's summary from each reader's latest row.
    const SourceFile rackFile{o.rack, rack.sha256};
    auto writeSummary = [&](bool running) {
        std::vector<SummaryRow> rows;
        for (const auto &s : slots) {
            std::lock_guard lock(s->rowMutex);
            rows.push_back(s->row);
        }
        page.running = running;
        page.writtenAt = autotest::IsoTimestamp(std::chrono::system_clock::now());
        bool ok = true;
        for (const auto &[path, text] : {std::pair{summaryJson, SummaryJson(rows, page, &rackFile)},
                                         {summaryHtml, SummaryHtml(rows, page)}})
            if (!files::WriteFileAtomically(path, text, &error, &top)) {
                display.say("--out " + error);
                ok = false;
            }
        return ok;
    };

    // With snapshots off (0) the summary is written once, at the end.
    const bool summaries = snapshotSeconds > 0;
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(snapshotSeconds));
    // Half an interval after the readers' snapshots, so it has their rows of the same round.
    Clock::time_point nextSummary = Clock::now() + interval + interval / 2;
    {
        std::unique_lock lock(doneMutex);
        while (running > 0) {
            // Woken for the next summary, a terminal's redraw, or the last reader's end.
            std::optional<Clock::time_point> wake;
            if (summaries)
                wake = nextSummary;
            if (display.tty()) {
                const Clock::time_point redraw = Clock::now() + std::chrono::milliseconds(250);
                wake = wake ? std::min(*wake, redraw) : redraw;
            }
            const auto allDone = [&] { return running == 0; };
            if (wake)
                doneChanged.wait_until(lock, *wake, allDone);
            else
                doneChanged.wait(lock, allDone);
            lock.unlock();
            if (display.tty())
                display.redraw();
            if (summaries && Clock::now() >= nextSummary) {
                writeSummary(true);
                nextSummary = Clock::now() + interval;
            }
            lock.lock();
        }
    }
    for (auto &s : slots)
        s->thread.join();
    display.finish();

    int status = writeSummary(false) ? kExitOk : kExitOutput;
    if (!metrics.finish(&error, [] { return platform::StopSignal() != 0; }))
        status = WorseExitStatus(status, kExitOutput);
    std::vector<SummaryRow> rows;
    for (const auto &s : slots) {
        status = WorseExitStatus(status, s->end.status);
        if (s->end.ran) {
            std::printf("reader %s:\n", PrintableText(s->reader->id).c_str());
            PrintSummary(s->end.stats, s->end.context, s->end.verdict);
        }
        rows.push_back(s->row);
    }
    // The rack's verdict last, as --merge prints it.
    std::printf("%s\n", RackVerdictLine(rows).c_str());
    std::fflush(stdout);
    return status;
}

} // namespace runner
