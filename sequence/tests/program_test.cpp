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
#include <vector>

namespace {

class Events final : public autotest::Sink, public autotest::Inputs {
  public:
    std::vector<std::string> seen;
    void testLine(std::string_view line) override { seen.push_back("line " + std::string(line)); }
    void resultLine(const char *, int) override {}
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

const char kPolls[] = "name = \"t\"\n[[step]]\nname = \"poll\"\nsend = \"C10\"\nrepeat = { until "
                      "= '^.{4}2', limit = 2 }\nwait-ms = 25\non-negative = { next = \"end\", "
                      "log = \"gave up\" }\n[[step]]\nname = \"eject\"\nsend = \"C30\"\n";

TEST(Program, RepeatUpToItsLimitThenNegative) {
    Bench b(kPolls);
    b.tick("P1001");
    b.tick("P1001");
    EXPECT_EQ(b.step, 0);
    EXPECT_EQ(b.errors, 0);
    EXPECT_TRUE(b.events.seen.empty() || b.events.seen.back() == "pause 25");
    b.tick("P1001"); // the third reply in a row that does not end it
    EXPECT_EQ(b.step, 0);
    EXPECT_EQ(b.errors, 1);
    EXPECT_EQ(b.events.seen.back(), "line gave up");
    // A reply that ends the repeat goes on at once.
    b.tick("P1002");
    EXPECT_EQ(b.step, 1);
    EXPECT_EQ(std::count(b.events.seen.begin(), b.events.seen.end(), "pause 25"), 4);
}

TEST(Program, StopStartsTheRepeatAgain) {
    Bench b(kPolls);
    b.tick("P1001");
    b.tick("P1001");
    b.engine->stop();
    b.tick("P1001");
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

} // namespace
