// The recorder's fault split: a refusal that follows an earlier fault of its cycle is knock-on,
// every other fault is a root fault; and the magnetic test's failed cycles counted as errors.
#include "runner/run/recorder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using TestKind = autotest::Test;

// The tests play whole cycles into a runner::Recorder and then read the counts in its stats. Feed
// turns each Exchange into the autotest::ExchangeRecord the recorder takes, and StepNumber finds
// the step's number by its name, so the cases do not depend on the numbering. Each cycle's
// exchanges must lie between beginCycle and endCycle, in the order they happened, because whether
// a refusal is knock-on depends on what came before it in that cycle.
struct Exchange {
    const char *step;  // the step's name in the test's table
    int result;        // < 1: a link code
    const char *reply; // the reply when result > 0
};

int StepNumber(TestKind test, const char *name) {
    for (const autotest::Step &s : autotest::TableOf(test).steps)
        if (std::strcmp(s.name, name) == 0)
            return s.number;
    // ADD_FAILURE marks the test as failed but lets it go on, so a misspelt step is named in the
    // output and 0 is only a filler.
    ADD_FAILURE() << "no step " << name;
    return 0;
}

void Feed(runner::Recorder &r, TestKind test, const Exchange &x) {
    // The empty braces give the fields not set below a defined start value.
    autotest::ExchangeRecord e{};
    e.test = test;
    e.step = StepNumber(test, x.step);
    e.stepName = x.step;
    e.command = "C";
    e.result = x.result;
    e.reply = x.reply;
    e.nanoseconds = 1000;
    r.exchanged(e);
}

TEST(Recorder, RefusalsAfterAFaultOfTheSameCycleAreKnockOn) {
    const struct {
        const char *what;
        std::vector<std::vector<Exchange>> cycles;
        // Totals over all cycles of the case. In the first case the link code -4 is the root fault
        // and the two N replies after it are knock-on: 1 and 2, of which "anticoll" has 1.
        uint64_t root, knockOn;
        const char *step;     // a step whose knock-on refusals are checked
        uint64_t stepKnockOn; // its knock-on count
    } cases[] = {
        {"a NAK, then the field is off",
         {{{"field-on", -4, nullptr}, {"request", 5, "NQ171"}, {"anticoll", 5, "NQ271"}}},
         1,
         2,
         "anticoll",
         1},
        {"a refused authentication, then the read's card state",
         {{{"auth", 5, "NQ773"}, {"read", 5, "NQ872"}}},
         1,
         1,
         "read",
         1},
        {"the first refusal of a cycle is a root fault",
         {{{"request", 5, "NQ171"}}},
         1,
         0,
         "request",
         0},
        {"a fault does not carry into the next cycle",
         {{{"field-on", -4, nullptr}}, {{"request", 5, "NQ171"}}},
         2,
         0,
         "request",
         0},
        {"a failed exchange after a fault is a root fault of the line",
         {{{"field-on", -4, nullptr}, {"request", -2, nullptr}}},
         2,
         0,
         "request",
         0},
        {"positive replies are no faults",
         {{{"field-on", 5, "P8100"}, {"request", 5, "PQ100"}}},
         0,
         0,
         "request",
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new recorder for each case, so that no count carries over from the one before.
        runner::Recorder r(TestKind::Rf, autotest::TableOf(TestKind::Rf));
        for (const auto &cycle : c.cycles) {
            // The split starts afresh here: -4 and then a refusal give two root faults in two
            // cycles, but would give one root and one knock-on in a single cycle.
            r.beginCycle(0);
            for (const Exchange &x : cycle)
                Feed(r, TestKind::Rf, x);
            r.endCycle(runner::CycleEnd::Done, 0);
        }
        EXPECT_EQ(r.stats.rootFaults, c.root);
        EXPECT_EQ(r.stats.knockOn, c.knockOn);
        for (const runner::StepStats &s : r.stats.steps) {
            if (s.name == c.step) {
                EXPECT_EQ(s.knockOn, c.stepKnockOn);
            }
        }
    }
}

TEST(Recorder, TheMagneticTestCountsEachFailedCycleAsAnError) {
    runner::Recorder r(TestKind::Magnetic, autotest::TableOf(TestKind::Magnetic));
    for (const int result : {5, -2, 5, -5}) {
        r.beginCycle(0);
        // A link code comes without a reply, so the pointer is null for -2 and -5.
        Feed(r, TestKind::Magnetic, {"entry", result, result > 0 ? "P2200" : nullptr});
        r.endCycle(runner::CycleEnd::Done, 0); // the test itself counts no error
    }
    r.finish(1.0);
    // The second and fourth cycles fail, through -2 and -5, although all four end as Done. As
    // endCycle was told of 0 errors each time, the 2 in testErrors can come only from those failed
    // cycles.
    EXPECT_EQ(r.stats.failedCycles, 2u);
    EXPECT_EQ(r.stats.testErrors, 2u);
}

} // namespace
