#include "runner/run/run.h"

#include "link/port.h"
#include "link/tracefile.h"
#include "protocol/logtext.h"
#include "runner/run/platform.h"
#include "runner/run/reconnect.h"

#include <chrono>
#include <cstdio>

namespace runner {

namespace {

qsession::Options SessionOptions() {
    qsession::Options options;
    options.pollMs = ReconnectPollMs();
    return options;
}

} // namespace

Run::Run(const Options &o, RunConsole &console, Snapshots snapshots,
         const autotest::Table *sequence)
    : o_(o), console_(console), snapshots_(std::move(snapshots)), target_{o.port, "", o.baud, ""},
      session_(qlink::MakePlatformPort(), *this, SessionOptions()),
      engine_(sequence ? *sequence : autotest::TableOf(*o.test), {step_, cycles_, errors_, serial_},
              *this, *this, session_.link()),
      recorder_(engine_.table()) {
    // A stop request (SIGINT, SIGTERM) ends the exchange under way at once.
    session_.link().SetCancel(platform::StopCancel());
    stats.port = o.port;
    stats.baud = o.baud;
}

bool Run::openFiles(std::string *error) {
    std::string why;
    if (!o_.log.empty() && !log_.open(o_.log, &why, o_.outFolder.get())) {
        *error = "--log " + why;
        return false;
    }
    if (log_.isOpen())
        for (const std::string &line : HeaderLines(context))
            logLine(line);
    if (!o_.csv.empty() && !recorder_.csv.open(o_.csv, &why, o_.outFolder.get())) {
        *error = "--csv " + why;
        return false;
    }
    // The wire trace goes on the run's connection, under every exchange of the run.
    if (!o_.trace.empty()) {
        auto trace = qlink::OpenTraceFile(o_.trace, o_.traceMax, &why);
        if (!trace) {
            *error = "--trace " + why;
            return false;
        }
        trace->report = [this](const std::string &message) { complain(message); };
        session_.link().SetTrace(std::move(*trace));
    }
    return true;
}

void Run::logLine(std::string_view line) {
    if (log_.isOpen() && !log_.write(line) && !writeFailed) {
        writeFailed = true;
        complain("--log " + o_.log + ": " + log_.lastError());
    }
}

void Run::notice(std::string_view line) {
    logLine(line);
    console_.say(line);
}

void Run::complain(const std::string &message) {
    console_.say(message);
}

void Run::noteCancel(const qsession::Attempt &a) {
    if (a.why == LinkFailureKind::Cancelled)
        cancelled_ = true;
}

StopReason Run::connect(std::string *readerInit) {
    const qsession::Attempt a = session_.connect(target_);
    noteCancel(a);
    if (a.ok()) {
        session_.rememberDevice();
        *readerInit = a.readerInit;
        connected_ = true;
        return StopReason::None;
    }
    if (platform::StopSignal()) {
        stopped();
        return StopReason::Signal;
    }
    complain(a.open != 0 ? o_.port + ": the port did not open"
                         : o_.port + ": the reader did not answer the init command (" +
                               std::to_string(a.init) + ")");
    if (!a.reasonLine.empty())
        console_.sayLine(a.reasonLine);
    // A network reader that did not open (nothing listens yet, the host is unreachable, the
    // server restarts) is waited for as one lost mid-run is; a local port that did not open is a
    // name or a device to put right, and the run ends.
    const bool openWait = a.open != 0 && qlink::IsNetworkPortName(o_.port);
    if ((a.open != 0 && !openWait) || !o_.reconnect.on)
        return StopReason::Port;
    setState(ReaderState::Reconnecting);
    session_.drop(); // the downtime counts from the start
    session_.rememberDevice();
    notice(openWait ? OpenWaitLine(o_.port) : InitWaitLine(o_.port));
    switch (session_.waitForReturn(target_, portWait(a))) {
    case qsession::WaitEnd::Back:
        *readerInit = session_.lastAttempt().readerInit;
        connected_ = true;
        return StopReason::None;
    case qsession::WaitEnd::TimedOut:
        notice(TimeoutLine(o_.port, o_.reconnect.timeoutText));
        return StopReason::ReconnectTimeout;
    case qsession::WaitEnd::Stopped:
        noteCancel(session_.lastAttempt());
        break;
    }
    return platform::StopSignal() ? StopReason::Signal : StopReason::Duration;
}

StopReason Run::loop() {
    tty_ = platform::ProgressTerminal();
    setState(ReaderState::Running);
    auto lastProgress = start_ - std::chrono::seconds(1);
    while (true) {
        if (platform::StopSignal()) {
            stopped();
            return StopReason::Signal;
        }
        if (step_ == 0) {
            if (recorder_.cycleOpen())
                endCycle(CycleEnd::Done);
            if (stopReason_ != StopReason::None)
                return stopReason_;
            recorder_.beginCycle(errors_);
        }
        const autotest::TickResult t = engine_.tick();
        if (!t.idle)
            recorder_.ticked(t.step);
        // A stop request in the tick ends the cycle as interrupted (above), whatever the tick
        // made of the exchange it cut short.
        if (platform::StopSignal())
            continue;
        // An outage first: the magnetic test halts on every failed entry, a lost port too.
        if (session_.outage(o_.outage)) {
            outage();
        } else if (t.halted) {
            {
                const std::lock_guard lock(statsMutex);
                ++stats.halts;
            }
            endCycle(CycleEnd::Halted);
            engine_.stop();
        } else if (recorder_.pollsInCycle() > o_.maxPolls) {
            {
                const std::lock_guard lock(statsMutex);
                ++stats.noCard;
            }
            endCycle(CycleEnd::NoCard);
            engine_.stop();
        } else if (recorder_.cycleOpen() && o_.durationSeconds > 0 &&
                   seconds(Clock::now() - start_) >= o_.durationSeconds &&
                   recorder_.loopedInCycle()) {
            // The run ends at its duration whatever the cycle does: a sequence's cycle that runs
            // a step again (a loop through its branches, which may never come back to the first
            // step) ends here, cut short; any other cycle ends as usual.
            notice("The duration ended in cycle " + std::to_string(stats.cycles + 1) +
                   ": the cycle was cut short");
            endCycle(CycleEnd::Interrupted);
            engine_.stop();
            stopReason_ = StopReason::Duration;
        }
        if (!recorder_.cycleOpen() && stopReason_ != StopReason::None)
            return stopReason_;
        if (tty_ && Clock::now() - lastProgress >= std::chrono::milliseconds(250)) {
            lastProgress = Clock::now();
            progress();
        }
        snapshotWhenDue();
        platform::Pause(o_.tickMs);
    }
}

void Run::progress() {
    Progress p;
    p.elapsedSeconds = seconds(Clock::now() - start_);
    p.cycleOpen = recorder_.cycleOpen();
    p.cycles = o_.cycles;
    p.durationSeconds = o_.durationSeconds;
    if (waitingSince_)
        p.waitingFor = seconds(Clock::now() - *waitingSince_);
    console_.progress(stats, p);
}

void Run::snapshotWhenDue() {
    if (snapshots_.seconds <= 0 || !snapshots_.write)
        return;
    const Clock::time_point now = Clock::now();
    if (nextSnapshot_ == Clock::time_point{})
        nextSnapshot_ = start_ + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(snapshots_.seconds));
    if (now < nextSnapshot_)
        return;
    snapshots_.write(*this);
    // The next one an interval from now: a slow write does not make them come back to back.
    nextSnapshot_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(snapshots_.seconds));
}

void Run::setState(ReaderState state) {
    {
        const std::lock_guard lock(statsMutex);
        stats.state = state;
        stats.stateSince = autotest::IsoTimestamp(std::chrono::system_clock::now());
    }
    console_.state(state);
}

void Run::ended(ReaderState state) {
    const std::lock_guard lock(statsMutex);
    stats.state = state;
    stats.stateSince = stats.endTime;
}

RunStats Run::snapshotStats() const {
    // An outage under way counts up to now; the run's own statistics count it once it ends.
    RunStats s = stats.withOpenOutage(session_.downSeconds());
    s.elapsedSeconds = seconds(Clock::now() - start_);
    s.testErrors = uint64_t(errors_ > 0 ? errors_ : 0);
    s.endTime = autotest::IsoTimestamp(std::chrono::system_clock::now());
    return s;
}

void Run::resultLine(const char *label, int result) {
    logLine({});
    logLine(logtext::ResultLine(messageNo_++, label, result));
}

void Run::hostLines(const char *command, size_t commandMax, const char *reply, size_t replyMax) {
    if (!log_.isOpen())
        return;
    logLine(logtext::HostLine(logtext::kHostOut, command, commandMax));
    logLine(logtext::HostLine(logtext::kHostIn, reply, replyMax));
}

void Run::wait() {
    platform::Pause(o_.waitMs);
}

void Run::pause(int milliseconds) {
    platform::Pause(milliseconds);
}

void Run::exchanged(const autotest::ExchangeRecord &e) {
    if (e.result <= 0 && session_.link().LastFailure().kind == LinkFailureKind::Cancelled) {
        // A stop request cut the exchange short: not the reader's failure, so not counted, and
        // neither are the errors the test counts for it from here on.
        if (!cancelled_)
            errorsAtStop_ = errors_;
        cancelled_ = true;
        return;
    }
    session_.exchanged(e.result);
    const std::lock_guard lock(statsMutex);
    recorder_.exchanged(e);
}

void Run::readTracks(const char *reply, int length) {
    const std::lock_guard lock(statsMutex);
    recorder_.readTracks(reply, length);
}

void Run::feedSpeed(float mmPerSecond) {
    char text[32];
    snprintf(text, sizeof text, "%g", double(mmPerSecond));
    const std::lock_guard lock(statsMutex);
    CountBounded(stats.speeds, text, stats.kMaxSpeeds);
}

void Run::stopped() {
    notice(
        std::string("Stopped by ") + (platform::StopSignal() == SIGINT ? "SIGINT" : "SIGTERM") +
        (recorder_.cycleOpen() ? " in cycle " + std::to_string(stats.cycles + 1) : std::string()) +
        (cancelled_ ? ": the exchange under way was cancelled" : ""));
    if (recorder_.cycleOpen())
        endCycle(CycleEnd::Interrupted);
}

void Run::endCycle(CycleEnd end) {
    const bool interrupted = end == CycleEnd::Interrupted;
    Recorder::CycleResult cycle;
    {
        const std::lock_guard lock(statsMutex);
        cycle = recorder_.endCycle(end, interrupted && errorsAtStop_ ? *errorsAtStop_ : errors_);
    }
    if (!cycle.rowWritten && !writeFailed) {
        writeFailed = true;
        complain("--csv " + o_.csv + ": a row could not be written");
    }
    if (interrupted)
        return;
    if (o_.stopOnError && cycle.failed)
        stopReason_ = StopReason::StopOnError;
    else if (o_.cycles && stats.cycles >= o_.cycles)
        stopReason_ = StopReason::Cycles;
    else if (o_.durationSeconds > 0 && seconds(Clock::now() - start_) >= o_.durationSeconds)
        stopReason_ = StopReason::Duration;
}

// The cycle ends as an outage and the port is closed. With --reconnect the runner waits for the
// port and goes on when it is back; otherwise, or when the wait ends without it, the reason the
// run ends is set.
void Run::outage() {
    const qsession::Loss loss = session_.drop();
    connected_ = false;
    {
        const std::lock_guard lock(statsMutex);
        ++stats.outages;
    }
    endCycle(CycleEnd::Outage);
    engine_.stop();
    Disconnection d{autotest::IsoTimestamp(loss.sinceWall), stats.cycles};
    const bool wait = o_.reconnect.on && stopReason_ == StopReason::None;
    notice(LossLine(o_.port, stats.cycles, loss.gone, loss.failedInRow, wait));
    if (wait) {
        {
            const std::lock_guard lock(statsMutex);
            stats.openOutage = d;
        }
        setState(ReaderState::Reconnecting);
        waitingSince_ = Clock::now();
        switch (session_.waitForReturn(target_, portWait(std::nullopt))) {
        case qsession::WaitEnd::Back:
            d.reconnected = true;
            connected_ = true;
            break;
        case qsession::WaitEnd::TimedOut:
            notice(TimeoutLine(o_.port, o_.reconnect.timeoutText));
            stopReason_ = StopReason::ReconnectTimeout;
            break;
        case qsession::WaitEnd::Stopped:
            noteCancel(session_.lastAttempt());
            if (!platform::StopSignal())
                stopReason_ = StopReason::Duration;
            break;
        }
        waitingSince_.reset();
        if (stopReason_ == StopReason::None)
            setState(ReaderState::Running);
    } else if (stopReason_ == StopReason::None) {
        stopReason_ = StopReason::Outage;
    }
    d.downtimeSeconds = session_.downSeconds();
    const std::lock_guard lock(statsMutex);
    stats.openOutage.reset();
    stats.addDisconnection(d);
}

// The wait for the port: until --reconnect-timeout, a stop request or the end of --duration, the
// progress line kept up meanwhile. failedBefore: the connect that failed before it, whose failure
// is not logged again.
qsession::Wait Run::portWait(std::optional<qsession::Attempt> failedBefore) {
    qsession::Wait w;
    w.timeoutSeconds = o_.reconnect.timeoutSeconds;
    w.failedBefore = std::move(failedBefore);
    w.stop = [this] {
        return platform::StopSignal() != 0 ||
               (o_.durationSeconds > 0 && seconds(Clock::now() - start_) >= o_.durationSeconds);
    };
    w.pause = [this](int ms) {
        if (tty_)
            progress();
        snapshotWhenDue();
        platform::Pause(ms);
    };
    return w;
}

} // namespace runner
