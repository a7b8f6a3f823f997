// quilmark-soak: a shift of auto tests in a few minutes. The real window runs offscreen against
// the simulated reader in this process; each of the three auto tests (magnetic, ICC, RF) runs for
// thousands of cycles with its timer's tick called directly in a loop, while the reader misbehaves
// on purpose: seeded faults on single commands (no ACK, NAK, bad BCC, cut frames, delays shorter
// and longer than the link's waits, overlong replies, refusals), a random layer of the simulator
// on top, bad magnetic tracks, and a card that keeps the status poll waiting for a while.
//
// After every tick the soak works out, from the simulator's fault log and the bytes the link read,
// what the tick had to do: which lines the log must have gained, which counters must have moved,
// which step comes next, which command bytes must have gone out, and what the page must show of
// the reply. Any difference is reported and makes the exit status 1. It also checks that the
// message log stays within its per-line memory budget and that the process's memory stays flat.
//
//   quilmark-soak [--cycles N] [--seed S] [--tests mag,icc,rf] [--fault-rate R]
//                 [--random-rate R] [-v]
#include "Unit1.h"
#include "faults.h"
#include "link.h"
#include "link_testing.h"
#include "port.h"
#include "simulator.h"
#include "vcl.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define QM_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_SOAK_ASAN 1
#endif
#endif

#ifdef QM_SOAK_ASAN
// A small quarantine, so freed blocks are reused and the resident size can level off.
extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=4:detect_leaks=0";
}
#endif

namespace {

using qsim::FaultKind;

#ifdef QM_SOAK_ASAN
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

// The link's waits during the soak, and the delays the faults use on either side of them. The
// wait leaves room for a busy machine: a clean exchange that times out counts as a mismatch.
constexpr uint32_t kLinkWaitMs = 100;
constexpr uint32_t kShortDelayMs = 4;
constexpr uint32_t kLongDelayMs = 1000;
// Ticks of status polls after which a card that never arrived is given up (Stop, then Start).
constexpr int kStuckPolls = 400;

// ---------------------------------------------------------------------------------------------
// What the link read and wrote, exchange by exchange: the platform's port with a recorder on it.

struct Exchange {
    std::string command; // text of the command frame
    std::string ack;     // bytes read before the poll
    bool polled = false;
    std::string response; // bytes read after the poll
};

class RecordingPort final : public qlink::ForwardingPort {
  public:
    RecordingPort() : ForwardingPort(qlink::MakePlatformPort()) {}

    std::vector<Exchange> take() { return std::exchange(exchanges_, {}); }

    qlink::PortStatus read(uint8_t *data, size_t count, size_t *got) override {
        const qlink::PortStatus status = ForwardingPort::read(data, count, got);
        if (!exchanges_.empty()) {
            Exchange &e = exchanges_.back();
            (e.polled ? e.response : e.ack).append(reinterpret_cast<const char *>(data), *got);
        }
        return status;
    }
    qlink::PortStatus write(const uint8_t *data, size_t count, size_t *written) override {
        if (count >= 4 && data[0] == LINK_STX) {
            exchanges_.push_back({});
            exchanges_.back().command.assign(reinterpret_cast<const char *>(data + 1), count - 4);
        } else if (count == 2 && data[0] == LINK_ENQ && !exchanges_.empty()) {
            exchanges_.back().polled = true;
        }
        return ForwardingPort::write(data, count, written);
    }

  private:
    std::vector<Exchange> exchanges_;
};

// ---------------------------------------------------------------------------------------------
// The expected result of one exchange from the faults the simulator logged for its command.

struct Fault {
    FaultKind kind;
    uint32_t arg;
};

struct Outcome {
    int result = 0;    // the link's result code
    std::string reply; // the reply text for a positive result
};

bool IsAckFault(FaultKind k) {
    return k == FaultKind::NoAck || k == FaultKind::Nak || k == FaultKind::BadAck;
}

bool IsResponseFault(FaultKind k) {
    switch (k) {
    case FaultKind::BadBcc:
    case FaultKind::NoCr:
    case FaultKind::BadCr:
    case FaultKind::Cut:
    case FaultKind::Garbage:
    case FaultKind::Empty:
    case FaultKind::Long:
        return true;
    default:
        return false;
    }
}

// Returns nullopt (with why) when the bytes the link read do not fit the faults.
std::optional<Outcome> ExpectedOutcome(const std::vector<Fault> &faults, size_t capacity,
                                       const Exchange &e, std::string *why) {
    std::optional<FaultKind> ack;
    std::optional<Fault> response;
    uint32_t delayAck = 0;
    uint32_t delayResponse = 0;
    bool refused = false;
    for (const Fault &f : faults) {
        if (IsAckFault(f.kind) && !ack)
            ack = f.kind;
        if (IsResponseFault(f.kind) && !response)
            response = f;
        if (f.kind == FaultKind::DelayAck)
            delayAck = std::max(delayAck, f.arg);
        if (f.kind == FaultKind::DelayResp)
            delayResponse = std::max(delayResponse, f.arg);
        if (f.kind == FaultKind::Refuse)
            refused = true;
    }
    Outcome o;
    if (ack) {
        o.result = *ack == FaultKind::NoAck ? LINK_ERR_READ : LINK_ERR_FRAME;
        return o;
    }
    if (delayAck > kLinkWaitMs) {
        o.result = LINK_ERR_READ;
        return o;
    }
    if (delayResponse > kLinkWaitMs) {
        o.result = LINK_ERR_READ;
        return o;
    }
    if (response) {
        switch (response->kind) {
        case FaultKind::BadBcc:
            o.result = LINK_ERR_BCC;
            return o;
        case FaultKind::NoCr:
        case FaultKind::Cut:
            o.result = LINK_ERR_READ;
            return o;
        case FaultKind::BadCr:
        case FaultKind::Empty:
            o.result = LINK_ERR_WRITE;
            return o;
        case FaultKind::Garbage:
            o.result = LINK_ERR_FRAME;
            return o;
        case FaultKind::Long:
            if (response->arg + 1 > capacity) {
                o.result = LINK_ERR_OVERFLOW;
                return o;
            }
            break;
        default:
            break;
        }
    }
    // A good reply: its text is what stood between STX and ETX.
    const size_t etx = e.response.find(static_cast<char>(LINK_ETX));
    if (!e.polled || e.response.empty() || e.response[0] != static_cast<char>(LINK_STX) ||
        etx == std::string::npos || etx < 2) {
        *why = "a clean reply to " + e.command.substr(0, 16) + " was expected, the link read " +
               std::to_string(e.ack.size()) + " bytes before the poll and " +
               std::to_string(e.response.size()) + " after it";
        return std::nullopt;
    }
    o.reply = e.response.substr(1, etx - 1);
    o.result = static_cast<int>(o.reply.size());
    if (refused && o.reply[0] != 'N') {
        *why = "a refusal was injected, the reply begins with " + o.reply.substr(0, 1);
        return std::nullopt;
    }
    if (response && response->kind == FaultKind::Long && o.reply.size() != response->arg) {
        *why = "a padded reply of " + std::to_string(response->arg) + " bytes was expected";
        return std::nullopt;
    }
    return o;
}

// ---------------------------------------------------------------------------------------------
// Texts the console must show, written here from the reply bytes without the console's helpers.

QString Latin1UpToNul(const std::string &bytes) {
    const size_t nul = bytes.find('\0');
    const std::string shown = bytes.substr(0, nul);
    return QString::fromLatin1(shown.data(), static_cast<qsizetype>(shown.size()));
}

QString HostOut(const std::string &command) {
    return QStringLiteral("    Host ==>  : ") + Latin1UpToNul(command);
}
QString HostIn(const Outcome &o) {
    return QStringLiteral("    Host <==  : ") + (o.result > 0 ? Latin1UpToNul(o.reply) : QString());
}

bool InPlace(const Outcome &o) {
    return o.result > 4 && o.reply[4] == '2';
}

QString Pairs(const std::string &reply) {
    std::string text;
    for (size_t i = 5; i < reply.size(); ++i) {
        text += reply[i];
        if ((i - 5) % 2 == 1)
            text += ' ';
    }
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

QString BlockText(const std::string &reply) {
    std::string data = reply.substr(5, 32);
    if (data.size() < 32)
        data += '\0';
    std::string text;
    for (size_t i = 0; i < data.size(); ++i) {
        if (i > 0 && i % 2 == 0)
            text += ' ';
        text += data[i];
    }
    text = text.substr(0, text.find('\0'));
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// ---------------------------------------------------------------------------------------------

struct Options {
    long cycles = 1000;
    uint64_t seed = 1;
    std::vector<std::string> tests = {"mag", "icc", "rf"};
    double faultRate = 0.08;
    double randomRate = 0.03;
    bool verbose = false;
};

long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long PeakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

class Soak {
  public:
    Soak(const Options &options, qsim::Simulator &sim, RecordingPort &port, TForm1 &form)
        : o_(options), sim_(sim), port_(port), form_(form), random_(options.seed) {}

    // Runs one auto test for the given number of cycles; false when anything did not match.
    void run(const std::string &test);
    void report() const;
    bool ok() const { return mismatches_ == 0; }

  private:
    enum class Test { Mag, Icc, Rf };

    struct Expect {
        QStringList lines;
        std::optional<int> step; // the step after the tick (nullopt: checked elsewhere)
        std::vector<int> steps;  // or one of these
        std::vector<std::string> commands;
        int errors = 0;          // ICC/RF error count added
        int cycles = 0;          // ICC/RF cycle count added
        int trackGood[3] = {};   // magnetic: good reads added
        int trackErrors[3] = {}; // magnetic: errors added
        bool halts = false;      // the timer stays off
    };

    // Runs action (a tick, or Start, which clears the RF test's counts first) and checks it.
    void tick(const std::function<void()> &action, bool clearsCounts, const char *what);
    bool expectTick(const std::vector<Exchange> &exchanges,
                    const std::vector<std::vector<Fault>> &faults, int step, Expect &e,
                    std::string *why);
    void mismatch(const std::string &text);
    std::vector<std::vector<Fault>> faultsOfTick(size_t commands, std::string *why);
    void checkMemory(bool final);

    int trackCount(int track, bool errors) const;
    int errorCount() const { return test_ == Test::Icc ? IccErrorCount : RfErrorCount; }
    int cycleCount() const { return test_ == Test::Icc ? IccTestCount : RfTestCount; }
    // The window's handlers and timer of one auto test.
    struct Controls {
        QTimer *TForm1::*timer;
        void (TForm1::*tick)();
        void (TForm1::*start)();
        void (TForm1::*stop)();
    };
    const Controls &controls() const {
        static const Controls kMag{&TForm1::TimerTestMSC, &TForm1::TimerTestMSCTimer,
                                   &TForm1::ButtonTestMSCClick, &TForm1::ButtonStopMSCClick};
        static const Controls kIcc{&TForm1::TimerTestICC, &TForm1::TimerTestICCTimer,
                                   &TForm1::ButtonTestICCClick, &TForm1::ButtonStopICCClick};
        static const Controls kRf{&TForm1::TimerTestRF, &TForm1::TimerTestRFTimer,
                                  &TForm1::ButtonTestRFClick, &TForm1::ButtonStopRFClick};
        return test_ == Test::Mag ? kMag : test_ == Test::Icc ? kIcc : kRf;
    }
    QTimer *timer() const { return form_.*controls().timer; }
    void callTick() { (form_.*controls().tick)(); }
    void start() { (form_.*controls().start)(); }
    void stop() { (form_.*controls().stop)(); }
    // The command a working step sends first, or nullptr for a step without one.
    const char *firstCommand(int step) const;

    const Options &o_;
    qsim::Simulator &sim_;
    RecordingPort &port_;
    TForm1 &form_;
    std::mt19937_64 random_;
    Test test_ = Test::Mag;
    std::string testName_;

    // The magnetic faults set for the next read (KIND per track, or "ok").
    std::string magFault_[3] = {"ok", "ok", "ok"};
    char serial_[8] = {}; // what RfCardSerial must hold
    bool pollsRaised_ = false;
    int pollTicks_ = 0;

    // Figures.
    long ticks_ = 0;
    long exchanges_ = 0;
    std::map<std::string, long> cycles_;
    std::map<std::string, long> faultsByKind_;
    long faultsInjected_ = 0;
    long errorsCounted_ = 0;
    long trackErrorsCounted_ = 0;
    long halts_ = 0;
    long stuck_ = 0;
    long slowCards_ = 0;
    long mismatches_ = 0;
    size_t logTextBytes_ = 0;
    long rssWarmKiB_ = 0;
    size_t logWarmBytes_ = 0;
    long rssGrowthKiB_ = 0;
    bool memoryOk_ = true;
    std::map<FaultKind, uint32_t> injectedArgs_; // arguments of the rule set for this tick
    int expectedMessageNo_ = 0;
};

const char *Soak::firstCommand(int step) const {
    if (test_ == Test::Mag) {
        static const char *const kMag[] = {"C22", "C10", "C65", nullptr, nullptr, "C30"};
        return step >= 0 && step <= 5 ? kMag[step] : nullptr;
    }
    if (test_ == Test::Icc) {
        static const char *const kIcc[] = {"C22", "C10", "C81", "C80", nullptr, "C30"};
        return step >= 0 && step <= 5 ? kIcc[step] : nullptr;
    }
    static const char *const kRf[] = {"C22", "C10", "C881", "CQ152", "CQ293", "CQ393",
                                      "CQ5", "CQ7", "CQ8",  "C880",  nullptr, "C30"};
    return step >= 0 && step <= 11 ? kRf[step] : nullptr;
}

int Soak::trackCount(int track, bool errors) const {
    QLabel *const good[3] = {form_.LabelOK1, form_.LabelOK2, form_.LabelOK3};
    QLabel *const bad[3] = {form_.LabelERR1, form_.LabelERR2, form_.LabelERR3};
    return (errors ? bad : good)[track]->text().toInt();
}

void Soak::mismatch(const std::string &text) {
    ++mismatches_;
    if (mismatches_ <= 20)
        std::fprintf(stderr, "MISMATCH %s tick %ld (cycle %ld): %s\n", testName_.c_str(), ticks_,
                     cycles_[testName_], text.c_str());
}

std::vector<std::vector<Fault>> Soak::faultsOfTick(size_t commands, std::string *why) {
    std::vector<std::vector<Fault>> faults(commands);
    const std::string log = sim_.control("faults log");
    std::istringstream in(log);
    std::string word;
    in >> word; // OK
    while (in >> word) {
        // "command#:KIND:text"; the text may hold spaces, so other words are its rest.
        const size_t a = word.find(':');
        const size_t b = a == std::string::npos ? a : word.find(':', a + 1);
        if (a == 0 || a == std::string::npos || b == std::string::npos ||
            word.find_first_not_of("0123456789") != a)
            continue;
        const size_t number = std::strtoul(word.substr(0, a).c_str(), nullptr, 10);
        const auto kind = qsim::ParseFaultKind(word.substr(a + 1, b - a - 1));
        if (!kind || number == 0 || number > commands) {
            *why = "fault log entry " + word + " for none of the tick's " +
                   std::to_string(commands) + " commands";
            continue;
        }
        uint32_t arg = qsim::FaultDefaultArg(*kind);
        if (const auto it = injectedArgs_.find(*kind); it != injectedArgs_.end() && number == 1)
            arg = it->second;
        faults[number - 1].push_back({*kind, arg});
        ++faultsInjected_;
        ++faultsByKind_[std::string(qsim::FaultName(*kind))];
    }
    return faults;
}

void Soak::tick(const std::function<void()> &action, bool clearsCounts, const char *what) {
    const int step = TestStep;
    const qsizetype linesBefore = form_.Memo1->lineCount();
    const int errorsBefore = test_ == Test::Mag || clearsCounts ? 0 : errorCount();
    const int cyclesBefore = test_ == Test::Mag || clearsCounts ? 0 : cycleCount();
    int tracksBefore[2][3] = {};
    if (test_ == Test::Mag)
        for (int t = 0; t < 3; ++t) {
            tracksBefore[0][t] = trackCount(t, false);
            tracksBefore[1][t] = trackCount(t, true);
        }
    const int messageNo = MessageNo;

    action();
    ++ticks_;

    const std::vector<Exchange> exchanges = port_.take();
    exchanges_ += static_cast<long>(exchanges.size());
    std::string why;
    std::vector<std::vector<Fault>> faults;
    if (!exchanges.empty()) {
        faults = faultsOfTick(exchanges.size(), &why);
        if (!why.empty())
            mismatch(why);
        (void)sim_.control("faults reset");
    }
    injectedArgs_.clear();

    Expect e;
    why.clear();
    expectedMessageNo_ = messageNo;
    if (!expectTick(exchanges, faults, step, e, &why)) {
        mismatch(std::string(what) + " at step " + std::to_string(step) + ": " + why);
        return;
    }

    // The log gained exactly the expected lines.
    QStringList gained;
    for (qsizetype i = linesBefore; i < form_.Memo1->lineCount(); ++i) {
        gained << form_.Memo1->line(i);
        logTextBytes_ += static_cast<size_t>(gained.back().toUtf8().size());
    }
    if (gained != e.lines) {
        std::string text = std::string(what) + " at step " + std::to_string(step) +
                           ": log lines differ\n  expected:";
        for (const QString &l : e.lines)
            text += "\n    [" + l.toStdString() + "]";
        text += "\n  got:";
        for (const QString &l : gained)
            text += "\n    [" + l.toStdString() + "]";
        mismatch(text);
    }
    if (MessageNo != expectedMessageNo_)
        mismatch("MessageNo " + std::to_string(MessageNo) + ", expected " +
                 std::to_string(expectedMessageNo_));
    std::vector<std::string> sent;
    for (const Exchange &x : exchanges)
        sent.push_back(x.command);
    if (sent != e.commands) {
        std::string text = "commands sent differ:";
        for (const std::string &c : sent)
            text += " [" + c + "]";
        text += " expected";
        for (const std::string &c : e.commands)
            text += " [" + c + "]";
        mismatch(text);
    }
    if (e.step && TestStep != *e.step)
        mismatch("step " + std::to_string(TestStep) + " after step " + std::to_string(step) +
                 ", expected " + std::to_string(*e.step));
    if (!e.steps.empty() && std::find(e.steps.begin(), e.steps.end(), TestStep) == e.steps.end())
        mismatch("step " + std::to_string(TestStep) + " after step " + std::to_string(step));
    if (timer()->isActive() == e.halts)
        mismatch(e.halts ? "the test should have halted" : "the timer is off");
    if (test_ == Test::Mag) {
        for (int t = 0; t < 3; ++t) {
            if (trackCount(t, false) - tracksBefore[0][t] != e.trackGood[t] ||
                trackCount(t, true) - tracksBefore[1][t] != e.trackErrors[t])
                mismatch("track " + std::to_string(t + 1) + " counts");
            trackErrorsCounted_ += e.trackErrors[t];
        }
        // Nothing but the reader's 43FA0000 may ever show as the speed.
        const QString speed = form_.LabelSpeed->text();
        if (speed != QStringLiteral("0") && speed != QStringLiteral("500"))
            mismatch("feed speed " + speed.toStdString());
    } else {
        if (errorCount() - errorsBefore != e.errors)
            mismatch("error count moved by " + std::to_string(errorCount() - errorsBefore) +
                     ", expected " + std::to_string(e.errors));
        if (cycleCount() - cyclesBefore != e.cycles)
            mismatch("cycle count");
        errorsCounted_ += e.errors;
        QLabel *count = test_ == Test::Icc ? form_.LabelIccCnt : form_.LabelRFCnt;
        if (!e.halts &&
            count->text() != QStringLiteral("Count: %1/%2").arg(errorCount()).arg(cycleCount()))
            mismatch("count label " + count->text().toStdString());
    }
    if (test_ == Test::Rf && std::memcmp(RfCardSerial, serial_, sizeof serial_) != 0)
        mismatch("RfCardSerial holds bytes the reader did not send");
}

bool Soak::expectTick(const std::vector<Exchange> &exchanges,
                      const std::vector<std::vector<Fault>> &faults, int step, Expect &e,
                      std::string *why) {
    size_t next = 0;
    // The next exchange of the tick and its expected outcome.
    auto exchange = [&](const std::string &command, size_t capacity) -> std::optional<Outcome> {
        e.commands.push_back(command);
        if (next >= exchanges.size()) {
            *why = "the tick sent fewer commands than " + command;
            return std::nullopt;
        }
        const size_t i = next++;
        auto o = ExpectedOutcome(faults[i], capacity, exchanges[i], why);
        if (o && o->result > 0 && o->reply.find(static_cast<char>(LINK_ETX)) != std::string::npos)
            *why = "reply with an ETX";
        return o;
    };
    auto resultLine = [&](const char *label, int r) {
        e.lines << QString();
        e.lines << QString::number(expectedMessageNo_++) + QStringLiteral(": ") + label +
                       (r < 0 ? QStringLiteral(" (Error  ")
                              : QStringLiteral(" (OK, ReturnLen =   ")) +
                       QString::number(r) + QLatin1Char(')');
    };

    if (test_ == Test::Mag) {
        if (static_cast<unsigned>(step) > 5u) {
            e.step = step >= 106 ? 0 : step + 1;
            return true;
        }
        switch (step) {
        case 0: {
            const auto o = exchange("C22", 512);
            if (!o)
                return false;
            resultLine("Continue Test MS Card Read", o->result);
            if (o->result <= 0) {
                e.halts = true;
                e.step = 0;
                return true;
            }
            e.lines << HostOut("C22") << HostIn(*o);
            e.step = 1;
            return true;
        }
        case 1: {
            const auto o = exchange("C10", 512);
            if (!o)
                return false;
            e.lines << HostOut("C10") << HostIn(*o);
            e.step = InPlace(*o) ? 2 : 1;
            return true;
        }
        case 2: {
            const auto o = exchange("C65", 512);
            if (!o)
                return false;
            e.lines << HostOut("C65") << HostIn(*o);
            if (o->result > 0) {
                for (int t = 0; t < 3; ++t) {
                    const bool bad =
                        o->reply[0] != 'P' || (magFault_[t] != "ok" && magFault_[t] != "blank");
                    (bad ? e.trackErrors : e.trackGood)[t] = 1;
                }
                if (!exchange("CU0", 256))
                    return false;
            }
            e.step = 3;
            return true;
        }
        case 3:
        case 4:
            e.step = step + 1;
            return true;
        default: {
            const auto o = exchange("C30", 512);
            if (!o)
                return false;
            e.lines << HostOut("C30") << HostIn(*o);
            e.step = 6;
            return true;
        }
        }
    }

    if (test_ == Test::Icc) {
        auto line = [&](const char *format, bool error) {
            e.lines << QString::asprintf(format, IccTestCount);
            e.errors += error;
        };
        switch (step) {
        case 0: {
            e.cycles = 1;
            const auto o = exchange("C22", 512);
            if (!o)
                return false;
            if (o->result <= 0) {
                e.lines << QStringLiteral("+++Test ICC %1 : Error1(Send entry card command)!")
                               .arg(IccTestCount);
                e.errors = 1;
                e.step = -300;
            } else {
                e.step = 1;
            }
            return true;
        }
        case 1: {
            const auto o = exchange("C10", 512);
            if (!o)
                return false;
            if (o->result <= 0) {
                line("+++Test ICC %d : Error2(Request card status)!", true);
                e.step = 10;
            } else {
                e.step = InPlace(*o) ? 2 : 1;
            }
            return true;
        }
        case 2: {
            const auto o = exchange("C81", 512);
            if (!o)
                return false;
            if (o->result <= 0)
                line("+++Test ICC %d : Error3(send power on command)!", true);
            else if (o->reply[0] == 'P')
                line("...Test ICC %d : OK!", false);
            else
                line("+++Test ICC %d : Error4(icc reset data)!", true);
            if (o->result > 0 && o->reply[0] == 'P' &&
                form_.MemoRapdu->toPlainText() != Pairs(o->reply))
                *why = "MemoRapdu does not show the answer to reset";
            e.step = 3;
            return why->empty();
        }
        case 3: {
            const auto o = exchange("C80", 512);
            if (!o)
                return false;
            if (o->result <= 0) {
                line("+++Test ICC %d : Error5(send eject card command)!", true);
                e.step = 10;
            } else {
                e.step = 4;
            }
            return true;
        }
        case 4:
            e.step = 5;
            return true;
        case 5: {
            const auto o = exchange("C30", 512);
            if (!o)
                return false;
            if (o->result <= 0) {
                line("+++Test ICC %d : Error6(send eject card command)!", true);
                e.step = 10;
            } else {
                e.step = 6;
            }
            return true;
        }
        default:
            e.step = step >= 106 ? 0 : step + 1;
            return true;
        }
    }

    // RF.
    const QString n = QString::number(RfTestCount);
    static const char *const kNames[] = {"",         "",         "POWER ON", "Request",
                                         "Anticall", "Select",   "Load Key", "Authentication",
                                         "Read",     "POWER OFF"};
    auto padded = [](const char *name) {
        QString text = QStringLiteral("【") + QString::fromUtf8(name) + QStringLiteral("】");
        while (text.size() < 17)
            text += QLatin1Char('-');
        return text;
    };
    switch (step) {
    case 0: {
        e.cycles = 1;
        const auto o = exchange("C22", 512);
        if (!o)
            return false;
        if (o->result <= 0) {
            e.lines << QStringLiteral("+++Test RF %1 : Error1(Send entry card command)!").arg(n);
            e.errors = 1;
            e.step = -300;
        } else {
            e.step = 1;
        }
        return true;
    }
    case 1: {
        const auto o = exchange("C10", 512);
        if (!o)
            return false;
        if (o->result <= 0) {
            e.lines << QStringLiteral("+++Test RF %1 : Error2(Request card status)!").arg(n);
            e.errors = 1;
            e.step = 10;
        } else {
            e.step = InPlace(*o) ? 2 : 1;
        }
        return true;
    }
    case 10:
        e.step = 11;
        return true;
    case 11: {
        const auto o = exchange("C30", 512);
        if (!o)
            return false;
        if (o->result <= 0) {
            e.lines << QStringLiteral("+++Test RF %1 : Error6(send eject card command)!").arg(n);
            e.errors = 1;
            e.step = 10;
        } else {
            e.step = 12;
        }
        return true;
    }
    default:
        break;
    }
    if (step < 2 || step > 9) {
        e.step = step + 1 > 106 ? 0 : step + 1;
        return true;
    }
    std::string command;
    const std::string serial(serial_, sizeof serial_);
    switch (step) {
    case 2:
        command = "C881";
        break;
    case 3:
        command = "CQ152";
        break;
    case 4:
        command = "CQ293";
        break;
    case 5:
        command = "CQ393" + serial;
        break;
    case 6:
        command = "CQ57A3C95E1D04B";
        break;
    case 7:
        command = "CQ76004" + serial;
        break;
    case 8:
        command = "CQ80401";
        break;
    default:
        command = "C880";
        break;
    }
    const auto o = exchange(command, 512);
    if (!o)
        return false;
    if (step == 4 && o->result > 0)
        for (size_t i = 0; i < 8 && 5 + i < o->reply.size(); ++i)
            serial_[i] = o->reply[5 + i];
    if (step == 2)
        e.lines << QStringLiteral("-----------【RF Command Start】 No.%1 -----------").arg(n);
    const QString name = QString::fromUtf8(kNames[step]);
    if (o->result <= 0) {
        if (step == 9)
            e.lines << QStringLiteral("+++Test RF %1 : Error5(send 【POWER OFF】 command)!").arg(n);
        else if (step == 2)
            e.lines << QStringLiteral("+++Test RF %1 : Error3(send power on command)!").arg(n);
        else
            e.lines
                << QStringLiteral("+++Test RF %1 : Error3(send 【%2】 on command)!").arg(n, name);
        e.errors = 1;
    } else if (o->reply[0] == 'P') {
        e.lines << QStringLiteral("...Test RF %1No.%2 : OK!").arg(padded(kNames[step]), n);
        if (step == 8 && form_.DataEdit->text() != BlockText(o->reply))
            *why = "DataEdit does not show the block the reader sent";
    } else {
        e.lines << QStringLiteral("+++Test RF %1No.%2 : Error4(RF reset data)!")
                       .arg(padded(kNames[step]), n);
        e.errors = 1;
    }
    if (step == 9 && o->result > 0)
        e.lines << QStringLiteral("-----------【RF Command End】 No.%1 -----------").arg(n);
    e.step = step + 1;
    return why->empty();
}

void Soak::checkMemory(bool final) {
    const LineStore &store = form_.Memo1->store();
    const size_t allocated = store.allocatedBytes();
    // Text, one 8-byte index entry per line, and at most one chunk and one index block not full.
    const size_t budget =
        logTextBytes_ + 8 * store.size() + (size_t(1) << 20) + (size_t(1) << 19) + 4096;
    if (allocated > budget || allocated < logTextBytes_) {
        memoryOk_ = false;
        mismatch("message log holds " + std::to_string(allocated) + " bytes for " +
                 std::to_string(store.size()) + " lines of " + std::to_string(logTextBytes_) +
                 " text bytes");
    }
    const long rss = ResidentKiB();
    if (!final && rssWarmKiB_ == 0) {
        rssWarmKiB_ = rss;
        logWarmBytes_ = allocated;
    }
    if (final && rssWarmKiB_ != 0) {
        const long logGrowthKiB =
            (static_cast<long>(allocated) - static_cast<long>(logWarmBytes_)) / 1024;
        rssGrowthKiB_ = rss - rssWarmKiB_ - logGrowthKiB;
        // Under AddressSanitizer the allocator keeps freed memory in its own caches and the
        // resident size creeps up by about 1 MiB per 100 000 ticks whatever the program does;
        // the figure is printed, and only a build without it is held to the bound.
        if (!kAsan && rssGrowthKiB_ > 8 * 1024) {
            memoryOk_ = false;
            mismatch("resident memory grew by " + std::to_string(rssGrowthKiB_) +
                     " KiB beside the message log");
        }
    }
}

void Soak::run(const std::string &test) {
    test_ = test == "mag" ? Test::Mag : test == "icc" ? Test::Icc : Test::Rf;
    testName_ = test;
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    (void)sim_.control("reset");
    (void)sim_.control("reinsert on");
    (void)sim_.control("faults reset");
    char randomRule[96];
    std::snprintf(randomRule, sizeof randomRule, "fault random %" PRIu64 " %g",
                  o_.seed + static_cast<uint64_t>(test_), o_.randomRate);
    if (o_.randomRate > 0)
        (void)sim_.control(randomRule);
    ResetConsoleGlobals();
    std::memset(serial_, 0, sizeof serial_);
    form_.ButtonMscClearClick();
    stop();
    (void)port_.take();

    struct Injection {
        const char *kind;
        uint32_t arg; // 0: none
    };
    static const Injection kInjections[] = {
        {"noack", 0},
        {"nak", 0},
        {"badack", 0},
        {"delay-ack", kShortDelayMs},
        {"delay-ack", kLongDelayMs},
        {"badbcc", 0},
        {"nocr", 0},
        {"badcr", 0},
        {"cut", 0},
        {"garbage", 0},
        {"empty", 0},
        {"long", 300},
        {"long", 3000},
        {"delay-resp", kShortDelayMs},
        {"delay-resp", kLongDelayMs},
        {"refuse", 99},
        {"slow", 1},
    };
    static const char *const kMagFaults[] = {"empty", "start", "end", "lrc", "parity", "blank"};

    auto &cycles = cycles_[testName_];
    bool started = false;
    while (cycles < o_.cycles) {
        const int step = TestStep;
        if (!started || (test_ == Test::Mag && !timer()->isActive())) {
            // The first start, or a magnetic test halted by a failed entry: Stop and Start again,
            // as the operator would.
            if (started) {
                ++halts_;
                stop();
            }
            started = true;
        } else if (step == 1 && ++pollTicks_ > kStuckPolls) {
            // A card that never came (the entry was refused and not carried out): the operator
            // stops and starts the test again.
            ++stuck_;
            pollTicks_ = 0;
            stop();
        } else {
            if (step != 1)
                pollTicks_ = 0;
            if (step == 0 && pollsRaised_) {
                (void)sim_.control("polls 2");
                pollsRaised_ = false;
            }
            if (step == 0 && unit(random_) < 0.04) {
                // The card takes its time: many polls before it reports "2".
                const int polls = 20 + static_cast<int>(random_() % 150);
                (void)sim_.control("polls " + std::to_string(polls));
                pollsRaised_ = true;
                ++slowCards_;
            }
            if (test_ == Test::Mag && step == 2)
                for (int t = 0; t < 3; ++t) {
                    magFault_[t] = unit(random_) < 0.15 ? kMagFaults[random_() % 6] : "ok";
                    (void)sim_.control("mag track " + std::to_string(t + 1) +
                                       (magFault_[t] == "ok" ? " ok" : " fault " + magFault_[t]));
                }
            bool injected = false;
            const char *command = firstCommand(step);
            if (command && unit(random_) < o_.faultRate) {
                const Injection &inj = kInjections[random_() % std::size(kInjections)];
                std::string rule = std::string("fault ") + inj.kind;
                if (inj.arg)
                    rule += " " + std::to_string(inj.arg);
                rule += std::string(" once cmd ") + command;
                (void)sim_.control(rule);
                if (const auto kind = qsim::ParseFaultKind(inj.kind); kind && inj.arg)
                    injectedArgs_[*kind] = inj.arg;
                injected = true;
            }
            if (step == 0)
                ++cycles;
            (void)injected;
            tick([this] { callTick(); }, false, "tick");
            if (ticks_ % 256 == 0) {
                // Let the window do its deferred work without letting the test's timer fire.
                const bool active = timer()->isActive();
                timer()->stop();
                QCoreApplication::processEvents();
                if (active)
                    timer()->start();
            }
            if (cycles == o_.cycles / 10 && step == 0 && rssWarmKiB_ == 0)
                checkMemory(false);
            if (ticks_ % 5000 == 0)
                checkMemory(false);
            if (o_.verbose && ticks_ % 100000 == 0)
                std::printf("  %ld ticks: resident %ld KiB, message log %zu bytes\n", ticks_,
                            ResidentKiB(), form_.Memo1->store().allocatedBytes());
            continue;
        }
        // Start runs the first tick at once; the RF test clears its counts first.
        if (TestStep == 0)
            ++cycles;
        tick([this] { start(); }, test_ == Test::Rf, "start");
    }
    stop();
    checkMemory(true);
    std::printf("%s: %ld cycles, resident %ld KiB, message log %zu bytes\n", test.c_str(), cycles,
                ResidentKiB(), form_.Memo1->store().allocatedBytes());
}

void Soak::report() const {
    std::printf("cycles:");
    for (const auto &[name, n] : cycles_)
        std::printf(" %s=%ld", name.c_str(), n);
    std::printf("\nticks: %ld, exchanges: %ld\n", ticks_, exchanges_);
    std::printf("faults injected: %ld (", faultsInjected_);
    bool first = true;
    for (const auto &[kind, n] : faultsByKind_) {
        std::printf("%s%s=%ld", first ? "" : " ", kind.c_str(), n);
        first = false;
    }
    std::printf(")\n");
    std::printf("errors counted: %ld auto-test errors, %ld track errors; %ld halted entries "
                "restarted, %ld cards that never came, %ld slow cards\n",
                errorsCounted_, trackErrorsCounted_, halts_, stuck_, slowCards_);
    const LineStore &store = form_.Memo1->store();
    std::printf("message log: %zu lines, %zu text bytes, %zu bytes allocated (%.1f per line)\n",
                store.size(), logTextBytes_, store.allocatedBytes(),
                store.size() ? double(store.allocatedBytes()) / double(store.size()) : 0.0);
    std::printf("memory: peak RSS %ld KiB, growth after warm-up %ld KiB beside the log\n",
                PeakResidentKiB(), rssGrowthKiB_);
    std::printf("mismatches: %ld\n", mismatches_);
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--cycles")
            options.cycles = std::strtol(value().c_str(), nullptr, 10);
        else if (arg == "--seed")
            options.seed = std::strtoull(value().c_str(), nullptr, 10);
        else if (arg == "--fault-rate")
            options.faultRate = std::strtod(value().c_str(), nullptr);
        else if (arg == "--random-rate")
            options.randomRate = std::strtod(value().c_str(), nullptr);
        else if (arg == "--tests") {
            options.tests.clear();
            std::istringstream in(value());
            std::string name;
            while (std::getline(in, name, ','))
                options.tests.push_back(name);
        } else if (arg == "-v")
            options.verbose = true;
        else {
            std::fprintf(stderr,
                         "usage: quilmark-soak [--cycles N] [--seed S] [--tests mag,icc,rf] "
                         "[--fault-rate R] [--random-rate R] [-v]\n");
            return 2;
        }
    }
    for (const std::string &t : options.tests)
        if (t != "mag" && t != "icc" && t != "rf") {
            std::fprintf(stderr, "unknown test %s (mag, icc, rf)\n", t.c_str());
            return 2;
        }
    if (options.cycles < 1 || options.faultRate < 0 || options.faultRate > 1 ||
        options.randomRate < 0 || options.randomRate > 1) {
        std::fprintf(stderr, "--cycles must be 1 or more, the rates from 0 to 1\n");
        return 2;
    }

    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The user's own settings stay out of the soak: the window starts with the built-in key.
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, settings.path());

    qsim::Simulator sim;
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    RecordingPort port;
    LinkUsePort(&port);
    LinkSetExchangeTimeouts({kLinkWaitMs, kLinkWaitMs});
    AutoTestWaitMs = 0;
    SetErrorBoxHook([](const QString &text) {
        std::fprintf(stderr, "error box: %s\n", text.toLocal8Bit().constData());
    });

    const auto begin = std::chrono::steady_clock::now();
    int status = 0;
    {
        TForm1 form({QString::fromStdString(sim.slavePath()), QStringLiteral("9600")});
        Form1 = &form;
        if (!form.ButtonDisConnect->isEnabled()) {
            std::fprintf(stderr, "could not connect to the simulator\n");
            return 1;
        }
        Soak soak(options, sim, port, form);
        for (const std::string &test : options.tests)
            soak.run(test);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        soak.report();
        std::printf("time: %.1f s, seed %" PRIu64 "\n", seconds, options.seed);
        status = soak.ok() ? 0 : 1;
        Form1 = nullptr;
    }
    CommClose();
    LinkUsePort(nullptr);
    std::printf("%s\n", status == 0 ? "soak: PASS" : "soak: FAIL");
    return status;
}
