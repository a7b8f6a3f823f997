/*
 * Connects to a reader over a link, records how its exchanges go and, after a loss, tries to get
 * the same device back. A connect maps the name to a path, opens it and exchanges the init
 * command, writing log lines as it goes. The caller reports later exchanges, gives a lost link up
 * with a drop, and then either polls with single looks or hands over to the blocking wait. Both go
 * through one shared look, which checks presence and identity before it connects. The path, serial
 * number and identity remembered from earlier calls decide what a look accepts.
 */
#include "session/session.h"

#include "link/port_advice.h"
#include "protocol/logtext.h"

#include <algorithm>
#include <cmath>

namespace qsession {

namespace {

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// sizeof counts the closing NUL of the array, which is not sent: 15 bytes give a length of 14.
constexpr size_t kInitLength = sizeof logtext::kInitCommand - 1;

} // namespace

Session::Session(qlink::Connection &link, Log &log, Options options)
    : link_(&link), log_(log), options_(std::move(options)) {}

// link_ is taken from owned_, so owned_ has to stay declared before link_ in the class: members
// are initialised in declaration order.
Session::Session(std::unique_ptr<qlink::Port> port, Log &log, Options options)
    : owned_(std::make_unique<qlink::Connection>(std::move(port))), link_(owned_.get()), log_(log),
      options_(std::move(options)) {}

// While a look holds a try's lines back they collect in held_, so that the look can still drop
// them. Notices go straight to the log.
void Session::write(std::string_view text) {
    if (held_)
        held_->emplace_back(text);
    else
        log_.line(text);
}

// The reason line of the call that just failed, as the console writes it. A stop request is not
// the port's failure and has none.
void Session::explain(Attempt &attempt) {
    const LinkFailure failure = link_->LastFailure();
    if (!options_.explainFailures || failure.kind == LinkFailureKind::Cancelled)
        return;
    attempt.reasonLine = qlink::FailureLine(failure, devicePath_.c_str());
    if (!attempt.reasonLine.empty())
        write(attempt.reasonLine);
}

Attempt Session::connect(const Target &target) {
    target_ = target;
    link_->CommClose();
    connected_ = false;
    gone_ = false;
    failuresInRow_ = 0;

    Attempt a;
    const std::string &name = target.systemName.empty() ? target.name : target.systemName;
    char path[LINK_PORT_PATH_BUFFER];
    // A name with a NUL inside names no device: the path would be cut there.
    const bool fits =
        name.find('\0') == std::string::npos && CommPortPath(name.c_str(), path, sizeof path);
    devicePath_ = fits ? path : "";
    a.open = fits ? link_->CommOpen(path, target.baud) : LINK_ERR_PORT;
    const std::string baud =
        target.baudText.empty() ? std::to_string(target.baud) : target.baudText;
    write(logtext::SetLine(log_.messageNo()++, target.name, baud, a.open == 0));
    if (a.open != 0) {
        a.why = link_->LastFailure().kind;
        // Without a path CommOpen was not called, so the link's last failure says nothing about
        // this name.
        if (fits)
            explain(a);
        return lastAttempt_ = a;
    }

    char reply[256] = {};
    a.init = link_->SendCommand(uint32_t(kInitLength), logtext::kInitCommand);
    // A send that succeeds gives 0, and then the receive's code takes its place. Above 0 it is the
    // reply's length, 5 for "P0000"; 0 or less counts as failed.
    if (a.init == 0)
        a.init = link_->ReceiveResponse(reply, sizeof reply);
    bool told = false;
    if (a.init <= 0) {
        a.why = link_->LastFailure().kind;
        if (a.why == LinkFailureKind::Gone) {
            told = log_.portGone();
            gone_ = true;
        }
    }
    // The blank line comes after the portGone() call, so the caller's own words stand between the
    // Set line and the result.
    write({});
    write(logtext::ResultLine(log_.messageNo()++, logtext::kInitLabel, a.init));
    if (a.init > 0) {
        write(logtext::HostLine(logtext::kHostOut, logtext::kInitCommand, kInitLength));
        write(logtext::HostLine(logtext::kHostIn, reply, size_t(a.init)));
        a.readerInit = logtext::LineBytesText(reply, size_t(a.init));
        connected_ = true;
        answered();
    } else if (!told) {
        explain(a);
    }
    return lastAttempt_ = a;
}

void Session::close() {
    link_->CommClose();
    connected_ = false;
    gone_ = false;
}

// connect() does not call this. Until it has found a serial number, looks skip the serial check
// and take whatever device is at the path.
void Session::rememberDevice() {
    deviceSerial_ = options_.serialAt(devicePath_);
    identity_ = options_.identityAt(devicePath_);
    wentAway_ = false;
}

void Session::exchanged(int result) {
    if (result > 0) {
        failuresInRow_ = 0;
        answered();
        return;
    }
    ++failuresInRow_;
    if (link_->LastFailure().kind == LinkFailureKind::Gone)
        gone_ = true;
}

void Session::answered() {
    lastAnswer_ = Clock::now();
    lastAnswerWall_ = WallClock::now();
}

void Session::lost(Clock::time_point since, bool countFromHere) {
    gone_ = true;
    if (countFromHere)
        downSince_ = since;
}

Loss Session::drop() {
    // Taken before the resets below, which clear the values it reports.
    const Loss loss{gone_, failuresInRow_, lastAnswer_, lastAnswerWall_};
    // Kept once true, since gone_ is cleared here and a later look must still know that the port
    // went away.
    wentAway_ = wentAway_ || gone_;
    link_->CommClose();
    connected_ = false;
    gone_ = false;
    failuresInRow_ = 0;
    downSince_ = lastAnswer_;
    return loss;
}

bool Session::portThere() {
    if (!options_.present(devicePath_))
        return false;
    lastSeen_ = Clock::now();
    return true;
}

double Session::downSeconds() const {
    // Connected, the span ends at the last answer; otherwise it still grows. Down since second 10
    // and answered at 25 gives 15.
    return Seconds((connected_ ? lastAnswer_ : Clock::now()) - downSince_);
}

Sight Session::look(const std::function<Target()> &target) {
    return lookOnce(target, nullptr);
}

void Session::watchStarts() {
    toldSerial_.clear();
    toldTerminal_.reset();
    watchFailed_.reset();
    watchRepeats_ = 0;
}

Sight Session::lookAgain(const std::function<Target()> &target) {
    return lookOnce(target, &watchFailed_, &watchRepeats_);
}

void Session::watchEnds() {
    // The reset below makes a second call write nothing.
    if (watchRepeats_ > 0)
        log_.line(qlink::RepeatedFailureLine(watchRepeats_));
    watchRepeats_ = 0;
    watchFailed_.reset();
}

// One look; with lastFailed, the lines of a try that fails as *lastFailed did are dropped and
// their message numbers not used, and *lastFailed becomes the try when it fails.
Sight Session::lookOnce(const std::function<Target()> &target, std::optional<Attempt> *lastFailed,
                        int *repeats) {
    if (!options_.present(devicePath_)) {
        wentAway_ = true;
        return Sight::Absent; // a removed by-id link or pseudo-terminal link is simply absent
    }
    if (identity_.pseudoTerminal && wentAway_) {
        const qlink::PortIdentity now = options_.identityAt(devicePath_);
        if (!qlink::MayReopen(identity_, now)) {
            // Another program's terminal under the old number: not a byte is sent to it.
            if (toldTerminal_ != now.links)
                log_.notice(qlink::OtherTerminalLine(target_.name));
            toldTerminal_ = now.links;
            return Sight::OtherDevice;
        }
    }
    if (!deviceSerial_.empty()) {
        const std::string serial = options_.serialAt(devicePath_);
        if (!qlink::SameDevice(deviceSerial_, serial)) {
            // Compared with the last one told of only: QM2, QM2, QM3, QM3, QM2 gives three
            // notices.
            if (serial != toldSerial_)
                log_.notice(qlink::OtherDeviceLine(target_.name, serial, deviceSerial_));
            toldSerial_ = serial;
            return Sight::OtherDevice;
        }
    }
    // Asked for only now, when the device has passed the checks.
    const Target to = target();
    const int messageNo = log_.messageNo();
    if (lastFailed != nullptr)
        held_.emplace();
    const Attempt a = connect(to);
    if (lastFailed != nullptr) {
        const std::vector<std::string> lines = std::move(*held_);
        held_.reset();
        // Written out on success, on a first failure, or on one that differs in its codes or kind.
        if (a.ok() || !*lastFailed || !a.sameAs(**lastFailed)) {
            if (repeats != nullptr && *repeats > 0)
                log_.line(qlink::RepeatedFailureLine(*repeats));
            if (repeats != nullptr)
                *repeats = 0;
            for (const std::string &line : lines)
                log_.line(line);
        } else {
            // Takes back the numbers the dropped lines used: a try that starts at 2 and opens the
            // port leaves 4, and this restores 2.
            log_.messageNo() = messageNo;
            if (repeats != nullptr)
                ++*repeats;
        }
        if (!a.ok())
            *lastFailed = a;
    }
    if (!a.ok())
        return Sight::Failed;
    // The port may have come back as a new terminal with other links, so the next loss must be
    // judged against this one.
    identity_ = options_.identityAt(devicePath_);
    wentAway_ = false;
    // connect() has just noted the answer, so the downtime ends there.
    log_.notice(qlink::ReconnectedLine(target_.name, downSeconds()));
    return Sight::Back;
}

WaitEnd Session::waitForReturn(const Target &target, const Wait &wait) {
    const Clock::time_point waitStart = Clock::now();
    // Local to this wait and passed without a counter, so repeated failures are dropped here
    // without a count line.
    std::optional<Attempt> lastFailed = wait.failedBefore;
    const std::function<Target()> sameTarget = [&target] { return target; };
    watchStarts();
    while (true) {
        if (wait.stop())
            return WaitEnd::Stopped;
        switch (lookOnce(sameTarget, &lastFailed)) {
        case Sight::Back:
            return WaitEnd::Back;
        case Sight::Failed:
            link_->CommClose(); // the next try opens it afresh
            break;
        case Sight::Absent:
        case Sight::OtherDevice:
            break;
        }
        // Asked again because the look may have taken a while, and a stop should not have to sit
        // through the pause.
        if (wait.stop())
            return WaitEnd::Stopped;
        int pauseMs = options_.pollMs;
        if (wait.timeoutSeconds > 0) {
            const double left = wait.timeoutSeconds - Seconds(Clock::now() - waitStart);
            // Checked after the look, so even a very short limit gets one try.
            if (left <= 0)
                return WaitEnd::TimedOut;
            // The last pause is cut to the time left: 0.2 s gives 200 ms instead of 500. Rounding
            // up turns 0.4 ms into 1, where truncation would give a pause of 0 and a busy loop.
            pauseMs = int(std::min(double(pauseMs), std::ceil(left * 1000)));
        }
        wait.pause(pauseMs);
    }
}

} // namespace qsession
