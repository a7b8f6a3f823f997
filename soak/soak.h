// The soak's run loop: one auto test of the real window for a number of cycles while the simulated
// reader misbehaves on purpose, every tick checked against the test's model.
#pragma once

#include "soak/model.h"
#include "soak/recording_port.h"

#include <QTimer>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace qsim {
class Simulator;
}
class TForm1;

// Whether AddressSanitizer is built in: its allocator keeps freed memory, so the resident size is
// only printed, not held to a bound, and the program asks for a small quarantine.
#if defined(__SANITIZE_ADDRESS__)
#define QM_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_SOAK_ASAN 1
#endif
#endif
#ifdef QM_SOAK_ASAN
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

// The link's waits during the soak, and the delays the faults use on either side of them. The
// wait leaves room for a busy machine: a clean exchange that times out counts as a mismatch.
constexpr uint32_t kLinkWaitMs = 100;

struct Options {
    long cycles = 1000;
    uint64_t seed = 1;
    std::vector<std::string> tests = {"mag", "icc", "rf"};
    double faultRate = 0.08;
    double randomRate = 0.03;
    bool verbose = false;
};

class Soak {
  public:
    Soak(const Options &options, qsim::Simulator &sim, RecordingPort &port, TForm1 &form);

    // Runs one auto test ("mag", "icc" or "rf") for the configured number of cycles.
    void run(const std::string &test);
    void report() const;
    bool ok() const { return mismatches_ == 0; }

  private:
    enum class Test { Mag, Icc, Rf };

    // The window's handlers and timer of one auto test.
    struct Controls {
        QTimer *TForm1::*timer;
        void (TForm1::*tick)();
        void (TForm1::*start)();
        void (TForm1::*stop)();
    };
    const Controls &controls() const;
    QTimer *timer() const { return form_.*controls().timer; }
    void callTick() { (form_.*controls().tick)(); }
    void start() { (form_.*controls().start)(); }
    void stop() { (form_.*controls().stop)(); }

    // Runs action (a tick, or Start, which clears the RF test's counts first) and checks it.
    void tick(const std::function<void()> &action, bool clearsCounts, const char *what);
    void checkCounts(const Expect &e, const int tracksBefore[2][3], int errorsBefore,
                     int cyclesBefore);
    // Sets a fault rule on the first command of the coming step, now and then.
    void injectFault(int step);
    void mismatch(const std::string &text);
    std::vector<std::vector<Fault>> faultsOfTick(size_t commands, std::string *why);
    void checkMemory(bool final);

    int trackCount(int track, bool errors) const;
    int errorCount() const;
    int cycleCount() const;

    const Options &o_;
    qsim::Simulator &sim_;
    RecordingPort &port_;
    TForm1 &form_;
    std::mt19937_64 random_;
    Test test_ = Test::Mag;
    std::string testName_;
    // The magnetic faults set for the next read (KIND per track, or "ok").
    std::array<std::string, 3> magFault_ = {"ok", "ok", "ok"};
    std::unique_ptr<TestModel> models_[3];
    TestModel *model_ = nullptr;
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
    std::map<qsim::FaultKind, uint32_t> injectedArgs_; // arguments of the rule set for this tick
};
