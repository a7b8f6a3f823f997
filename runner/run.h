// One headless run: the engine ticked on the reader's session until a bound, an error stop, a
// lost link or a stop request. It is the engine's sink and inputs (the lines into the log, the
// exchanges into the recorder) and the session's log; the session keeps the link and decides
// when it is lost, the recorder turns what happens into statistics and CSV rows. No Qt.
#pragma once

#include "autotest/engine.h"
#include "autotest/linelog.h"
#include "runner/exitstatus.h"
#include "runner/options.h"
#include "runner/recorder.h"
#include "session/session.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace runner {

class Run final : public autotest::Sink, public autotest::Inputs, public qsession::Log {
  public:
    // Runs o's test, or the table of a loaded sequence (--sequence), which the caller keeps.
    explicit Run(const Options &o, const autotest::Table *sequence = nullptr);

    bool writeFailed = false;   // a line of the log or a row of the CSV was not written
    bool progressShown = false; // the progress line is on standard error

    // Opens the log and the CSV the options name. False with the message in error.
    bool openFiles(std::string *error);
    // The connection at start: the port opened and the init command answered. None when it is
    // there, else why the run ends without a cycle: Port (the port did not open, or the reader
    // did not answer with --no-reconnect), ReconnectTimeout, Duration or Signal. With
    // --reconnect a reader that does not answer the init command is waited for as after an
    // outage: one NAK on a noisy line does not end an unattended run.
    StopReason connect(std::string *readerInit);
    // Runs until a bound, an error stop, a lost link or a stop request. Returns the reason.
    StopReason loop();
    // Closes the port.
    void close() { session_.close(); }
    // The run's time and totals into the statistics.
    void finish() { recorder_.finish(seconds(Clock::now() - start_)); }
    // Closes the CSV. False with the reason in error when it could not be finished.
    bool closeCsv(std::string *error) { return recorder_.csv.close(error); }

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
    qsession::Wait portWait(std::optional<qsession::Attempt> failedBefore);

    const Options &o_;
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
};

} // namespace runner
