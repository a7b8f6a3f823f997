// The shipped examples against a simulated reader: each as shipped, with every step answered as
// expected in every cycle, and each with the fault it is written to find, which its statistics
// and lines must show. Secrets given from outside never appear in a line, a Host line or the
// statistics.
#include "sequence/tests/harness.h"

#include <map>

namespace {

struct Example {
    const char *what;
    const char *file;
    sequence::Values values;
    std::vector<std::string> control; // the simulator's set-up
    // Step name -> "attempts +positive -negative !failed" over kCycles cycles.
    std::map<std::string, std::string> steps;
    uint64_t failedCycles = 0;
    std::vector<std::string> lines = {}; // lines the run must write
    std::string secret = {};             // a value no line or statistic may show
};

constexpr uint64_t kCycles = 3;

std::map<std::string, std::string> AllPositive(std::initializer_list<const char *> names) {
    std::map<std::string, std::string> m;
    const std::string all = std::to_string(kCycles);
    for (const char *n : names)
        m[n] = all + " +" + all + " -0 !0";
    return m;
}

std::map<std::string, std::string> With(std::map<std::string, std::string> m,
                                        std::map<std::string, std::string> changes) {
    for (auto &[k, v] : changes)
        m[k] = v;
    return m;
}

const auto kIcc =
    AllPositive({"entry", "power-on", "select", "challenge", "read-binary", "power-down", "eject"});
const auto kSam = AllPositive({"power-on", "select", "tries", "verify", "verified", "power-down"});
const auto kPark =
    AllPositive({"entry", "front-free", "front-free-sensors", "front-held", "front-held-sensors",
                 "middle", "middle-sensors", "ic", "ic-sensors", "rear-held", "rear-held-sensors",
                 "rear-free", "rear-free-sensors", "eject"});
const auto kMifare =
    AllPositive({"entry", "field-on", "request", "anticoll", "select", "load-key", "auth", "read-1",
                 "read-2", "read-3", "write-1", "write-2", "write-3", "field-off", "eject"});
const auto kMag = AllPositive({"entry", "read", "eject"});

const std::vector<Example> kExamples = {
    {"ICC APDU loop", "examples/icc-apdu.toml", {}, {}, kIcc, 0, {"... cycle 3: challenge "}},
    {"ICC APDU loop, an application that is not there",
     "examples/icc-apdu.toml",
     {{"aid", "A000000003"}, {"aid-length", "05"}},
     {},
     With(kIcc,
          {{"select", "3 +0 -3 !0"}, {"challenge", "0 +0 -0 !0"}, {"read-binary", "0 +0 -0 !0"}}),
     3,
     {"--- cycle 2: the application is not there"}},
    {"SAM verify",
     "examples/sam-verify.toml",
     {},
     {},
     kSam,
     0,
     {"... cycle 1: PIN **************** verified"},
     "3132333435363738"},
    // A wrong PIN: refused twice, blocked on the third try: the retry query says so.
    {"SAM verify, a wrong PIN",
     "examples/sam-verify.toml",
     {{"pin", "0000000000000000"}},
     {},
     With(kSam, {{"verify", "3 +0 -3 !0"}, {"verified", "0 +0 -0 !0"}}),
     3,
     {"+++ cycle 1: PIN **************** refused"},
     "0000000000000000"},
    {"six park positions", "examples/park-positions.toml", {}, {}, kPark, 0},
    {"six park positions, a sensor stuck",
     "examples/park-positions.toml",
     {},
     {"sensors raw 9E 30"},
     With(kPark, {{"front-held-sensors", "3 +0 -3 !0"},
                  {"middle-sensors", "3 +0 -3 !0"},
                  {"ic-sensors", "3 +0 -3 !0"},
                  {"rear-held-sensors", "3 +0 -3 !0"},
                  {"rear-free-sensors", "3 +0 -3 !0"}}),
     3,
     {"+++ cycle 1: middle: sensors wrong"}},
    {"Mifare sector",
     "examples/mifare-sector.toml",
     {{"key", "7A3C95E1D04B"}},
     {},
     kMifare,
     0,
     {"... cycle 1: card 1A2B3C4D", "host CQ5************|P"},
     "7A3C95E1D04B"},
    {"Mifare sector, a wrong key",
     "examples/mifare-sector.toml",
     {{"key", "A0A1A2A3A4A5"}},
     {},
     With(kMifare, {{"auth", "3 +0 -3 !0"},
                    {"read-1", "0 +0 -0 !0"},
                    {"read-2", "0 +0 -0 !0"},
                    {"read-3", "0 +0 -0 !0"},
                    {"write-1", "0 +0 -0 !0"},
                    {"write-2", "0 +0 -0 !0"},
                    {"write-3", "0 +0 -0 !0"}}),
     3,
     {"+++ cycle 2: key ************ refused"},
     "A0A1A2A3A4A5"},
    {"magnetic track 2",
     "examples/mag-track2.toml",
     {},
     {},
     kMag,
     0,
     {"... track 2 good, account 6011000990139424"}},
    {"magnetic track 2 that does not match",
     "examples/mag-track2.toml",
     {},
     {"mag track 2 data ;4111111111111111=2512?"},
     With(kMag, {{"read", "3 +0 -3 !0"}}),
     3,
     {"+++ track 2 does not match"}},
};

TEST(Examples, AgainstTheSimulator) {
    for (const Example &e : kExamples) {
        SCOPED_TRACE(e.what);
        const auto s = seqtest::LoadShipped(e.file, e.values);
        ASSERT_TRUE(s);
        seqtest::Harness run(s->table(), e.control);
        run.runCycles(kCycles);
        const runner::RunStats &stats = run.recorder.stats;
        EXPECT_EQ(stats.cycles, kCycles) << run.summary();
        EXPECT_EQ(stats.failedCycles, e.failedCycles) << run.summary();
        for (const auto &[step, counts] : e.steps)
            EXPECT_EQ(run.stepCounts(step), counts) << step << "\n" << run.summary();
        for (const std::string &line : e.lines)
            EXPECT_TRUE(run.wrote(line)) << line;
        if (!e.secret.empty()) {
            EXPECT_FALSE(run.wrote(e.secret));
            EXPECT_EQ(run.summary().find(e.secret), std::string::npos) << run.summary();
        }
    }
}

// A captured value goes into later commands: the serial number anticollision answers is what
// the select and the authentication send, and a new card's serial replaces the old one.
TEST(Examples, CapturedValueReused) {
    const auto s = seqtest::LoadShipped("examples/mifare-sector.toml", {{"key", "7A3C95E1D04B"}});
    ASSERT_TRUE(s);
    seqtest::Harness run(s->table(), {});
    run.runCycles(1);
    EXPECT_EQ(*s->value("serial"), "1A2B3C4D");
    run.sim.control("rf load " + std::string(QM_SEQUENCE_DIR) + "/tests/other-card.eml");
    run.sim.clearReceivedCommands();
    run.runCycles(2);
    const std::vector<std::string> sent = run.sim.receivedCommands();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "CQ39304030201"), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "CQ7600404030201"), sent.end());
    EXPECT_TRUE(run.wrote("... cycle 2: card 04030201"));
}

} // namespace
