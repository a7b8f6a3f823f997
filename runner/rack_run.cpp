#include "runner/rack_run.h"

#include "runner/metrics_outputs.h"
#include "runner/outputs.h"
#include "runner/platform.h"
#include "runner/reports.h"
#include "runner/run.h"
#include "runner/sequence_run.h"
#include "runner/summary.h"
#include "runner/terminal.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <filesystem>
#include <system_error>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;

// The terminal's lines and columns on standard error; 0 where the system does not say.
void TerminalSize(size_t *rows, size_t *columns) {
    *rows = *columns = 0;
#ifndef _WIN32
    winsize w{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0) {
        *rows = w.ws_row;
        *columns = w.ws_col;
    }
#endif
}

// Standard error shared by the readers: one lock for whole lines, and on a terminal one progress
// line per reader below the messages, redrawn in place (cursor up over the block, then each line
// cleared and written again).
class RackDisplay {
  public:
    explicit RackDisplay(const Rack &rack) : tty_(platform::ProgressTerminal()) {
        size_t width = 0;
        for (const RackReader &r : rack.readers)
            width = std::max(width, std::min<size_t>(PrintableText(r.id).size(), 24));
        for (const RackReader &r : rack.readers) {
            Line line;
            line.name = PrintableText(r.id);
            line.id = line.name;
            if (line.id.size() > 24)
                line.id = line.id.substr(0, 21) + "...";
            line.id.resize(std::max(width, line.id.size()), ' ');
            line.cyclesBound = r.options.cycles;
            lines_.push_back(line);
        }
    }

    bool tty() const { return tty_; }

    // A message of reader slot: "quilmark-autotest: ID: text".
    void say(size_t slot, std::string_view text, bool prefixed) {
        const std::string line = PrintableText(text);
        std::lock_guard lock(mutex_);
        erase();
        std::fprintf(stderr, "%s%s: %s\n", prefixed ? "quilmark-autotest: " : "",
                     lines_[slot].name.c_str(), line.c_str());
        draw();
    }

    // A message of the rack's own: "quilmark-autotest: text".
    void say(const std::string &text) {
        std::lock_guard lock(mutex_);
        erase();
        Complain(text);
        draw();
    }

    void progress(size_t slot, const RunStats &stats, const Progress &p) {
        std::lock_guard lock(mutex_);
        Line &l = lines_[slot];
        l.cycle = stats.cycles + (p.cycleOpen ? 1 : 0);
        l.failed = stats.failedCycles;
        l.errorRate = stats.errorRate();
        l.waitingFor = p.waitingFor ? *p.waitingFor : -1;
    }

    void state(size_t slot, ReaderState state) {
        std::lock_guard lock(mutex_);
        lines_[slot].state = state;
    }

    // The block again, from the main thread four times a second.
    void redraw() {
        std::lock_guard lock(mutex_);
        erase();
        draw();
    }

    // The block's last look stays on the screen; what follows goes below it.
    void finish() {
        std::lock_guard lock(mutex_);
        erase();
        draw();
        drawn_ = 0;
        stopped_ = true;
    }

  private:
    struct Line {
        std::string name; // the id, printable
        std::string id;   // the same cut to 24 columns and padded to the longest
        uint64_t cyclesBound = 0, cycle = 0, failed = 0;
        double errorRate = 0;
        double waitingFor = -1;
        ReaderState state = ReaderState::Connecting;
    };

    void erase() {
        if (tty_ && drawn_)
            std::fprintf(stderr, "\r\033[%zuA\033[J", drawn_);
    }

    void draw() {
        if (!tty_ || stopped_)
            return;
        // The block fits the screen, so the cursor can go back over it: a line per reader as far
        // as there is room, each cut to the width, then one line for the rest by state.
        size_t rows = 0, columns = 0;
        TerminalSize(&rows, &columns);
        size_t shown = lines_.size();
        if (rows > 3 && shown > rows - 2)
            shown = rows - 3;
        std::string block;
        size_t lineCount = 0;
        auto endLine = [&](std::string &line) {
            if (columns > 1 && line.size() > columns - 1)
                line.resize(columns - 1);
            block.append(line).append("\033[K\n");
            ++lineCount;
        };
        for (size_t i = 0; i < shown; ++i) {
            const Line &l = lines_[i];
            std::string row;
            char text[160];
            std::snprintf(text, sizeof text, "  cycle %llu",
                          static_cast<unsigned long long>(l.cycle));
            row += l.id;
            row += text;
            if (l.cyclesBound)
                row.append(1, '/').append(std::to_string(l.cyclesBound));
            std::snprintf(text, sizeof text, "  errors %llu (%.2f %%)  %s",
                          static_cast<unsigned long long>(l.failed), l.errorRate,
                          ReaderStateName(l.state));
            row += text;
            if (l.state == ReaderState::Reconnecting && l.waitingFor >= 0) {
                std::snprintf(text, sizeof text, " %.0f s", l.waitingFor);
                row += text;
            }
            endLine(row);
        }
        if (shown < lines_.size()) {
            size_t byState[5] = {};
            for (size_t i = shown; i < lines_.size(); ++i)
                ++byState[size_t(lines_[i].state)];
            std::string row = "... ";
            row.append(std::to_string(lines_.size() - shown)).append(" more:");
            for (size_t s = 0; s < std::size(byState); ++s)
                if (byState[s])
                    row.append(1, ' ')
                        .append(std::to_string(byState[s]))
                        .append(1, ' ')
                        .append(ReaderStateName(ReaderState(s)));
            endLine(row);
        }
        std::fputs(block.c_str(), stderr);
        std::fflush(stderr);
        drawn_ = lineCount;
    }

    const bool tty_;
    std::mutex mutex_;
    std::vector<Line> lines_;
    size_t drawn_ = 0; // lines of the block on the screen
    bool stopped_ = false;
};

// One reader's console on the rack's display.
class ReaderConsole final : public RunConsole {
  public:
    ReaderConsole(RackDisplay &display, size_t slot) : display_(display), slot_(slot) {}
    void say(std::string_view text) override { display_.say(slot_, text, true); }
    void sayLine(std::string_view line) override { display_.say(slot_, line, false); }
    void progress(const RunStats &stats, const Progress &p) override {
        display_.progress(slot_, stats, p);
    }
    void state(ReaderState s) override {
        state_ = s;
        display_.state(slot_, s);
    }
    ReaderState current() const { return state_; }

  private:
    RackDisplay &display_;
    const size_t slot_;
    ReaderState state_ = ReaderState::Connecting;
};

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

// DIR and each reader's folder in it, made with 0755 where they are not there; no link is
// followed at their names. False with "--out PATH: reason".
bool MakeFolders(const std::string &out, const Rack &rack, std::string *error) {
    auto fail = [&](const std::string &path, const std::string &reason) {
        *error = "--out " + path + ": " + reason;
        return false;
    };
#ifdef _WIN32
    namespace fs = std::filesystem;
    auto make = [&](const std::string &path) {
        const fs::path p(std::u8string(path.begin(), path.end()));
        std::error_code e;
        fs::create_directory(p, e);
        if (e)
            return fail(path, e.message());
        if (fs::is_symlink(fs::symlink_status(p, e)) || !fs::is_directory(fs::symlink_status(p, e)))
            return fail(path, "not a folder (a link or a file is there)");
        return true;
    };
    if (!make(out))
        return false;
    for (const RackReader &r : rack.readers)
        if (!make(Join(out, r.folder)))
            return false;
    return true;
#else
    auto reason = [](int e) {
        return e == ELOOP || e == ENOTDIR ? std::string("not a folder (a link or a file is there)")
                                          : std::string(std::strerror(e));
    };
    if (::mkdir(out.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(out, reason(errno));
    const int top = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0)
        return fail(out, reason(errno));
    for (const RackReader &r : rack.readers) {
        const std::string path = Join(out, r.folder);
        if (::mkdirat(top, r.folder.c_str(), 0755) != 0 && errno != EEXIST) {
            const int e = errno;
            ::close(top);
            return fail(path, reason(e));
        }
        const int sub =
            ::openat(top, r.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            const int e = errno;
            ::close(top);
            return fail(path, reason(e));
        }
        ::close(sub);
    }
    ::close(top);
    return true;
#endif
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
    if (!MakeFolders(o.out, rack, &error)) {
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
        const std::string folder = Join(o.out, r.folder);
        slot->options.log = Join(folder, kReaderLog);
        slot->options.csv = Join(folder, kReaderCsv);
        slot->options.report = Join(folder, kReaderJson);
        slot->options.junit = Join(folder, kReaderJunit);
        slot->options.html = Join(folder, kReaderHtml);
        slot->context.reader = ResolveReader(r.id, r.options.port);
        slot->context.host = HostName();
        slot->context.operatorName = o.operatorName;
        slot->context.commandLine = CommandLineOf(argc, argv);
        slot->row.id = r.id;
        slot->row.port = r.options.port;
        slot->row.host = slot->context.host;
        slot->row.test = slot->test;
        slot->row.reason = "not started";
        slot->row.pageLink = r.folder + "/" + kReaderHtml;
        slots.push_back(std::move(slot));
    }
    const std::string summaryJson = Join(o.out, kSummaryJson);
    const std::string summaryHtml = Join(o.out, kSummaryHtml);

    // Every output checked before the first exchange: each reader's in its own folder (folders
    // differ by construction), and the summary's.
    for (const auto &s : slots) {
        const Options &so = s->options;
        const OutputsCheck check = CheckOutputs({{"--log", so.log},
                                                 {"--csv", so.csv},
                                                 {"--report", so.report},
                                                 {"--junit", so.junit},
                                                 {"--html", so.html}});
        if (check.verdict != OutputsCheck::Usable) {
            Complain(check.message);
            return kExitOutput;
        }
    }
    const OutputsCheck summaryCheck = CheckOutputs(
        {{"--out", summaryJson}, {"--out", summaryHtml}, {"--metrics-file", o.metricsFile}});
    if (summaryCheck.verdict != OutputsCheck::Usable) {
        Complain(summaryCheck.message);
        return kExitOutput;
    }

    // The rack's metrics, every reader in them from the start.
    std::vector<LiveMetrics::Reader> names;
    for (const auto &s : slots)
        names.push_back({s->reader->id, s->options.port, s->test, QM_VERSION});
    MetricsOutputs metrics(o, std::move(names));
    if (!metrics.start(&error)) {
        Complain(error);
        return kExitOutput;
    }

    platform::CatchStopRequests();

    RackDisplay display(rack);
    const double snapshotSeconds = o.snapshotSeconds.value_or(kDefaultSnapshotSeconds);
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
                    std::lock_guard lock(s.rowMutex);
                    s.row = std::move(row);
                } else {
                    std::lock_guard lock(s.rowMutex);
                    s.row.pass = false;
                    s.row.reason = "its files could not be opened";
                }
                std::lock_guard lock(doneMutex);
                --running;
                doneChanged.notify_all();
            });
    }

    // The rack's summary from each reader's latest row.
    auto writeSummary = [&]() {
        std::vector<SummaryRow> rows;
        for (const auto &s : slots) {
            std::lock_guard lock(s->rowMutex);
            rows.push_back(s->row);
        }
        bool ok = true;
        for (const auto &[path, text] :
             {std::pair{summaryJson, SummaryJson(rows)}, {summaryHtml, SummaryHtml(rows)}})
            if (!WriteFileAtomically(path, text, &error)) {
                display.say("--out " + error);
                ok = false;
            }
        return ok;
    };

    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(snapshotSeconds));
    // Half an interval after the readers' snapshots, so it has their rows of the same round.
    Clock::time_point nextSummary = Clock::now() + interval + interval / 2;
    {
        std::unique_lock lock(doneMutex);
        while (running > 0) {
            Clock::time_point wake = nextSummary;
            if (display.tty())
                wake = std::min(wake, Clock::now() + std::chrono::milliseconds(250));
            doneChanged.wait_until(lock, wake, [&] { return running == 0; });
            lock.unlock();
            if (display.tty())
                display.redraw();
            if (Clock::now() >= nextSummary) {
                writeSummary();
                nextSummary = Clock::now() + interval;
            }
            lock.lock();
        }
    }
    for (auto &s : slots)
        s->thread.join();
    display.finish();

    int status = writeSummary() ? kExitOk : kExitOutput;
    if (!metrics.finish(&error))
        status = WorseExitStatus(status, kExitOutput);
    for (const auto &s : slots) {
        status = WorseExitStatus(status, s->end.status);
        if (s->end.ran) {
            std::printf("reader %s:\n", PrintableText(s->reader->id).c_str());
            PrintSummary(s->end.stats, s->end.context, s->end.verdict);
        }
    }
    std::fflush(stdout);
    return status;
}

} // namespace runner
