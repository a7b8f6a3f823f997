// quilmark-autotest: one of the console's auto tests without a window, for unattended runs, with
// a time-stamped log and JSON, CSV, JUnit and HTML reports. No Qt.
#include "connection.h"
#include "engine.h"
#include "exitstatus.h"
#include "linelog.h"
#include "link.h"
#include "logtext.h"
#include "mifare.h"
#include "options.h"
#include "outputs.h"
#include "platform.h"
#include "port_advice.h"
#include "ports.h"
#include "reconnect.h"
#include "reports.h"
#include "session.h"
#include "stats.h"
#include "tracks.h"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A message on standard error: text from outside in it (names, paths) printed safely.
void Complain(const std::string &message) {
    std::fprintf(stderr, "quilmark-autotest: %s\n", runner::PrintableText(message).c_str());
}

std::string Clock2(double seconds) {
    const long long s = static_cast<long long>(seconds);
    char text[32];
    snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    return text;
}

// The run: the engine's sink and inputs, the session's log, the statistics, the log and the
// per-cycle rows.
class Run final : public autotest::Sink, public autotest::Inputs, public qsession::Log {
  public:
    explicit Run(const runner::Options &o)
        : o_(o), target_{o.port, "", o.baud, ""},
          session_(qlink::MakePlatformPort(), *this, SessionOptions()),
          engine_(*o.test, {step_, cycles_, errors_, serial_}, *this, *this, session_.link()) {
        // A stop request (SIGINT, SIGTERM) ends the exchange under way at once.
        session_.link().SetCancel(runner::platform::StopCancel());
        stats.test = autotest::TestName(*o.test);
        stats.port = o.port;
        stats.baud = o.baud;
        const autotest::Table &table = engine_.table();
        steps_.assign(table.steps.size() + 1, {});
        for (const autotest::Step &s : table.steps) {
            StepEntry &entry = steps_[size_t(s.number)];
            entry.poll = (s.work & autotest::kPoll) != 0;
            if (s.command == autotest::Command::None)
                continue;
            entry.stats = int(stats.steps.size());
            entry.varies = s.command != autotest::Command::Fixed;
            // The key stays out of the reports, as it stays out of the window's log.
            if (s.command == autotest::Command::LoadKey)
                entry.shown = mifare::kLoadKeyLogText;
            stats.steps.push_back({});
            stats.steps.back().name = s.name;
            stats.steps.back().command = s.text ? s.text : "";
        }
        if (*o.test == autotest::Test::Magnetic) {
            speedStep_ = int(table.steps.size());
            steps_[size_t(speedStep_)].stats = int(stats.steps.size());
            stats.steps.push_back({});
            stats.steps.back().name = "speed";
            stats.steps.back().command = "CU0";
        }
    }

    runner::RunStats stats;
    autotest::LineLog log;
    runner::CsvWriter csv;
    bool writeFailed = false;

    void logLine(std::string_view line) {
        if (log.isOpen() && !log.write(line) && !writeFailed) {
            writeFailed = true;
            complain("--log " + o_.log + ": " + log.lastError());
        }
    }
    int nextMessageNo() { return messageNo_++; }

    // The connection at start: the port opened and the init command answered. "" when it is
    // there, else why the run ends without a cycle: "port" (the port did not open, or the reader
    // did not answer with --no-reconnect), "reconnect-timeout", "duration" or "signal". With
    // --reconnect a reader that does not answer the init command is waited for as after an
    // outage: one NAK on a noisy line does not end an unattended run.
    std::string connect(std::string *readerInit) {
        const qsession::Attempt a = session_.connect(target_);
        noteCancel(a);
        if (a.ok()) {
            session_.rememberDevice();
            *readerInit = a.readerInit;
            return {};
        }
        if (runner::platform::StopSignal()) {
            stopped();
            return "signal";
        }
        Complain(a.open != 0 ? o_.port + ": the port did not open"
                             : o_.port + ": the reader did not answer the init command (" +
                                   std::to_string(a.init) + ")");
        if (!a.reasonLine.empty())
            std::fprintf(stderr, "%s\n", runner::PrintableText(a.reasonLine).c_str());
        if (a.open != 0 || !o_.reconnect.on)
            return "port";
        session_.drop(); // the downtime counts from the start
        session_.rememberDevice();
        notice(runner::InitWaitLine(o_.port));
        switch (session_.waitForReturn(target_, portWait(a))) {
        case qsession::WaitEnd::Back:
            *readerInit = session_.lastAttempt().readerInit;
            return {};
        case qsession::WaitEnd::TimedOut:
            notice(runner::TimeoutLine(o_.port, o_.reconnect.timeoutText));
            return "reconnect-timeout";
        case qsession::WaitEnd::Stopped:
            noteCancel(session_.lastAttempt());
            break;
        }
        return runner::platform::StopSignal() ? "signal" : "duration";
    }

    // Runs until a bound, an error stop or a signal. Returns the reason.
    std::string loop() {
        tty_ = runner::platform::ProgressTerminal();
        auto lastProgress = start_ - std::chrono::seconds(1);
        while (true) {
            if (runner::platform::StopSignal()) {
                stopped();
                return "signal";
            }
            if (step_ == 0) {
                if (cycleOpen_)
                    endCycle(runner::CycleEnd::Done);
                if (!stopReason_.empty())
                    return stopReason_;
                beginCycle();
            }
            const autotest::TickResult t = engine_.tick();
            // A stop request in the tick ends the cycle as interrupted (above), whatever the
            // tick made of the exchange it cut short.
            if (runner::platform::StopSignal())
                continue;
            // An outage first: the magnetic test halts on every failed entry, a lost port too.
            if (session_.outage(o_.outage)) {
                outage();
            } else if (t.halted) {
                ++stats.halts;
                endCycle(runner::CycleEnd::Halted);
                engine_.stop();
            } else if (pollsInCycle_ > o_.maxPolls) {
                ++stats.noCard;
                endCycle(runner::CycleEnd::NoCard);
                engine_.stop();
            }
            if (!cycleOpen_ && !stopReason_.empty())
                return stopReason_;
            if (tty_ && Clock::now() - lastProgress >= std::chrono::milliseconds(250)) {
                lastProgress = Clock::now();
                progress();
            }
            runner::platform::Pause(o_.tickMs);
        }
    }

    void progress() {
        const double elapsed = seconds(Clock::now() - start_);
        std::string line = "cycle " + std::to_string(stats.cycles + (cycleOpen_ ? 1 : 0));
        if (o_.cycles) {
            line += '/';
            line += std::to_string(o_.cycles);
        }
        char text[160];
        snprintf(text, sizeof text, "  errors %llu (%.2f %%)  %.1f exch/s  elapsed %s",
                 static_cast<unsigned long long>(stats.failedCycles), stats.errorRate(),
                 stats.exchangesPerSecond(elapsed), Clock2(elapsed).c_str());
        line += text;
        double eta = -1;
        if (o_.cycles && stats.cycles)
            eta = elapsed / double(stats.cycles) * double(o_.cycles - stats.cycles);
        if (o_.durationSeconds > 0)
            eta = eta < 0 ? o_.durationSeconds - elapsed
                          : std::min(eta, o_.durationSeconds - elapsed);
        if (eta >= 0)
            line += "  ETA " + Clock2(eta);
        if (stats.disconnections)
            line += "  disconnections " + std::to_string(stats.disconnections);
        if (waitingSince_)
            line += "  waiting for the port " + Clock2(seconds(Clock::now() - *waitingSince_));
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        std::fflush(stderr);
        progressShown = true;
    }
    bool progressShown = false;

    void close() { session_.close(); }

    void finish() {
        stats.elapsedSeconds = seconds(Clock::now() - start_);
        stats.testErrors = totalTestErrors_;
    }

    // Sink.
    void testLine(std::string_view line) override { logLine(line); }
    void resultLine(const char *label, int result) override {
        logLine({});
        logLine(logtext::ResultLine(nextMessageNo(), label, result));
    }
    void hostLines(const char *command, size_t commandMax, const char *reply,
                   size_t replyMax) override {
        if (!log.isOpen())
            return;
        logLine(logtext::HostLine(logtext::kHostOut, command, commandMax));
        logLine(logtext::HostLine(logtext::kHostIn, reply, replyMax));
    }
    void replyMemo(std::string_view) override {}
    void dataField(std::string_view) override {}
    void counts(int, int) override {}
    void wait() override { runner::platform::Pause(o_.waitMs); }
    void exchanged(const autotest::ExchangeRecord &e) override {
        const StepEntry entry =
            e.step >= 0 && size_t(e.step) < steps_.size() ? steps_[size_t(e.step)] : StepEntry{};
        if (e.result <= 0 && session_.link().LastFailure().kind == LinkFailureKind::Cancelled) {
            // A stop request cut the exchange short: not the reader's failure, so not counted,
            // and neither are the errors the test counts for it from here on.
            if (!cancelled_)
                errorsAtStop_ = errors_;
            cancelled_ = true;
            return;
        }
        session_.exchanged(e.result);
        ++stats.exchanges;
        ++cycleExchanges_;
        if (entry.poll)
            ++pollsInCycle_;
        if (e.result <= 0)
            ++cycleFailedExchanges_;
        if (entry.stats < 0)
            return;
        runner::StepStats &s = stats.steps[size_t(entry.stats)];
        ++s.attempts;
        if (entry.shown)
            s.command = entry.shown;
        else if (entry.varies)
            s.command.assign(e.command.data(), e.command.size());
        s.latency.add(e.nanoseconds / 1000);
        if (e.result <= 0)
            ++s.failures[size_t(std::min(-e.result, 7))];
        else if (e.reply[0] == 'P')
            ++s.positive;
        else
            s.addNegative(e.reply, e.result);
    }

    // Inputs.
    std::string keyText() override { return o_.key; }
    int blockNumber() override { return o_.block; }
    bool keyB() override { return o_.keyB; }
    void readTracks(const char *reply, int length) override {
        const auto decoded = tracks::DecodeTrackReply(reply, size_t(length));
        for (size_t t = 0; t < decoded.size(); ++t) {
            const bool error = decoded[t].isError();
            ++(error ? stats.tracks[t].errors : stats.tracks[t].good);
            cycleTracks_[t] = error ? "error" : "ok";
            if (error)
                ++cycleTrackErrors_;
        }
        char speedReply[256] = {};
        const int r =
            engine_.exchange(speedStep_, "speed", "CU0", 3, speedReply, sizeof speedReply);
        float speed = 0;
        if (r > 4 && tracks::DecodeSpeedReply(speedReply, size_t(r), &speed)) {
            char text[32];
            snprintf(text, sizeof text, "%g", double(speed));
            runner::CountBounded(stats.speeds, text, stats.kMaxSpeeds);
        }
    }

  private:
    static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

    // The session's log: its lines in the run's log, its notices on standard error too.
    void line(std::string_view text) override { logLine(text); }
    // A line for the log that standard error shows as well.
    void notice(std::string_view line) override {
        logLine(line);
        std::fprintf(stderr, "%squilmark-autotest: %s\n", progressShown ? "\r\033[K" : "",
                     runner::PrintableText(line).c_str());
    }
    int &messageNo() override { return messageNo_; }

    static qsession::Options SessionOptions() {
        qsession::Options options;
        options.pollMs = runner::ReconnectPollMs();
        return options;
    }

    // A stop request that cut the exchange of a connect short.
    void noteCancel(const qsession::Attempt &a) {
        if (a.why == LinkFailureKind::Cancelled)
            cancelled_ = true;
    }

    // A message on standard error in place of the progress line.
    void complain(const std::string &message) {
        if (progressShown)
            std::fputs("\r\033[K", stderr);
        Complain(message);
    }

    // The cycle ends as an outage and the port is closed. With --reconnect the runner waits for
    // the port and goes on when it is back; otherwise, or when the wait ends without it, the
    // reason the run ends is set.
    void outage() {
        const qsession::Loss loss = session_.drop();
        ++stats.outages;
        endCycle(runner::CycleEnd::Outage);
        engine_.stop();
        runner::Disconnection d{autotest::IsoTimestamp(loss.sinceWall), stats.cycles};
        const bool wait = o_.reconnect.on && stopReason_.empty();
        notice(runner::LossLine(o_.port, stats.cycles, loss.gone, loss.failedInRow, wait));
        if (wait) {
            waitingSince_ = Clock::now();
            switch (session_.waitForReturn(target_, portWait(std::nullopt))) {
            case qsession::WaitEnd::Back:
                d.reconnected = true;
                break;
            case qsession::WaitEnd::TimedOut:
                notice(runner::TimeoutLine(o_.port, o_.reconnect.timeoutText));
                stopReason_ = "reconnect-timeout";
                break;
            case qsession::WaitEnd::Stopped:
                noteCancel(session_.lastAttempt());
                if (!runner::platform::StopSignal())
                    stopReason_ = "duration";
                break;
            }
            waitingSince_.reset();
        } else if (stopReason_.empty()) {
            stopReason_ = "outage";
        }
        d.downtimeSeconds = session_.downSeconds();
        stats.addDisconnection(d);
    }

    // The wait for the port: until --reconnect-timeout, a stop request or the end of
    // --duration, the progress line kept up meanwhile. failedBefore: the connect that failed
    // before it, whose failure is not logged again.
    qsession::Wait portWait(std::optional<qsession::Attempt> failedBefore) {
        qsession::Wait w;
        w.timeoutSeconds = o_.reconnect.timeoutSeconds;
        w.failedBefore = std::move(failedBefore);
        w.stop = [this] {
            return runner::platform::StopSignal() != 0 ||
                   (o_.durationSeconds > 0 && seconds(Clock::now() - start_) >= o_.durationSeconds);
        };
        w.pause = [this](int ms) {
            if (tty_)
                progress();
            runner::platform::Pause(ms);
        };
        return w;
    }

    void beginCycle() {
        cycleOpen_ = true;
        cycleStart_ = Clock::now();
        cycleStartText_ = autotest::IsoTimestamp(std::chrono::system_clock::now());
        cycleErrorsBefore_ = errors_;
        cycleExchanges_ = cycleFailedExchanges_ = cycleTrackErrors_ = pollsInCycle_ = 0;
        cycleTracks_ = {"", "", ""};
    }

    // The stop request's line, and the end of the cycle it came in.
    void stopped() {
        notice(std::string("Stopped by ") +
               (runner::platform::StopSignal() == SIGINT ? "SIGINT" : "SIGTERM") +
               (cycleOpen_ ? " in cycle " + std::to_string(stats.cycles + 1) : std::string()) +
               (cancelled_ ? ": the exchange under way was cancelled" : ""));
        if (cycleOpen_)
            endCycle(runner::CycleEnd::Interrupted);
    }

    void endCycle(runner::CycleEnd end) {
        cycleOpen_ = false;
        const bool interrupted = end == runner::CycleEnd::Interrupted;
        const int testErrors =
            (interrupted && errorsAtStop_ ? *errorsAtStop_ : errors_) - cycleErrorsBefore_;
        totalTestErrors_ += uint64_t(testErrors > 0 ? testErrors : 0);
        const bool magnetic = *o_.test == autotest::Test::Magnetic;
        // An interrupted cycle is not judged: failed in neither the CSV nor the reports.
        const bool failed =
            !interrupted && (end != runner::CycleEnd::Done || testErrors > 0 ||
                             (magnetic && (cycleFailedExchanges_ > 0 || cycleTrackErrors_ > 0)));
        const double ms = seconds(Clock::now() - cycleStart_) * 1000;
        if (interrupted)
            stats.interrupted = true;
        else
            stats.addCycle(failed, uint64_t(ms * 1000));
        if (csv.isOpen()) {
            runner::CycleRow row{stats.cycles + (interrupted ? 1 : 0),
                                 cycleStartText_,
                                 ms,
                                 runner::CycleEndName(end),
                                 failed,
                                 testErrors,
                                 cycleExchanges_,
                                 cycleFailedExchanges_,
                                 {cycleTracks_[0], cycleTracks_[1], cycleTracks_[2]}};
            if (!csv.write(row) && !writeFailed) {
                writeFailed = true;
                complain("--csv " + o_.csv + ": a row could not be written");
            }
        }
        if (interrupted)
            return;
        if (o_.stopOnError && failed)
            stopReason_ = "stop-on-error";
        else if (o_.cycles && stats.cycles >= o_.cycles)
            stopReason_ = "cycles";
        else if (o_.durationSeconds > 0 && seconds(Clock::now() - start_) >= o_.durationSeconds)
            stopReason_ = "duration";
    }

    const runner::Options &o_;
    int step_ = 0, cycles_ = 0, errors_ = 0;
    char serial_[8] = {};
    const qsession::Target target_; // the port and rate of the run
    // The reader's session on a connection of its own: every exchange of the run goes on it.
    qsession::Session session_;
    autotest::Engine engine_;
    // What the statistics need of each step, from its table row, by step number (and the feed
    // speed read's number after the last step).
    struct StepEntry {
        int stats = -1;              // its StepStats in stats.steps; -1: the step sends nothing
        bool poll = false;           // a status poll (kPoll): counts towards --max-polls
        bool varies = false;         // built per exchange: the report keeps the last one sent
        const char *shown = nullptr; // what the report shows in place of what was sent
    };
    std::vector<StepEntry> steps_;
    int speedStep_ = -1;
    int messageNo_ = 0;

    Clock::time_point start_ = Clock::now(), cycleStart_{};
    std::string cycleStartText_;
    bool cycleOpen_ = false;
    int cycleErrorsBefore_ = 0;
    int cycleExchanges_ = 0, cycleFailedExchanges_ = 0, cycleTrackErrors_ = 0;
    int pollsInCycle_ = 0;
    uint64_t totalTestErrors_ = 0;
    std::array<const char *, 3> cycleTracks_{"", "", ""};
    std::string stopReason_;

    bool tty_ = false; // standard error is a terminal: the progress line is shown
    std::optional<Clock::time_point> waitingSince_;
    bool cancelled_ = false;          // a stop request cut an exchange short
    std::optional<int> errorsAtStop_; // the test's errors then, when it was one of the test's
};

void PrintSummary(const runner::RunStats &s) {
    std::printf("quilmark-autotest: %s on %s at %d baud, ended by %s\n", s.test.c_str(),
                runner::PrintableText(s.port).c_str(), s.baud, s.stopReason.c_str());
    std::printf("cycles %llu, failed %llu (%.2f %%), test errors %llu, outages %llu, halts %llu, "
                "no card %llu, disconnections %llu, downtime %.1f s\n",
                static_cast<unsigned long long>(s.cycles),
                static_cast<unsigned long long>(s.failedCycles), s.errorRate(),
                static_cast<unsigned long long>(s.testErrors),
                static_cast<unsigned long long>(s.outages),
                static_cast<unsigned long long>(s.halts), static_cast<unsigned long long>(s.noCard),
                static_cast<unsigned long long>(s.disconnections), s.downtimeSeconds);
    std::printf("exchanges %llu in %.1f s (%.1f/s); cycle p50 %.1f ms, p99 %.1f ms\n",
                static_cast<unsigned long long>(s.exchanges), s.elapsedSeconds,
                s.exchangesPerSecond(s.elapsedSeconds),
                double(s.cycleDuration.percentile(0.5)) / 1000,
                double(s.cycleDuration.percentile(0.99)) / 1000);
    for (const runner::StepStats &st : s.steps) {
        std::printf("  %-10s %-16s %8llu sent %8llu positive %6llu refused %6llu failed  "
                    "p50 %.2f ms  p99 %.2f ms\n",
                    st.name.c_str(), runner::PrintableText(st.command).c_str(),
                    static_cast<unsigned long long>(st.attempts),
                    static_cast<unsigned long long>(st.positive),
                    static_cast<unsigned long long>(st.negative),
                    static_cast<unsigned long long>(st.failed()),
                    double(st.latency.percentile(0.5)) / 1000,
                    double(st.latency.percentile(0.99)) / 1000);
    }
    if (s.magnetic())
        for (size_t t = 0; t < s.tracks.size(); ++t)
            std::printf("  track %zu: %llu good, %llu errors\n", t + 1,
                        static_cast<unsigned long long>(s.tracks[t].good),
                        static_cast<unsigned long long>(s.tracks[t].errors));
    std::fflush(stdout);
}

} // namespace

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

    Run run(o);
    if (!o.log.empty() && !run.log.open(o.log, &error)) {
        Complain("--log " + error);
        return runner::kExitOutput;
    }
    if (!o.csv.empty() && !run.csv.open(o.csv, &error)) {
        Complain("--csv " + error);
        return runner::kExitOutput;
    }

#ifdef __clang__
    runner::Versions versions{QM_VERSION, "clang " __clang_version__, ""};
#else
    runner::Versions versions{QM_VERSION, "gcc " __VERSION__, ""};
#endif
    run.stats.startTime = autotest::IsoTimestamp(std::chrono::system_clock::now());
    std::string reason = run.connect(&versions.readerInit);
    const bool connected = reason.empty();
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
    if (!run.csv.close(&error)) {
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
    PrintSummary(run.stats);

    end.signal = runner::platform::StopSignal();
    end.linkFailed = !connected || reason == "outage" || reason == "reconnect-timeout";
    end.errors =
        reason == "stop-on-error" || (o.maxErrorRate && run.stats.errorRate() > *o.maxErrorRate);
    return runner::ExitStatusOf(end);
}
