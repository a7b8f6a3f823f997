// A table (a built-in test's or a loaded sequence's) run by the engine against a simulated reader
// of its own, ticked as the runner ticks it (a cycle from one first step to the next; a halt ends
// the cycle and starts the test again), with what it writes and the runner's statistics of it.
#pragma once

#include "autotest/engine.h"
#include "link/connection.h"
#include "link/link_testing.h"
#include "link/port.h"
#include "protocol/mifare.h"
#include "runner/run/recorder.h"
#include "sequence/sequence.h"
#include "sim/simulator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace seqtest {

class Harness final : public autotest::Sink, public autotest::Inputs {
  public:
    // control: the simulator's control lines (fault rules, cards) before the first tick.
    Harness(const autotest::Table &table, const std::vector<std::string> &control)
        : recorder(table) {
        std::string error;
        EXPECT_TRUE(sim.start(&error)) << error;
        for (const std::string &line : control)
            EXPECT_EQ(sim.control(line).rfind("OK", 0), 0u) << line;
        EXPECT_EQ(link.CommOpen(sim.slavePath().c_str(), 115200), LINK_OK);
        link.SetExchangeTimeouts(LinkExchangeTimeouts{300, 300});
        engine.emplace(table, autotest::State{step, cycles, errors, serial}, *this, *this, link);
    }

    // Ticks the engine; a halt ends the cycle and starts the test again, as the runner does.
    // With cycles, stops when that many cycles ended, before the next begins.
    void run(int ticks, uint64_t cycles = 0) {
        for (int i = 0; i < ticks; ++i) {
            if (step == 0) {
                if (recorder.cycleOpen())
                    recorder.endCycle(runner::CycleEnd::Done, errors);
                if (cycles && recorder.stats.cycles >= cycles)
                    return;
                recorder.beginCycle(errors);
            }
            if (engine->tick().halted) {
                ++halts;
                recorder.endCycle(runner::CycleEnd::Halted, errors);
                engine->stop();
            }
        }
    }

    // Ticks until n cycles ended (or maxTicks went by).
    void runCycles(uint64_t n, int maxTicks = 20000) { run(maxTicks, n); }

    // A step's statistics, "attempts +positive -negative !failed".
    std::string stepCounts(const std::string &name) const {
        for (const runner::StepStats &st : recorder.stats.steps)
            if (st.name == name)
                return std::to_string(st.attempts) + " +" + std::to_string(st.positive) + " -" +
                       std::to_string(st.negative) + " !" + std::to_string(st.failed());
        return "no step " + name;
    }

    bool wrote(const std::string &text) const {
        for (const std::string &e : events)
            if (e.find(text) != std::string::npos)
                return true;
        return false;
    }

    // The statistics without times: what two runs of the same commands and replies share.
    std::string summary() const {
        const runner::RunStats &s = recorder.stats;
        std::ostringstream out;
        out << "test " << s.test << ", exchanges " << s.exchanges << ", cycles " << s.cycles
            << ", failed " << s.failedCycles << ", halts " << halts << ", engine cycles " << cycles
            << " errors " << errors << "\n";
        for (const runner::StepStats &st : s.steps) {
            out << st.name << " [" << st.command << "] " << st.attempts << " +" << st.positive
                << " -" << st.negative << " failures";
            for (const uint64_t f : st.failures)
                out << " " << f;
            for (const auto &[code, n] : st.negativeCodes)
                out << " N" << code << "=" << n;
            out << "\n";
        }
        for (const runner::TrackStats &t : s.tracks)
            out << "track " << t.good << "/" << t.errors << "\n";
        for (const auto &[speed, n] : s.speeds)
            out << "speed " << speed << " " << n << "\n";
        return out.str();
    }

    qsim::Simulator sim;
    qlink::Connection link{qlink::MakePlatformPort()};
    int step = 0, cycles = 0, errors = 0, halts = 0;
    char serial[8] = {};
    std::vector<std::string> events; // every line, Host line, memo, data field, speed, pause
    runner::Recorder recorder;
    std::optional<autotest::Engine> engine;

    // Sink.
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
        runner::CountBounded(recorder.stats.speeds, std::to_string(mmPerSecond),
                             recorder.stats.kMaxSpeeds);
    }
    void counts(int, int) override {}
    void wait() override { events.emplace_back("wait"); }
    void pause(int ms) override { events.push_back("pause " + std::to_string(ms)); }
    void exchanged(const autotest::ExchangeRecord &e) override { recorder.exchanged(e); }

    // Inputs: the runner's defaults.
    std::string keyText() override { return mifare::kDefaultKeyText; }
    int blockNumber() override { return 4; }
    bool keyB() override { return false; }
    void readTracks(const char *reply, int length) override {
        events.push_back("tracks " + std::to_string(length));
        recorder.readTracks(reply, length);
    }
};

// A shipped sequence file, loaded; fails the test when it does not load.
inline std::unique_ptr<sequence::Sequence> LoadShipped(const std::string &relative,
                                                       const sequence::Values &values = {}) {
    std::vector<sequence::Diagnostic> problems;
    auto s = sequence::Load(std::string(QM_SEQUENCE_DIR) + "/" + relative, values, &problems);
    for (const sequence::Diagnostic &d : problems)
        ADD_FAILURE() << d.text();
    return s;
}

} // namespace seqtest
