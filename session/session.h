// One reader's session on a link connection, as the console's window and the headless runner
// both hold it: the connect sequence (the port name mapped to its device path, the open, the Set
// line, the init command with its result and Host lines, the reason line of a failure), the USB
// serial number of the device seen at connect, the look for a lost port coming back (there? the
// same device? another one told of once, then connect), and the bookkeeping of a loss (failed
// exchanges in a row, a port gone, the reader's last answer, the downtime). The lines go to the
// caller's log with the caller's message numbers. No Qt.
#pragma once

#include "link/connection.h"
#include "link/link.h"
#include "link/ports.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qsession {

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// How often a lost port is looked for, and a connected one looked at, in ms: twice a second.
constexpr int kPollMs = 500;

// How a session runs. One place for its timing: pollMs.
struct Options {
    // Between two looks for the port (kPollMs; tests shorten it).
    int pollMs = kPollMs;
    // A reason line after a failed open or init command (qlink::FailureLine).
    bool explainFailures = true;
    // What the system knows of a device path now: a serial device is there, and the USB serial
    // number behind it ("" when not known). Tests put in their own.
    std::function<bool(const std::string &path)> present = qlink::PortPresent;
    std::function<std::string(const std::string &path)> serialAt = qlink::UsbSerialAt;
    // What is at a port's name: a pseudo-terminal, through which links (qlink::MayReopen).
    std::function<qlink::PortIdentity(const std::string &path)> identityAt = qlink::PortIdentityAt;
};

// What to connect to.
struct Target {
    std::string name;       // the port as the user gave it, as the lines show it (UTF-8)
    std::string systemName; // the same in the system's encoding, for the device path; "": name
    int baud = 9600;
    std::string baudText; // the rate as the Set line shows it ("01200" as typed); "": baud
};

// Where a session's lines go.
class Log {
  public:
    virtual ~Log() = default;
    // One line of the message log.
    virtual void line(std::string_view text) = 0;
    // A line the operator is to see beyond the log (the runner puts it on standard error too):
    // another device under the name, the reconnect.
    virtual void notice(std::string_view text) { line(text); }
    // The number of the next numbered line (the Set and result lines); the session counts on.
    virtual int &messageNo() = 0;
    // The init command's exchange found the port gone; called before its result line. True
    // when the caller has told of it in its own words: then no reason line follows.
    virtual bool portGone() { return false; }
};

// What one connect did.
struct Attempt {
    int open = 0; // CommOpen's code (LINK_ERR_PORT when the name gives no device path)
    int init = 0; // the init exchange's code; 0 when the port did not open
    LinkFailureKind why = LinkFailureKind::None;
    std::string reasonLine; // the reason line written, "" for none
    std::string readerInit; // the reader's answer to the init command as the log shows it
    bool ok() const { return open == 0 && init > 0; }
    // Failed (or went through) the same way: the same codes and the same kind of failure.
    bool sameAs(const Attempt &other) const {
        return open == other.open && init == other.init && why == other.why;
    }
};

// What one look for a lost port found.
enum class Sight {
    Absent,      // no serial device under the name
    OtherDevice, // a device with another USB serial number: not connected to
    Failed,      // the device, but the connect failed: tried again at the next look
    Back,        // connected again: the reader answered the init command
};

// How a wait for a lost port ended.
enum class WaitEnd {
    Back,     // the port is there again and the reader answered the init command
    TimedOut, // not back within the limit
    Stopped,  // stop() said so
};

struct Wait {
    double timeoutSeconds = 0;         // 0: no limit
    std::function<bool()> stop;        // true: end the wait now
    std::function<void(int ms)> pause; // sleeps, waking early for a stop request
    // A connect that failed before the wait: a try that fails the same way is not logged again.
    std::optional<Attempt> failedBefore;
};

// How the link was lost (Session::drop).
struct Loss {
    bool gone = false;   // an exchange found the port gone
    int failedInRow = 0; // failed exchanges in a row before it
    Clock::time_point since;
    WallClock::time_point sinceWall; // the reader's last answer before the loss
};

class Session {
  public:
    // Runs on link, which the caller keeps alive as long as the session (the window's
    // process-wide connection).
    Session(qlink::Connection &link, Log &log, Options options = {});
    // Runs on a connection of its own over port.
    Session(std::unique_ptr<qlink::Port> port, Log &log, Options options = {});
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    qlink::Connection &link() { return *link_; }
    const Options &options() const { return options_; }

    // Connect: closes what is open, maps target's name to its device path, opens it at the
    // rate, writes the Set line, sends the init command and writes its result line, and on an
    // answer the two Host lines, on a failure the reason line. A port that opened stays open
    // when the init command fails (as the window leaves it).
    Attempt connect(const Target &target);
    // Closes the port: not connected, no port gone.
    void close();
    // The last connect went through and there was no close or drop since.
    bool connected() const { return connected_; }
    const Target &target() const { return target_; }
    // The device path of the last connect ("" when the name gave none).
    const std::string &devicePath() const { return devicePath_; }
    const Attempt &lastAttempt() const { return lastAttempt_; }

    // Reads the USB serial number behind the device path: the device the looks come back to.
    void rememberDevice();
    const std::string &deviceSerial() const { return deviceSerial_; }

    // What the exchanges tell: result is an exchange's code on link(), its failure still the
    // last. Counts failures in a row, notes a port gone and the reader's answer.
    void exchanged(int result);
    // The reader answered now: the downtime of a later loss counts from here.
    void answered();
    // An exchange or a look found the port gone, since the last connect or close.
    bool gone() const { return gone_; }
    int failuresInRow() const { return failuresInRow_; }
    // The link counts as lost: the port went away, or failuresInRowLimit exchanges failed.
    bool outage(int failuresInRowLimit) const {
        return gone_ || failuresInRow_ >= failuresInRowLimit;
    }
    Clock::time_point lastAnswer() const { return lastAnswer_; }

    // The port is found gone. With countFromHere the downtime counts from since; without, an
    // earlier loss still counts (a reconnect try that finds it gone again keeps the first).
    void lost(Clock::time_point since, bool countFromHere);
    // The link is given up: the port closed, the counts reset, the downtime counted from the
    // reader's last answer. Returns how it was lost.
    Loss drop();
    // One look at the connected port: true when it is there, and the time noted.
    bool portThere();
    // The port counts as seen now (the start of a watch for its loss).
    void seenNow() { lastSeen_ = Clock::now(); }
    Clock::time_point lastSeen() const { return lastSeen_; }
    // The downtime of the loss counted last: to the reader's answer after it when connected
    // again, else to now.
    double downSeconds() const;

    // A watch for the port's return starts: each other device is told of once from here, and
    // no try is known to have failed yet.
    void watchStarts();
    // One look for the lost port: nothing until a serial device is there under the device path
    // of the last connect; another device there (see qlink::SameDevice) is told of once and
    // left alone; the device is connected to as connect() does, with target() asked for then
    // (the window reads its controls as its Connect button does). Back writes the reconnect line.
    Sight look(const std::function<Target()> &target);
    // look() as one of a watch's looks: a try that fails as the watch's try before it did writes
    // no lines and uses no message numbers; the next try that writes its lines (one that fails
    // otherwise, or the reconnect) writes first how many were left out (RepeatedFailureLine).
    Sight lookAgain(const std::function<Target()> &target);
    // The watch ends without the port: how many tries were left out, if any, is written now.
    void watchEnds();
    // Looks for the port every options().pollMs until it is back, the limit runs out or stop()
    // says so. The port is closed after a failed try; a try that fails as the try before did
    // leaves no lines (and no message numbers), so a port that is there but dead is logged once.
    WaitEnd waitForReturn(const Target &target, const Wait &wait);

  private:
    void write(std::string_view text);
    void explain(Attempt &attempt);
    // repeats, when given, counts the tries left out and is told and reset before lines go out.
    Sight lookOnce(const std::function<Target()> &target, std::optional<Attempt> *lastFailed,
                   int *repeats = nullptr);

    std::unique_ptr<qlink::Connection> owned_;
    qlink::Connection *link_;
    Log &log_;
    Options options_;

    Target target_;
    std::string devicePath_;
    Attempt lastAttempt_;
    std::string deviceSerial_;
    std::string toldSerial_; // the other device told of last, "" for none
    // What the name led to when the port was last opened. A pseudo-terminal that went away (its
    // port gone at the loss, or absent at a look) is opened again only through links made since,
    // never under its freed number, which another program may hold by then; one that stayed (a
    // reader that stopped answering) is tried again as it is.
    qlink::PortIdentity identity_;
    bool wentAway_ = false;
    std::optional<std::string> toldTerminal_; // the links of the other terminal told of last
    bool connected_ = false;
    bool gone_ = false;
    int failuresInRow_ = 0;
    Clock::time_point lastAnswer_ = Clock::now();
    WallClock::time_point lastAnswerWall_ = WallClock::now();
    Clock::time_point lastSeen_ = Clock::now();
    Clock::time_point downSince_ = Clock::now();
    std::optional<std::vector<std::string>> held_; // lines of a try held back
    std::optional<Attempt> watchFailed_;           // lookAgain: the watch's last failed try
    int watchRepeats_ = 0; // lookAgain: tries since that failed the same way, not written
};

} // namespace qsession
