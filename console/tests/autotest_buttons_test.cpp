// One auto test at a time: the three tests step the one TestStep, so while one runs the start
// buttons of all three are off, and its Stop turns them on again.
#include "console/tests/formfixture.h"

#include <QPushButton>
#include <QTimer>
#include <array>

namespace {

class OneAutoTestAtATime : public FormFixture {
  protected:
    void SetUp() override {
        FormFixture::SetUp();
        if (!HasFatalFailure())
            makeForm();
    }

    struct AutoTest {
        const char *start, *stop;
        QTimer *TForm1::*timer;
    };
    static constexpr std::array<AutoTest, 3> kTests{{
        {"ButtonTestMSC", "ButtonStopMSC", &TForm1::TimerTestMSC},
        {"ButtonTestICC", "ButtonStopICC", &TForm1::TimerTestICC},
        {"ButtonTestRF", "ButtonStopRF", &TForm1::TimerTestRF},
    }};

    std::array<bool, 3> startsEnabled() {
        std::array<bool, 3> enabled{};
        for (size_t i = 0; i < kTests.size(); ++i)
            enabled[i] = control<QPushButton>(kTests[i].start)->isEnabled();
        return enabled;
    }
    std::array<bool, 3> timersActive() {
        std::array<bool, 3> active{};
        for (size_t i = 0; i < kTests.size(); ++i)
            active[i] = (form().*kTests[i].timer)->isActive();
        return active;
    }
};

TEST_F(OneAutoTestAtATime, WhileOneRunsNoStartButtonIsOnUntilItsStop) {
    constexpr std::array<bool, 3> allOn{true, true, true}, allOff{false, false, false};
    ASSERT_EQ(startsEnabled(), allOn);
    for (size_t running = 0; running < kTests.size(); ++running) {
        SCOPED_TRACE(kTests[running].start);
        std::array<bool, 3> onlyIt{};
        onlyIt[running] = true;
        click(kTests[running].start);
        EXPECT_EQ(startsEnabled(), allOff);
        ASSERT_EQ(timersActive(), onlyIt);
        for (size_t other = 0; other < kTests.size(); ++other) {
            if (other == running)
                continue;
            click(kTests[other].start); // off: nothing starts
            EXPECT_EQ(timersActive(), onlyIt);
            click(kTests[other].stop); // the Stop of a test that does not run
            EXPECT_EQ(startsEnabled(), allOff) << kTests[other].stop;
        }
        click(kTests[running].stop);
        EXPECT_EQ(startsEnabled(), allOn);
        EXPECT_EQ(timersActive(), allOff);
    }
}

} // namespace
