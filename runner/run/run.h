// One headless run: the engine ticked on the reader's session until a bound, an error stop, a
// lost link or a stop request. It is the engine's sink and inputs (the lines into the log, the
// exchanges into the recorder) and the session's log; the session keeps the link and decides
// when it is lost, the recorder turns what happens into statistics and CSV rows. No Qt.
#pragma once

#include "autotest/engine.h"
#include "autotest/linelog.h"
#include "runner/options/options.h"
#include "runner/reports/verdict.h"
#include "runner/run/console.h"
#include "runner/run/context.h"
#include "runner/run/exitstatus.h"
#include "runner/run/recorder.h"
#include "session/session.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace runner {

class Run;
// What a run does between two ticks every interval (0: never): the snapshots of its reports,
// written on the run's own thread, so its statistics need no lock for them.
struct Snapshots {
    double seconds = 0;
    std::function<void(const Run &)> write;
    // Called by RunReader with the run once it is made, and with nullptr before its statistics
    // are moved out and it goes: for a reader of the live statistics on another thread (the
    // metrics), which holds its own lock around this and the run's statsMutex around a read.
    std::function<void(const Run *)> live;
};

class Run final : public autotest::Sink, public autotest::Inputs, public qsession::Log {
  public:
    // Runs o's test, or the table of a loaded sequence (--sequence), which the caller keeps.
    Run(const Options &o, RunConsole &console, Snapshots snapshots = {},
        const autotest::Table *sequence = nullptr);

    bool writeFailed = false; // a line of the log or a row of the CSV was not written

    // Opens the log, the CSV and the wire trace the options name. False with the message in
    // error.
    bool openFiles(std::string *error);
    // The connection at start: the port opened and the init command answered. None when it is
    // there, else why the run ends without a cycle: Port (a local port did not open, or the
    // reader did not answer with --no-reconnect), ReconnectTimeout, Duration or Signal. With
    // --reconnect a reader that does not answer the init command, and a network port that does
    // not open, are waited for as after an outage: one NAK on a noisy line, or a ser2net that
    // starts after the runner, does not end an unattended run.
    StopReason connect(std::string *readerInit);
    // Runs until a bound, an error stop, a lost link or a stop request. Returns the reason.
    StopReason loop();
    // Closes the port.
    void close() {
        session_.close();
        connected_ = false;
    }
    // The run's time and totals into the statistics.
    void finish() {
        const std::lock_guard lock(statsMutex);
        recorder_.finish(seconds(Clock::now() - start_));
    }
    // Closes the CSV. False with the reason in error when it could not be finished.
    bool closeCsv(std::string *error) { return recorder_.csv.close(error); }
    // The statistics as they stand, for a snapshot while the run goes: its time so far, the
    // test's errors, the end time now, an outage under way counted up to now.
    RunStats snapshotStats() const;
    // The run's end state into its statistics (since its end time), before its reports.
    void ended(ReaderState state);

    // What the reports say of the run beside its statistics; the reader's answer to the init
    // command in it once known.
    RunContext context;

    // Sink.
    void testLine(std::string_view line) override { logLine(line); }
    void resultLine(const char *label, int result) override;
    void hostLines(const char *command, size_t commandMax, const char *reply,
                   size_t replyMax) override;
    void replyMemo(std::string_view) override {}
    void dataField(std::string_view) override {}
    void feedSpeed(float mmPerSecond) override;
    void counts(int, int) override {}
    void wait() override;
    void pause(int milliseconds) override;
    void exchanged(const autotest::ExchangeRecord &e) override;

    // Inputs.
    std::string keyText() override { return o_.key; }
    int blockNumber() override { return o_.block; }
    bool keyB() override { return o_.keyB; }
    void readTracks(const char *reply, int length) override;

  private:
    using Clock = std::chrono::steady_clock;
    static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

    // The session's log: its lines in the run's log, its notices on standard error too.
    void line(std::string_view text) override { logLine(text); }
    void notice(std::string_view line) override;
    int &messageNo() override { return messageNo_; }

    void logLine(std::string_view line);
    // A message on standard error in place of the progress line.
    void complain(const std::string &message);
    void progress();
    // A stop request that cut the exchange of a connect short.
    void noteCancel(const qsession::Attempt &a);
    // The stop request's line, and the end of the cycle it came in.
    void stopped();
    void endCycle(CycleEnd end);
    void outage();
    // The run's state in its statistics (since now) and on the console.
    void setState(ReaderState state);
    qsession::Wait portWait(std::optional<qsession::Attempt> failedBefore);
    // The snapshot when its time has come.
    void snapshotWhenDue();

    const Options &o_;
    RunConsole &console_;
    Snapshots snapshots_;
    std::chrono::steady_clock::time_point nextSnapshot_;
    int step_ = 0, cycles_ = 0, errors_ = 0;
    char serial_[8] = {};
    int messageNo_ = 0;
    autotest::LineLog log_;
    const qsession::Target target_; // the port and rate of the run
    // The reader's session on a connection of its own: every exchange of the run goes on it.
    qsession::Session session_;
    autotest::Engine engine_;
    Recorder recorder_;

    Clock::time_point start_ = Clock::now();
    StopReason stopReason_ = StopReason::None;
    bool tty_ = false; // standard error is a terminal: the progress line is shown
    std::optional<Clock::time_point> waitingSince_;
    bool cancelled_ = false;          // a stop request cut an exchange short
    std::optional<int> errorsAtStop_; // the test's errors then, when it was one of the test's

  public:
    RunStats &stats = recorder_.stats;

    // Held wherever the run changes stats, so another thread (the metrics) can read them whole.
    mutable std::mutex statsMutex;
    // The port is open and the reader answered the init command (false while the run waits for
    // it, and once the port is closed).
    bool connected() const { return connected_; }

  private:
    std::atomic<bool> connected_{false};
};

// A reader's run whole: its log and CSV opened, the connection, the cycles, the reports written
// where the options name them, and its exit status (runner/run/exitstatus.h). Messages go to the
// console; the summary on standard output is the caller's.
// context: the reader, host, operator and command line; the rest (versions, threshold, the init
// reply) is filled in here.
struct ReaderEnd {
    int status = kExitOk;
    bool ran = false; // its files opened: it has statistics (else status says why not)
    bool connected = false;
    RunStats stats;
    RunContext context;
    Verdict verdict;
};
ReaderEnd RunReader(const Options &o, RunContext context, RunConsole &console,
                    Snapshots snapshots = {}, const autotest::Table *sequence = nullptr);

// The JSON and HTML reports of a run under way where the options name them, put in place whole,
// with the verdict its statistics give so far. False when one could not be written (the reason
// on the console).
bool WriteSnapshot(const Options &o, const RunStats &stats, const RunContext &context,
                   RunConsole &console);

} // namespace runner
