// The MS Card page through the real window against the simulated reader: track reads with every
// status code, the counters and rates, the feed speed, "Clear ", and the magnetic card auto test.
#include "console/tests/formfixture.h"

#include "console/tests/testprint.h"
#include "console/vcl.h"
#include "sim/magnetic.h"

#include <QGroupBox>
#include <QLabel>
#include <QTimer>
#include <climits>

namespace {

class MsCardTest : public FormFixture {
  protected:
    void SetUp() override {
        FormFixture::SetUp();
        makeForm();
        simControl("reinsert off");
        simControl("card at inside");
        clearCommands();
        tracks_ = qsim::DefaultTracks();
    }

    // Counts and rate of one track as its labels show them.
    struct TrackView {
        QString memo, good, errors, rate;
        bool operator==(const TrackView &) const = default;
        friend void PrintTo(const TrackView &v, std::ostream *os) {
            *os << "{memo \"" << v.memo.toStdString() << "\", good " << v.good.toStdString()
                << ", errors " << v.errors.toStdString() << ", rate " << v.rate.toStdString()
                << "}";
        }
    };
    TrackView track(int n) {
        TForm1 &f = form();
        MemoEdit *memos[] = {f.MemoTK1, f.MemoTK2, f.MemoTK3};
        QLabel *good[] = {f.LabelOK1, f.LabelOK2, f.LabelOK3};
        QLabel *errors[] = {f.LabelERR1, f.LabelERR2, f.LabelERR3};
        QLabel *rates[] = {f.LabelRateE1, f.LabelRateE2, f.LabelRateE3};
        return {memos[n - 1]->toPlainText(), good[n - 1]->text(), errors[n - 1]->text(),
                rates[n - 1]->text()};
    }
    QString data(int n) const { return QString::fromStdString(tracks_[n - 1]); }

    std::array<std::string, 3> tracks_;
};

TEST_F(MsCardTest, ReadShowsAllThreeTracksAndSendsTheFollowUps) {
    EXPECT_EQ(form().LabelSpeed->text(), "0");
    const qsizetype before = memo().size();
    const int number = MessageNo;
    click("ButtonMscRead");

    EXPECT_EQ(commands(), (std::vector<std::string>{"C65", "CU0", "C66"}));
    const int length =
        static_cast<int>(5 + tracks_[0].size() + tracks_[1].size() + tracks_[2].size() + 3);
    // Only the exchange of the read is logged; the reply line ends at its first NUL.
    EXPECT_EQ(
        memoFrom(before),
        (QStringList{
            "", QStringLiteral("%1: MS Card Read (OK, ReturnLen =   %2)").arg(number).arg(length),
            kHostOut + "C65", kHostIn + "P6500" + data(1)}));
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(track(n).memo, data(n));
        EXPECT_EQ(track(n).good, "1");
        EXPECT_EQ(track(n).errors, "0");
        EXPECT_EQ(track(n).rate, "0");
    }
    EXPECT_EQ(form().LabelSpeed->text(), "500");
    EXPECT_TRUE(form().LabelSpeed->isHidden());
}

// Each status code on each track: the memo text and which count rises; the other tracks read
// good at the same time.
TEST_F(MsCardTest, EachStatusCodeOnEachTrack) {
    struct Case {
        const char *fault;
        const char *memo;
        bool error;
    };
    const Case cases[] = {
        {"empty", "Empty", true},
        {"start", "Start Sentinel Error!", true},
        {"end", "End Sentinel Error!", true},
        {"lrc", "LRC Error!", true},
        {"parity", "Parity Error!", true},
        {"blank", "Empty", false},
        {"field", "", false},
    };
    int reads = 0;
    int errors[4] = {};
    for (int n = 1; n <= 3; ++n) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(n) + " " + c.fault);
            simControl("mag track " + std::to_string(n) + " fault " + c.fault + " once");
            click("ButtonMscRead");
            ++reads;
            errors[n] += c.error;
            for (int t = 1; t <= 3; ++t) {
                const TrackView view = track(t);
                EXPECT_EQ(view.memo, t == n ? QString::fromLatin1(c.memo) : data(t)) << t;
                EXPECT_EQ(view.errors, QString::number(errors[t])) << t;
                EXPECT_EQ(view.good, QString::number(reads - errors[t])) << t;
            }
        }
    }
    // Five errors in 21 reads, as a single-precision fraction.
    EXPECT_EQ(track(2).rate, FloatToStr(5.0f / 21.0f));
    EXPECT_EQ(track(2).rate, "0.238095238804817");
}

// A status byte of track 1 shows in the reply line as the character with that code.
TEST_F(MsCardTest, ReplyLineEndsAtTheFirstNul) {
    simControl("mag track 1 fault lrc once");
    const qsizetype before = memo().size();
    click("ButtonMscRead");
    const QStringList lines = memoFrom(before);
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[3], kHostIn + "P6500" + QChar(0xE3));
}

// A refusal holds no track field: each track is shown empty and counted as a failed read.
TEST_F(MsCardTest, RefusalCountsAFailedReadOnEveryTrack) {
    simControl("card remove");
    click("ButtonMscRead");
    EXPECT_EQ(commands(), (std::vector<std::string>{"C65", "CU0", "C66"}));
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(track(n), (TrackView{"", "0", "1", "1"}));
    }
    EXPECT_EQ(memo().last(), kHostIn + "N6510");
}

TEST_F(MsCardTest, FailedReadChangesNothingAndSendsNoFollowUp) {
    click("ButtonMscRead");
    const TrackView t1 = track(1);
    form().LabelSpeed->setText("7");
    for (const char *fault : {"noack", "badbcc", "long 600"}) {
        SCOPED_TRACE(fault);
        simControl(std::string("fault ") + fault + " once");
        clearCommands();
        const qsizetype before = memo().size();
        click("ButtonMscRead");
        EXPECT_EQ(commands(), std::vector<std::string>{"C65"});
        const QStringList lines = memoFrom(before);
        ASSERT_EQ(lines.size(), 2);
        EXPECT_TRUE(lines[1].contains("MS Card Read (Error  -")) << lines[1].toStdString();
        EXPECT_EQ(track(1), t1);
        EXPECT_EQ(form().LabelSpeed->text(), "7");
    }
}

TEST_F(MsCardTest, CountsAndRatesAcrossReadsAndClear) {
    struct Step {
        const char *fault; // for track 1 on this read, or nullptr
        TrackView t1;
    };
    const QString d = data(1);
    const Step steps[] = {
        {"lrc", {"LRC Error!", "0", "1", "1"}},
        {nullptr, {d, "1", "1", "0.5"}},
        {nullptr, {d, "2", "1", "0.333333343267441"}},
        {"parity", {"Parity Error!", "2", "2", "0.5"}},
        {"blank", {"Empty", "3", "2", "0.400000005960464"}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.t1.rate.toStdString());
        if (s.fault)
            simControl(std::string("mag track 1 fault ") + s.fault + " once");
        click("ButtonMscRead");
        EXPECT_EQ(track(1), s.t1);
    }

    const int number = MessageNo;
    const qsizetype before = memo().size();
    clearCommands();
    click("ButtonMscClear");
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(memo().size(), before);
    EXPECT_EQ(MessageNo, number);
    // The counts and memos are reset; the rates keep their text until the next decode.
    EXPECT_EQ(track(1), (TrackView{"", "0", "0", "0.400000005960464"}));
    EXPECT_EQ(track(2), (TrackView{"", "0", "0", "0"}));
    EXPECT_EQ(form().LabelSpeed->text(), "500");

    simControl("mag track 1 fault end once");
    click("ButtonMscRead");
    EXPECT_EQ(track(1), (TrackView{"End Sentinel Error!", "0", "1", "1"}));
    EXPECT_EQ(track(3), (TrackView{data(3), "1", "0", "0"}));
}

// Text the program puts into a memo is not cut at the operator's 76 characters.
TEST_F(MsCardTest, LongTrackIsNotCutByTheMemoLimit) {
    ASSERT_GT(tracks_[2].size(), 76u);
    click("ButtonMscRead");
    EXPECT_EQ(track(3).memo.size(), static_cast<qsizetype>(tracks_[2].size()));
    const std::string t1(79, 'A');
    simControl("mag track 1 data " + t1);
    click("ButtonMscRead");
    EXPECT_EQ(track(1).memo, QString::fromStdString(t1));
}

TEST_F(MsCardTest, SpeedShownWhenTheReplyCarriesFourBytes) {
    simControl("mag speed 12.5");
    click("ButtonMscRead");
    EXPECT_EQ(form().LabelSpeed->text(), "12.5");

    simControl("mag speed raw 3EAAAAAB"); // 1/3 in single precision
    click("ButtonMscRead");
    EXPECT_EQ(form().LabelSpeed->text(), "0.333333343267441");

    // A refusal of five characters carries no digits; a failed query writes nothing.
    for (const char *fault : {"refuse once cmd CU0", "noack once cmd CU0", "badbcc once cmd CU0"}) {
        SCOPED_TRACE(fault);
        simControl("mag speed 700");
        simControl(std::string("fault ") + fault);
        const qsizetype before = memo().size();
        click("ButtonMscRead");
        EXPECT_EQ(form().LabelSpeed->text(), "0.333333343267441");
        EXPECT_EQ(memoFrom(before).size(), 4);
        EXPECT_EQ(track(1).memo, data(1)) << "the tracks are shown all the same";
    }
    simControl("faults reset");
    click("ButtonMscRead");
    EXPECT_EQ(form().LabelSpeed->text(), "700");
}

// ---- The magnetic card auto test ----

class MscAutoTest : public MsCardTest {
  protected:
    void SetUp() override {
        MsCardTest::SetUp();
        simControl("reinsert on");
        simControl("card at front-gate");
        simControl("card insert");
        clearCommands();
    }
    void tick() { form().TimerTestMSCTimer(); }
    bool running() { return form().TimerTestMSC->isActive(); }
    // The three controls the test disables, and two it leaves alone.
    void expectControlsEnabled(bool enabled) {
        EXPECT_EQ(form().GroupBoxMsc1->isEnabled(), enabled);
        EXPECT_EQ(form().GroupBoxComm->isEnabled(), enabled);
        EXPECT_EQ(form().ButtonTestMSC->isEnabled(), enabled);
        EXPECT_TRUE(form().ButtonMscClear->isEnabled());
        EXPECT_TRUE(form().GroupBox12->isEnabled());
    }
};

// Two whole cycles tick by tick: entry, polls until the card is in place, read, two empty
// steps, eject, 101 idle ticks, and the next entry.
TEST_F(MscAutoTest, RunsTwoFullCyclesWithTheLogInOrder) {
    const qsizetype before = memo().size();
    const int number = MessageNo;
    click("ButtonTestMSC");
    expectControlsEnabled(false);
    EXPECT_TRUE(running());
    EXPECT_EQ(TestStep, 1);

    QStringList expected;
    std::vector<std::string> expectedCommands;
    const QString readReply = kHostIn + "P6500" + data(1);
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        if (cycle > 0) {
            EXPECT_EQ(TestStep, 0);
            tick();
            EXPECT_EQ(TestStep, 1);
        }
        expected << ""
                 << QStringLiteral("%1: Continue Test MS Card Read (OK, ReturnLen =   5)")
                        .arg(number + cycle)
                 << kHostOut + "C22" << kHostIn + "P2200";
        expectedCommands.push_back("C22");
        // The simulator reports the card in place at the third poll.
        for (int poll = 0; poll < 3; ++poll) {
            EXPECT_EQ(TestStep, 1);
            tick();
            expected << kHostOut + "C10" << kHostIn + (poll < 2 ? "P1011" : "P1002");
            expectedCommands.push_back("C10");
        }
        EXPECT_EQ(TestStep, 2);
        tick();
        expected << kHostOut + "C65" << readReply;
        expectedCommands.insert(expectedCommands.end(), {"C65", "CU0"});
        EXPECT_EQ(TestStep, 3);
        const size_t commandsBeforeIdle = commands().size();
        tick();
        tick();
        EXPECT_EQ(commands().size(), commandsBeforeIdle);
        EXPECT_EQ(TestStep, 5);
        tick();
        expected << kHostOut + "C30" << kHostIn + "P3000";
        expectedCommands.push_back("C30");
        EXPECT_EQ(TestStep, 6);
        for (int idle = 0; idle < 101; ++idle) {
            tick();
            ASSERT_TRUE(running());
        }
        EXPECT_EQ(commands().size(), commandsBeforeIdle + 1);
        EXPECT_EQ(track(1), (TrackView{data(1), QString::number(cycle + 1), "0", "0"}));
    }
    EXPECT_EQ(TestStep, 0);
    EXPECT_EQ(memoFrom(before), expected);
    EXPECT_EQ(commands(), expectedCommands);
    EXPECT_EQ(MessageNo, number + 2);
    expectControlsEnabled(false);

    click("ButtonStopMSC");
    expectControlsEnabled(true);
    EXPECT_FALSE(running());
    EXPECT_EQ(TestStep, 0);
}

// The entry fails: the test halts with its controls disabled until Stop; then it starts again
// from the entry.
TEST_F(MscAutoTest, HaltsWhenTheEntryFails) {
    simControl("fault noack once cmd C22");
    const qsizetype before = memo().size();
    const int number = MessageNo;
    click("ButtonTestMSC");
    EXPECT_EQ(memoFrom(before),
              (QStringList{
                  "", QStringLiteral("%1: Continue Test MS Card Read (Error  -2)").arg(number)}));
    EXPECT_FALSE(running());
    EXPECT_EQ(TestStep, 0);
    expectControlsEnabled(false);

    click("ButtonStopMSC");
    expectControlsEnabled(true);
    clearCommands();
    click("ButtonTestMSC");
    EXPECT_EQ(commands(), std::vector<std::string>{"C22"});
    EXPECT_TRUE(running());
    EXPECT_EQ(TestStep, 1);
}

TEST_F(MscAutoTest, StopMidCycleLeavesTheCardAndStartsOverWithTheEntry) {
    click("ButtonTestMSC");
    tick(); // first poll
    EXPECT_EQ(TestStep, 1);
    clearCommands();
    click("ButtonStopMSC");
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(TestStep, 0);
    EXPECT_FALSE(running());
    expectControlsEnabled(true);

    click("ButtonTestMSC");
    EXPECT_EQ(commands(), std::vector<std::string>{"C22"});
    EXPECT_EQ(TestStep, 1);
    click("ButtonStopMSC");
}

// After the entry, a failed exchange shows an empty reply and the test goes on: a failed poll
// polls again, a failed read decodes nothing but moves on, a failed eject moves on.
TEST_F(MscAutoTest, FailedStepsAfterTheEntryGoOn) {
    click("ButtonTestMSC");
    simControl("fault noack once cmd C10");
    qsizetype before = memo().size();
    tick();
    EXPECT_EQ(memoFrom(before), (QStringList{kHostOut + "C10", kHostIn}));
    EXPECT_EQ(TestStep, 1);
    while (TestStep == 1)
        tick();

    const TrackView t1 = track(1);
    simControl("fault badbcc once cmd C65");
    clearCommands();
    before = memo().size();
    tick();
    EXPECT_EQ(memoFrom(before), (QStringList{kHostOut + "C65", kHostIn}));
    EXPECT_EQ(commands(), std::vector<std::string>{"C65"}) << "no speed query without a decode";
    EXPECT_EQ(track(1), t1);
    EXPECT_EQ(TestStep, 3);

    tick();
    tick();
    simControl("fault noack once cmd C30");
    before = memo().size();
    tick();
    EXPECT_EQ(memoFrom(before), (QStringList{kHostOut + "C30", kHostIn}));
    EXPECT_EQ(TestStep, 6);
    EXPECT_TRUE(running());
    click("ButtonStopMSC");
}

// The read tick's feed speed query shows its answer on the page as the read button does, and
// writes nothing; a reply without the speed leaves the label as it was.
TEST_F(MscAutoTest, ReadTickShowsTheFeedSpeed) {
    simControl("mag speed 12.5");
    click("ButtonTestMSC");
    while (TestStep == 1)
        tick();
    qsizetype before = memo().size();
    tick();
    EXPECT_EQ(form().LabelSpeed->text(), "12.5");
    EXPECT_EQ(memoFrom(before).size(), 2);

    simControl("mag speed 700");
    simControl("fault refuse 99 once cmd CU0");
    clearCommands();
    TestStep = 2;
    before = memo().size();
    tick();
    EXPECT_EQ(commands(), (std::vector<std::string>{"C65", "CU0"}));
    EXPECT_EQ(form().LabelSpeed->text(), "12.5");
    EXPECT_EQ(memoFrom(before), (QStringList{kHostOut + "C65", kHostIn + "P6500" + data(1)}));
    click("ButtonStopMSC");
}

// A step left out of this test's range by another test: negative values count up to 0, values
// above 5 count up past 106 and wrap to 0, all without a command.
TEST_F(MscAutoTest, OutOfRangeStepsAreIdleTicks) {
    struct Case {
        int start;
        int ticksToZero;
    };
    const Case cases[] = {{-3, 3},  {-1, 1},  {6, 101},     {105, 2},
                          {106, 1}, {200, 1}, {INT_MAX, 1}, {INT_MIN + 1, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start);
        if (c.ticksToZero < 0) {
            // The most negative values: one tick adds one.
            TestStep = c.start;
            tick();
            EXPECT_EQ(TestStep, c.start + 1);
            continue;
        }
        TestStep = c.start;
        for (int i = 0; i < c.ticksToZero; ++i) {
            EXPECT_NE(TestStep, 0);
            tick();
        }
        EXPECT_EQ(TestStep, 0);
        EXPECT_TRUE(running());
    }
    EXPECT_TRUE(commands().empty());
    form().TimerTestMSC->stop();
}

} // namespace
