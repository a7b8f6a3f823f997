// The built-in tests and their shipped files are the same test: each pair runs against a simulated
// reader with the same fault rules and seed for the same ticks, and the reader receives the same
// commands, the same lines and Host lines are written, and the runner's statistics agree.
#include "sequence/tests/harness.h"

namespace {

struct Case {
    autotest::Test test;
    const char *file;
    std::vector<std::string> faults;
};

void PrintTo(const Case &c, std::ostream *out) {
    *out << c.file;
}

class Equivalence : public testing::TestWithParam<Case> {};

constexpr int kTicks = 1500; // a dozen cycles and more, idle ticks included

TEST_P(Equivalence, SameCommandsLinesAndStatistics) {
    const Case &c = GetParam();
    seqtest::Harness builtin(autotest::TableOf(c.test), c.faults);
    builtin.run(kTicks);
    const auto file = seqtest::LoadShipped(c.file);
    ASSERT_TRUE(file);
    seqtest::Harness sequence(file->table(), c.faults);
    sequence.run(kTicks);

    EXPECT_EQ(sequence.sim.receivedCommands(), builtin.sim.receivedCommands());
    EXPECT_EQ(sequence.events, builtin.events);
    EXPECT_EQ(sequence.summary(), builtin.summary());
    // The runs were worth comparing: cycles, and faults that the test noticed.
    EXPECT_GT(builtin.recorder.stats.cycles, 5u) << builtin.summary();
    EXPECT_GT(builtin.recorder.stats.failedCycles, 0u) << builtin.summary();
    if (c.test == autotest::Test::Magnetic)
        EXPECT_GT(builtin.halts, 0) << builtin.summary();
    else
        EXPECT_GT(builtin.errors, 0) << builtin.summary();
}

INSTANTIATE_TEST_SUITE_P(
    Builtin, Equivalence,
    testing::Values(
        // Random faults of every kind that costs no timeout, a failing track and a failed entry
        // (which halts the magnetic test).
        Case{autotest::Test::Magnetic,
             "builtin/mag.toml",
             {"fault random 11 6%", "mag track 2 fault lrc", "fault nak every 3 cmd C22"}},
        Case{autotest::Test::Icc,
             "builtin/icc.toml",
             {"fault random 23 6%", "fault refuse 63 every 3 cmd C81"}},
        // A NAK on every other anticollision: the select goes on with the last serial number,
        // the NUL bytes before the first.
        Case{autotest::Test::Rf,
             "builtin/rf.toml",
             {"fault random 37 4%", "fault nak every 2 cmd CQ2", "rf auth-fail once"}}),
    [](const testing::TestParamInfo<Case> &info) {
        return std::string(autotest::TestName(info.param.test));
    });

} // namespace
