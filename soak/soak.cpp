/*
 * Drives one auto test of the window by calling its timer's handler directly, one tick per pass,
 * with Stop and Start where the test halted or a card failed to come. Before a tick, run() may set
 * up faults or a slow card in the simulator. tick() then notes the window's state, runs the
 * action, collects the recorded exchanges and the fault log, and compares the outcome with what
 * model_ expects. injectedArgs_ carries fault arguments from injectFault() to faultsOfTick().
 * run() must set test_ and model_ first, because the helpers choose handlers, counters and labels
 * by them.
 */
#include "soak/soak.h"

#include "autotest/engine.h"
#include "console/Unit1.h"
#include "sim/faults.h"
#include "sim/simulator.h"

#include <QCoreApplication>
#include <QLabel>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// The two delays must stay on either side of kLinkWaitMs (100): 4 ms still arrives in time, 1000
// ms makes the link give up.
constexpr uint32_t kShortDelayMs = 4;
constexpr uint32_t kLongDelayMs = 1000;
// Ticks of status polls after which a card that never arrived is given up (Stop, then Start).
constexpr int kStuckPolls = 400;

// The second field of statm counts resident pages, so with 4096-byte pages each one adds 4 KiB. An
// unreadable file gives 0.
long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The kernel's high-water mark for the whole process, already in KiB. atol skips the blanks after
// the six characters of "VmHWM:" and stops at the unit; without such a line the result is 0.
long PeakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

} // namespace

Soak::Soak(const Options &options, qsim::Simulator &sim, RecordingPort &port, TForm1 &form)
    : o_(options), sim_(sim), port_(port), form_(form), random_(options.seed) {
    // The index is the value of Test, which run() uses to pick the model, so this order must
    // follow the enumeration.
    models_[0] = MakeMagModel(form, magFault_);
    models_[1] = MakeIccModel(form);
    models_[2] = MakeRfModel(form);
}

// The tables are static, so the returned reference stays valid after the call. Whatever is neither
// Mag nor Icc gets the RF handlers.
const Soak::Controls &Soak::controls() const {
    static const Controls kMag{&TForm1::TimerTestMSC, &TForm1::TimerTestMSCTimer,
                               &TForm1::ButtonTestMSCClick, &TForm1::ButtonStopMSCClick};
    static const Controls kIcc{&TForm1::TimerTestICC, &TForm1::TimerTestICCTimer,
                               &TForm1::ButtonTestICCClick, &TForm1::ButtonStopICCClick};
    static const Controls kRf{&TForm1::TimerTestRF, &TForm1::TimerTestRFTimer,
                              &TForm1::ButtonTestRFClick, &TForm1::ButtonStopRFClick};
    return test_ == Test::Mag ? kMag : test_ == Test::Icc ? kIcc : kRf;
}

// Means something for ICC and RF only: under the magnetic test it would return the RF counter, so
// tick() and checkCounts() read the track labels there instead.
int Soak::errorCount() const {
    return test_ == Test::Icc ? IccErrorCount : RfErrorCount;
}

int Soak::cycleCount() const {
    return test_ == Test::Icc ? IccTestCount : RfTestCount;
}

// Reads the number back from the label the operator sees, with track from 0 to 2. Text that is not
// a number counts as 0.
int Soak::trackCount(int track, bool errors) const {
    QLabel *const good[3] = {form_.LabelOK1, form_.LabelOK2, form_.LabelOK3};
    QLabel *const bad[3] = {form_.LabelERR1, form_.LabelERR2, form_.LabelERR3};
    return (errors ? bad : good)[track]->text().toInt();
}

void Soak::mismatch(const std::string &text) {
    // Every mismatch counts towards ok(), but only the first 20 are printed, so that a repeating
    // failure does not flood the output.
    ++mismatches_;
    if (mismatches_ <= 20)
        std::fprintf(stderr, "MISMATCH %s tick %ld (cycle %ld): %s\n", testName_.c_str(), ticks_,
                     cycles_[testName_], text.c_str());
}

// Sorts the simulator's fault log by command: an entry starting "2:badbcc:" goes into faults[1].
// An entry that matches no command of the tick is left out and reported through why, which keeps
// the last such entry.
std::vector<std::vector<Fault>> Soak::faultsOfTick(size_t commands, std::string *why) {
    std::vector<std::vector<Fault>> faults(commands);
    const std::string log = sim_.control("faults log");
    std::istringstream in(log);
    std::string word;
    in >> word; // OK
    while (in >> word) {
        // "command#:KIND:text"; the text may hold spaces, so other words are its rest.
        const size_t a = word.find(':');
        // Without a first colon b is npos as well. The test below then accepts a word only if
        // everything before the first colon is digits, so a word such as "C30:x:y" is skipped as
        // text.
        const size_t b = a == std::string::npos ? a : word.find(':', a + 1);
        if (a == 0 || a == std::string::npos || b == std::string::npos ||
            word.find_first_not_of("0123456789") != a)
            continue;
        // Command numbers start at 1, so 0 is rejected like a number past the last exchange. A
        // number too large for strtoul becomes its maximum and is rejected too.
        const size_t number = std::strtoul(word.substr(0, a).c_str(), nullptr, 10);
        const auto kind = qsim::ParseFaultKind(word.substr(a + 1, b - a - 1));
        if (!kind || number == 0 || number > commands) {
            *why = "fault log entry " + word + " for none of the tick's " +
                   std::to_string(commands) + " commands";
            continue;
        }
        // The argument is not taken from the log entry. The kind's default applies unless
        // injectFault() noted another for this tick, and that one holds for the first command
        // only, since its rule names that command.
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
    // The step, counts and message number must be read before the action, which changes them; the
    // checks below compare against these values.
    const int step = TestStep;
    const qsizetype linesBefore = form_.Memo1->lineCount();
    // When the action clears the counts, the old values say nothing about the change. Taking 0 as
    // the start makes the later difference the new count itself.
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
    // A tick that sent nothing has no command to which a fault could belong, so the log is neither
    // read nor reset.
    if (!exchanges.empty()) {
        faults = faultsOfTick(exchanges.size(), &why);
        if (!why.empty())
            mismatch(why);
        (void)sim_.control("faults reset");
    }
    // Cleared even if the rule did not fire, or a later tick's fault of the same kind would be
    // given this tick's argument.
    injectedArgs_.clear();

    Tick expected(exchanges, faults, messageNo, kLinkWaitMs);
    why.clear();
    // If the model cannot account for the exchanges there is no complete expectation, so the
    // remaining checks are skipped rather than reporting follow-on differences.
    if (!model_->expect(step, expected, &why)) {
        mismatch(std::string(what) + " at step " + std::to_string(step) + ": " + why);
        return;
    }
    const Expect &e = expected.e;

    // The log gained exactly the expected lines.
    QStringList gained;
    // Only lines added by the action are looked at. Their UTF-8 size is summed for checkMemory(),
    // which holds the log's allocation against it.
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
    if (MessageNo != expected.messageNo())
        mismatch("MessageNo " + std::to_string(MessageNo) + ", expected " +
                 std::to_string(expected.messageNo()));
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
    // An expectation without a step leaves the step unchecked.
    if (e.step && TestStep != *e.step)
        mismatch("step " + std::to_string(TestStep) + " after step " + std::to_string(step) +
                 ", expected " + std::to_string(*e.step));
    // Equality is the error in both directions: a running timer where a halt was expected, or a
    // stopped one where the test should go on.
    if (timer()->isActive() == e.halts)
        mismatch(e.halts ? "the test should have halted" : "the timer is off");
    checkCounts(e, tracksBefore, errorsBefore, cyclesBefore);
    if (const std::string differs = model_->checkWindow(); !differs.empty())
        mismatch(differs);
}

// Compares changes rather than totals, so counts left by earlier ticks do not matter. The magnetic
// test is judged by its three track labels, the others by their global counters and the count
// label.
void Soak::checkCounts(const Expect &e, const int tracksBefore[2][3], int errorsBefore,
                       int cyclesBefore) {
    if (test_ == Test::Mag) {
        for (int t = 0; t < 3; ++t) {
            if (trackCount(t, false) - tracksBefore[0][t] != e.trackGood[t] ||
                trackCount(t, true) - tracksBefore[1][t] != e.trackErrors[t])
                mismatch("track " + std::to_string(t + 1) + " counts");
            trackErrorsCounted_ += e.trackErrors[t];
        }
        return;
    }
    if (errorCount() - errorsBefore != e.errors)
        mismatch("error count moved by " + std::to_string(errorCount() - errorsBefore) +
                 ", expected " + std::to_string(e.errors));
    if (cycleCount() - cyclesBefore != e.cycles)
        mismatch("cycle count");
    errorsCounted_ += e.errors;
    QLabel *count = test_ == Test::Icc ? form_.LabelIccCnt : form_.LabelRFCnt;
    // The label is compared with the counters themselves, and only while the test goes on.
    if (!e.halts &&
        count->text() != QStringLiteral("Count: %1/%2").arg(errorCount()).arg(cycleCount()))
        mismatch("count label " + count->text().toStdString());
}

void Soak::checkMemory(bool final) {
    const LineStore &store = form_.Memo1->store();
    const size_t allocated = store.allocatedBytes();
    // Text, one 8-byte index entry per line, and at most one chunk and one index block not full.
    const size_t budget =
        logTextBytes_ + 8 * store.size() + (size_t(1) << 20) + (size_t(1) << 19) + 4096;
    if (allocated > budget || allocated < logTextBytes_)
        mismatch("message log holds " + std::to_string(allocated) + " bytes for " +
                 std::to_string(store.size()) + " lines of " + std::to_string(logTextBytes_) +
                 " text bytes");
    const long rss = ResidentKiB();
    // The first call that is not final sets the baseline, and later calls and tests keep it.
    // Without a baseline the growth check below is skipped.
    if (!final && rssWarmKiB_ == 0) {
        rssWarmKiB_ = rss;
        logWarmBytes_ = allocated;
    }
    if (final && rssWarmKiB_ != 0) {
        // The log is meant to grow, so its share is taken off. If the resident size rises by
        // 12,000 KiB and the log by 10,240 KiB, 1,760 KiB remain, below the bound of 8,192. The
        // casts allow for a log that shrank.
        const long logGrowthKiB =
            (static_cast<long>(allocated) - static_cast<long>(logWarmBytes_)) / 1024;
        rssGrowthKiB_ = rss - rssWarmKiB_ - logGrowthKiB;
        // Under AddressSanitizer the allocator keeps freed memory in its own caches and the
        // resident size creeps up by about 1 MiB per 100 000 ticks whatever the program does;
        // the figure is printed, and only a build without it is held to the bound.
        if (!kAsan && rssGrowthKiB_ > 8 * 1024)
            mismatch("resident memory grew by " + std::to_string(rssGrowthKiB_) +
                     " KiB beside the message log");
    }
}

void Soak::injectFault(int step) {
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
    // An empty command means there is nothing to attach a rule to, and no random number is drawn.
    const std::string command = model_->firstCommand(step);
    if (command.empty() ||
        std::uniform_real_distribution<double>(0.0, 1.0)(random_) >= o_.faultRate)
        return;
    // Each row is equally likely, so a kind listed with two arguments comes up twice as often as
    // one listed once.
    const Injection &inj = kInjections[random_() % std::size(kInjections)];
    std::string rule = std::string("fault ") + inj.kind;
    if (inj.arg) {
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) of " " + std::string inlined.
        rule += ' ';
        rule += std::to_string(inj.arg);
    }
    // The finished rule reads, for example, "fault delay-ack 4 once cmd C30".
    rule += " once cmd " + command;
    (void)sim_.control(rule);
    // Kept for faultsOfTick(), which needs the real argument to judge, say, whether a delay
    // exceeded the wait.
    if (const auto kind = qsim::ParseFaultKind(inj.kind); kind && inj.arg)
        injectedArgs_[*kind] = inj.arg;
}

void Soak::run(const std::string &test) {
    // The value is carried over by number, so both enumerations must keep the same order. An
    // unknown name falls back to RF.
    test_ = static_cast<Test>(autotest::TestFromName(test).value_or(autotest::Test::Rf));
    testName_ = test;
    model_ = models_[static_cast<int>(test_)].get();
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    (void)sim_.control("reset");
    (void)sim_.control("reinsert on");
    (void)sim_.control("faults reset");
    char randomRule[96];
    // Adding the test's number gives each test its own random sequence: seed 1 becomes 1, 2 and 3
    // for Mag, Icc and Rf.
    std::snprintf(randomRule, sizeof randomRule, "fault random %" PRIu64 " %g",
                  o_.seed + static_cast<uint64_t>(test_), o_.randomRate);
    if (o_.randomRate > 0)
        (void)sim_.control(randomRule);
    ResetConsoleGlobals();
    model_->reset();
    form_.ButtonMscClearClick();
    // Whatever the setup sent is then taken from the port and dropped, so the first tick answers
    // only for its own exchanges.
    stop();
    (void)port_.take();

    static const char *const kMagFaults[] = {"empty", "start", "end", "lrc", "parity", "blank"};

    // A map reference stays valid when other entries are added. The count is not reset, so a
    // repeated run of the same test continues from it.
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
            // Reached on the 401st pass in a row at step 1, as a count of 400 is not yet above the
            // limit. The next card starts from zero.
            pollTicks_ = 0;
            stop();
        } else {
            if (step != 1)
                pollTicks_ = 0;
            // A raised poll count lasts for one card. It is put back before the draw below, which
            // may raise it again.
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
                    // Drawn before the tick that runs step 2, about 15 in 100 for each track. The
                    // 6 must match the length of kMagFaults. Drawing "lrc" for the second track
                    // sends "mag track 2 fault lrc".
                    magFault_[t] = unit(random_) < 0.15 ? kMagFaults[random_() % 6] : "ok";
                    (void)sim_.control("mag track " + std::to_string(t + 1) +
                                       (magFault_[t] == "ok" ? " ok" : " fault " + magFault_[t]));
                }
            injectFault(step);
            // Counted before the tick, so a mismatch in it is printed with the right cycle number.
            if (step == 0)
                ++cycles;
            tick([this] { callTick(); }, false, "tick");
            if (ticks_ % 256 == 0) {
                // Let the window do its deferred work without letting the test's timer fire.
                const bool active = timer()->isActive();
                timer()->stop();
                QCoreApplication::processEvents();
                if (active)
                    timer()->start();
            }
            // With 1000 cycles the baseline is taken at the start of cycle 100, once early
            // allocations are done. Below 10 cycles the quotient is 0 and never matches, leaving
            // the 5000-tick check to set it.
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

// The figures are totals over all tests run on this object.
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
    // The growth reads 0 if no baseline was ever taken.
    std::printf("memory: peak RSS %ld KiB, growth after warm-up %ld KiB beside the log\n",
                PeakResidentKiB(), rssGrowthKiB_);
    std::printf("mismatches: %ld\n", mismatches_);
}
