// What the engine does with a sequence's steps over the link's in-memory port: a repeat that
// reaches its limit goes on as a negative reply and starts from nothing after a stop; a step's
// wait reaches the sink; a command its values make too long halts the test with nothing sent.
#include "autotest/engine.h"
#include "link/connection.h"
#include "link/link.h"
#include "link/port_memory.h"
#include "link/tests/frames.h"
#include "sequence/sequence.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

class Events final : public autotest::Sink, public autotest::Inputs {
  public:
    std::vector<std::string> seen;
    void testLine(std::string_view line) override { seen.push_back("line " + std::string(line)); }
    void resultLine(const char *label, int) override {
        seen.push_back(std::string("result ") + label);
    }
    void hostLines(const char *command, size_t, const char *reply, size_t) override {
        seen.push_back(std::string("host ") + command + "|" + reply);
    }
    void replyMemo(std::string_view) override {}
    void dataField(std::string_view) override {}
    void feedSpeed(float) override {}
    void counts(int, int) override {}
    void wait() override { seen.emplace_back("wait"); }
    void pause(int ms) override { seen.push_back("pause " + std::to_string(ms)); }
    std::string keyText() override { return {}; }
    int blockNumber() override { return 0; }
    bool keyB() override { return false; }
    void readTracks(const char *, int) override {}
};

struct Bench {
    explicit Bench(const std::string &text, const sequence::Values &values = {}) {
        std::vector<sequence::Diagnostic> d;
        s = sequence::LoadText(text, "t.toml", values, &d);
        EXPECT_TRUE(s) << (d.empty() ? "" : d.front().text());
        start();
    }
    // Another run of the sequence that other loaded.
    explicit Bench(const sequence::Sequence &other) : s(other.another()) { start(); }
    void start() {
        EXPECT_EQ(link.CommOpen("mem", 9600), LINK_OK);
        port.clearWritten();
        engine.emplace(s->table(), autotest::State{step, cycles, errors, serial}, events, events,
                       link);
    }
    // One tick answered with reply.
    autotest::TickResult tick(const char *reply) {
        port.feed(linktest::kAck + linktest::Frame(reply));
        return engine->tick();
    }

    std::unique_ptr<sequence::Sequence> s;
    qlink::MemoryPort port;
    qlink::Connection link{port};
    int step = 0, cycles = 0, errors = 0;
    char serial[8] = {};
    Events events;
    std::optional<autotest::Engine> engine;
};

// Status polls that give up after limit commands: a line, an error and the end of the cycle.
std::string Polls(int limit) {
    return "name = \"t\"\n[[step]]\nname = \"poll\"\nsend = \"C10\"\nrepeat = { until = "
           "'^.{4}2', limit = " +
           std::to_string(limit) +
           " }\nwait-ms = 25\non-negative = { next = \"end\", log = \"gave up\" }\n[[step]]\n"
           "name = \"eject\"\nsend = \"C30\"\n";
}

// limit = N sends N commands at most: the N-th reply in a row that does not end the repeat goes
// on as a negative one.
TEST(Program, RepeatSendsItsLimitOfCommandsThenNegative) {
    for (const int limit : {1, 2, 5}) {
        SCOPED_TRACE(limit);
        Bench b(Polls(limit));
        for (int i = 1; i < limit; ++i)
            b.tick("P1001");
        EXPECT_EQ(b.step, 0);
        EXPECT_EQ(b.errors, 0);
        EXPECT_TRUE(b.events.seen.empty() || b.events.seen.back() == "pause 25");
        b.tick("P1001"); // the limit-th reply in a row that does not end it
        EXPECT_EQ(b.step, 0);
        EXPECT_EQ(b.errors, 1);
        EXPECT_EQ(b.events.seen.back(), "line gave up");
        const std::string sent = b.port.written();
        size_t polls = 0;
        for (size_t at = sent.find("C10"); at != std::string::npos; at = sent.find("C10", at + 1))
            ++polls;
        EXPECT_EQ(polls, size_t(limit));
        // A reply that ends the repeat goes on at once.
        b.tick("P1002");
        EXPECT_EQ(b.step, 1);
        EXPECT_EQ(std::count(b.events.seen.begin(), b.events.seen.end(), "pause 25"), limit + 1);
    }
}

TEST(Program, StopStartsTheRepeatAgain) {
    Bench b(Polls(2));
    b.tick("P1001");
    b.engine->stop();
    b.tick("P1001");
    EXPECT_EQ(b.errors, 0) << "the count before the stop was carried over";
    b.tick("P1001");
    EXPECT_EQ(b.errors, 1);
}

TEST(Program, CommandTooLongHaltsWithNothingSent) {
    const std::string text = "name = \"t\"\n[vars]\nv = \"" + std::string(200, 'A') +
                             "\"\n[[step]]\nname = \"a\"\nsend = \"${v}${v}${v}${v}${v}${v}\"\n";
    Bench b(text);
    EXPECT_TRUE(b.engine->tick().halted);
    EXPECT_TRUE(b.port.written().empty());
    EXPECT_EQ(b.events.seen, std::vector<std::string>{"host Data Error|Input Error!"});
}

TEST(Program, AResultLinesLabelHasItsVariablesFilledAndSecretsMasked) {
    Bench b("name = \"t\"\n[vars]\npin = { value = \"4711\", secret = true }\n[[step]]\n"
            "name = \"read\"\nsend = \"C60\"\ncapture = { serial = { slice = [3, 4] } }\n"
            "[[step]]\nname = \"show\"\nsend = \"C61\"\n"
            "result-line = \"card ${serial} pin ${pin} cycle ${cycle} $${x}\"\n");
    b.tick("P601A2B");
    b.tick("P61");
    EXPECT_EQ(b.events.seen.front(), "result card 1A2B pin **** cycle 0 ${x}");
}

TEST(Program, RunsOfOneSequenceShareItsStepsAndKeepTheirOwnValues) {
    const std::string text = "name = \"t\"\n[[step]]\nname = \"read\"\nsend = \"C60\"\n"
                             "expect = '^P60(..)+$'\ncapture = { serial = { regex = '^P60(.*)' } }"
                             "\n[[step]]\nname = \"echo\"\nsend = \"CQ${serial}\"\n";
    Bench first(text);
    Bench second(*first.s);
    EXPECT_EQ(first.s->table().steps.data(), second.s->table().steps.data());
    EXPECT_NE(first.s->table().program, second.s->table().program);
    // Both engines at once on their threads: each run sends what its own reader answered.
    std::thread a([&] {
        for (int i = 0; i < 200; ++i)
            first.tick("P60AAAA"), first.tick("P");
    });
    std::thread b([&] {
        for (int i = 0; i < 200; ++i)
            second.tick("P60BB"), second.tick("P");
    });
    a.join();
    b.join();
    EXPECT_EQ(*first.s->value("serial"), "AAAA");
    EXPECT_EQ(*second.s->value("serial"), "BB");
    EXPECT_EQ(first.errors + second.errors, 0);
    const std::string sent = first.port.written() + "|" + second.port.written();
    EXPECT_NE(sent.find("CQAAAA"), std::string::npos);
    EXPECT_NE(sent.find("CQBB"), std::string::npos);
    EXPECT_EQ(first.port.written().find("CQBB"), std::string::npos);
}

} // namespace
