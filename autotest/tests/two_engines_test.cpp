// Two engines on two connections in one process, each against a simulated reader of its own and
// ticked in turn: each sees exactly what it sees when it runs alone, so nothing of one reader's
// run reaches the other's.
#include "autotest/engine.h"
#include "link/connection.h"
#include "link/link_testing.h"
#include "link/port.h"
#include "sim/simulator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Kind = autotest::Test;

// Everything a test writes and every exchange it makes, in order (times left out).
class Recorder final : public autotest::Sink, public autotest::Inputs {
  public:
    std::vector<std::string> events;

    void testLine(std::string_view line) override { events.emplace_back(line); }
    void resultLine(const char *label, int result) override {
        events.push_back(std::string("result ") + label + " " + std::to_string(result));
    }
    void hostLines(const char *command, size_t commandMax, const char *reply,
                   size_t replyMax) override {
        events.push_back("host " + std::string(command, strnlen(command, commandMax)) + "|" +
                         std::string(reply, strnlen(reply, replyMax)));
    }
    void replyMemo(std::string_view latin1) override {
        events.push_back("memo " + std::string(latin1));
    }
    void dataField(std::string_view latin1) override {
        events.push_back("data " + std::string(latin1));
    }
    void feedSpeed(float mmPerSecond) override {
        events.push_back("speed " + std::to_string(mmPerSecond));
    }
    void counts(int errors, int cycles) override {
        events.push_back("counts " + std::to_string(errors) + "/" + std::to_string(cycles));
    }
    void wait() override {}
    void exchanged(const autotest::ExchangeRecord &e) override {
        events.push_back("exchange " + std::string(e.command) + " " + std::to_string(e.result) +
                         (e.result > 0 ? " " + std::string(e.reply, size_t(e.result)) : ""));
    }

    std::string keyText() override { return "7A 3C 95 E1 D0 4B"; }
    int blockNumber() override { return 4; }
    bool keyB() override { return false; }
    void readTracks(const char *, int) override {}
};

// One reader: a simulator, a connection of its own to it, and an engine on that connection.
struct Bench {
    Bench(Kind test, const char *fault) {
        std::string error;
        EXPECT_TRUE(sim.start(&error)) << error;
        if (fault) {
            EXPECT_EQ(sim.control(fault).rfind("OK", 0), 0u) << fault;
        }
        EXPECT_EQ(link.CommOpen(sim.slavePath().c_str(), 115200), LINK_OK);
        engine.emplace(test, autotest::State{step, cycles, errors, serial}, log, log, link);
    }

    qsim::Simulator sim;
    qlink::Connection link{qlink::MakePlatformPort()};
    int step = 0, cycles = 0, errors = 0;
    char serial[8] = {};
    Recorder log;
    std::optional<autotest::Engine> engine;
};

constexpr int kTicks = 800; // about six cycles of each test, idle ticks included

TEST(TwoEngines, InterleavedEachAsAlone) {
    LinkExchangeTimeouts quick{300, 300};
    struct Setup {
        Kind test;
        const char *fault;
    } const a{Kind::Rf, "fault nak every 2 cmd CQ2"},
        b{Kind::Icc, "fault refuse 63 every 2 cmd C81"};

    std::vector<std::string> aloneA, aloneB;
    {
        Bench alone(a.test, a.fault);
        alone.link.SetExchangeTimeouts(quick);
        for (int i = 0; i < kTicks; ++i)
            alone.engine->tick();
        aloneA = alone.log.events;
    }
    {
        Bench alone(b.test, b.fault);
        alone.link.SetExchangeTimeouts(quick);
        for (int i = 0; i < kTicks; ++i)
            alone.engine->tick();
        aloneB = alone.log.events;
    }

    Bench first(a.test, a.fault), second(b.test, b.fault);
    first.link.SetExchangeTimeouts(quick);
    second.link.SetExchangeTimeouts(quick);
    for (int i = 0; i < kTicks; ++i) {
        first.engine->tick();
        second.engine->tick();
    }
    EXPECT_EQ(first.log.events, aloneA);
    EXPECT_EQ(second.log.events, aloneB);
    // The runs did something worth comparing: cycles with faults in them.
    EXPECT_GT(first.cycles, 3);
    EXPECT_GT(first.errors, 0);
    EXPECT_GT(second.errors, 0);
}

} // namespace
