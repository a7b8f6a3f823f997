// The reader goes away in the middle of an exchange (its pseudo-terminal closes, as when a USB
// serial adapter is pulled) during a manual action and during each auto test: the exchange must
// end with the link's failure code at once, the console must go on without hanging or crashing,
// and once the reader is back under the same name, DisConnect and Connect must work again.
#include "console/tests/formfixture.h"
#include "console/tests/testprint.h"
#include "console/vcl.h"
#include "link/link.h"
#include "link/link_testing.h"
#include "link/port_advice.h"
#include "sim/simulator.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

// The link's waits in these tests. A hang-up must end an exchange long before them, so an
// exchange that takes this long has waited for a timeout instead of seeing the hang-up.
constexpr uint32_t kWaitMs = 3000;
constexpr qint64 kAtOnceMs = 1500;
// How often Auto-reconnect looks at the port in these tests.
constexpr int kPollMs = 20;

class UnplugTest : public FormFixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(linkDir_.isValid());
        linkPath_ = linkDir_.filePath(QStringLiteral("reader")).toStdString();
        simOptions.linkPath = linkPath_;
        linkWaitMs = kWaitMs;
        FormFixture::SetUp();
        if (HasFatalFailure())
            return;
        makeForm(startValues());
        ASSERT_TRUE(form().ButtonDisConnect->isEnabled()) << "not connected at start";
    }

    // The reader's link path at 9600 baud, Auto-reconnect looking every kPollMs.
    FormStartValues startValues() const {
        FormStartValues start{QString::fromStdString(linkPath_), QStringLiteral("9600")};
        start.session.pollMs = kPollMs;
        return start;
    }

    void TearDown() override {
        if (stopper_.joinable())
            stopper_.join();
        EXPECT_TRUE(errorBoxes.isEmpty()) << errorBoxes.join('\n').toStdString();
        FormFixture::TearDown();
    }

    // A reader under the same name as before (a new pseudo-terminal behind the same link).
    void startReader() { startSim(); }

    // The reader takes the next command beginning with prefix and does not answer; once it has
    // it, the reader is stopped from another thread while the console waits for the ACK.
    void unplugOn(const std::string &prefix) {
        clearCommands();
        simControl("fault noack once cmd " + prefix);
        qsim::Simulator *sim = &this->sim();
        stopper_ = std::thread([sim, prefix] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline) {
                for (const std::string &command : sim->receivedCommands())
                    if (command.rfind(prefix, 0) == 0) {
                        sim->stop();
                        return;
                    }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            sim->stop(); // never sent: the test fails on its own checks
        });
    }

    void waitUnplugged() {
        if (stopper_.joinable())
            stopper_.join();
    }

    int lineCount() const { return static_cast<int>(memo().size()); }

    // DisConnect, then Connect with the same port and rate: true when the init went through.
    bool reconnect() {
        form().ButtonDisConnectClick();
        form().ButtonConnectClick();
        return form().ButtonDisConnect->isEnabled() &&
               memo().filter(QStringLiteral("Init Device... ")).size() > 0 &&
               lastLine().startsWith(kHostIn + "P");
    }

    // Ticks through the status polls until the step leaves 1 (the simulator reports the card in
    // place after two polls).
    template <class Tick> void pollUntilInPlace(Tick tick) {
        for (int i = 0; i < 20 && TestStep == 1; ++i)
            tick();
        ASSERT_NE(TestStep, 1);
    }

    QTemporaryDir linkDir_;
    std::string linkPath_;
    std::thread stopper_;
};

TEST_F(UnplugTest, ManualActionFailsAtOnceAndReconnectWorksOnceTheReaderIsBack) {
    TForm1 &form = this->form();
    unplugOn("C30");
    QElapsedTimer elapsed;
    elapsed.start();
    form.ButtonEjectFClick();
    EXPECT_LT(elapsed.elapsed(), kAtOnceMs);
    waitUnplugged();
    EXPECT_TRUE(lastLine().endsWith(QStringLiteral(": Eject to Front (Error  -2)")))
        << lastLine().toStdString();

    // The port is still open on a line that is gone: every later action fails at once.
    elapsed.restart();
    form.ButtonEjectRClick();
    form.StatusClick();
    form.ButtonMscReadClick();
    EXPECT_LT(elapsed.elapsed(), kAtOnceMs);
    const QStringList lines = memo();
    EXPECT_TRUE(lines.at(lines.size() - 5).endsWith(QStringLiteral("Eject to Rear (Error  -3)")));
    EXPECT_TRUE(lines.at(lines.size() - 3).endsWith(QStringLiteral("StatusClick  (Error  -3)")));
    EXPECT_TRUE(lines.back().endsWith(QStringLiteral("MS Card Read (Error  -3)")));

    // Nothing answers under the name: Connect fails and leaves the controls for another try.
    form.ButtonDisConnectClick();
    form.ButtonConnectClick();
    EXPECT_TRUE(lastLine().endsWith(QStringLiteral("bps -( ERROR )"))) << lastLine().toStdString();
    EXPECT_TRUE(form.ButtonConnect->isEnabled());

    startReader();
    ASSERT_TRUE(reconnect());
    form.ButtonEjectFClick();
    EXPECT_EQ(memo().at(memo().size() - 3).mid(memo().at(memo().size() - 3).indexOf(':')),
              QStringLiteral(": Eject to Front (OK, ReturnLen =   5)"));
}

// With the waits the program really uses (3 s for the ACK, 5 s for the reply), a hang-up still
// ends the exchange at once rather than at the deadline.
TEST_F(UnplugTest, ProductionWaitsAHangUpEndsTheExchangeAtOnce) {
    LinkSetExchangeTimeouts({});
    unplugOn("C31");
    QElapsedTimer elapsed;
    elapsed.start();
    form().ButtonEjectRClick();
    EXPECT_LT(elapsed.elapsed(), kAtOnceMs);
    waitUnplugged();
    EXPECT_TRUE(lastLine().endsWith(QStringLiteral("Eject to Rear (Error  -2)")));
}

TEST_F(UnplugTest, MagneticAutoTestGoesOnThenHaltsOnTheEntryAndRunsAgainAfterReconnect) {
    TForm1 &form = this->form();
    form.ButtonTestMSCClick(); // the entry, at once
    ASSERT_EQ(TestStep, 1);
    pollUntilInPlace([&] { form.TimerTestMSCTimer(); });
    ASSERT_EQ(TestStep, 2);

    unplugOn("C65");
    QElapsedTimer elapsed;
    elapsed.start();
    form.TimerTestMSCTimer(); // the read: no reply, nothing decoded
    EXPECT_LT(elapsed.elapsed(), kAtOnceMs);
    waitUnplugged();
    EXPECT_EQ(TestStep, 3);
    for (QLabel *count : {form.LabelOK1, form.LabelOK2, form.LabelOK3, form.LabelERR1,
                          form.LabelERR2, form.LabelERR3})
        EXPECT_EQ(count->text(), QStringLiteral("0"));
    EXPECT_EQ(lastLine(), QStringLiteral("    Host <==  : "));

    // Eject, idle ticks and the next entry, which fails and halts the test.
    elapsed.restart();
    int ticks = 0;
    while (form.TimerTestMSC->isActive() && ticks < 200) {
        form.TimerTestMSCTimer();
        ++ticks;
    }
    EXPECT_LT(elapsed.elapsed(), kAtOnceMs);
    EXPECT_FALSE(form.TimerTestMSC->isActive());
    EXPECT_EQ(TestStep, 0);
    EXPECT_TRUE(lastLine().endsWith(QStringLiteral("Continue Test MS Card Read (Error  -3)")));
    EXPECT_FALSE(form.ButtonTestMSC->isEnabled());

    form.ButtonStopMSCClick();
    startReader();
    ASSERT_TRUE(reconnect());
    form.ButtonTestMSCClick();
    ASSERT_EQ(TestStep, 1);
    pollUntilInPlace([&] { form.TimerTestMSCTimer(); });
    form.TimerTestMSCTimer();
    EXPECT_EQ(form.LabelOK1->text(), QStringLiteral("1"));
    EXPECT_EQ(form.LabelOK2->text(), QStringLiteral("1"));
    EXPECT_EQ(form.LabelOK3->text(), QStringLiteral("1"));
    form.ButtonStopMSCClick();
}

TEST_F(UnplugTest, IccAutoTestCountsEachFailedStepAndRunsAgainAfterReconnect) {
    TForm1 &form = this->form();
    form.ButtonTestICCClick();
    ASSERT_EQ(TestStep, 1);
    pollUntilInPlace([&] { form.TimerTestICCTimer(); });
    ASSERT_EQ(TestStep, 2);

    unplugOn("C81");
    const int before = lineCount();
    QElapsedTimer elapsed;
    elapsed.start();
    form.TimerTestICCTimer(); // power on: no answer, the line goes
    EXPECT_LT(elapsed.elapsed(), kAtOnceMs);
    waitUnplugged();
    form.TimerTestICCTimer(); // power down
    // Idle ticks up to the next entry, which fails.
    while (TestStep != -300 && TestStep >= 0)
        form.TimerTestICCTimer();
    EXPECT_LT(elapsed.elapsed(), kAtOnceMs);
    EXPECT_EQ(memo().mid(before), QStringList({
                                      "+++Test ICC 1 : Error3(send power on command)!",
                                      "+++Test ICC 1 : Error5(send eject card command)!",
                                      "+++Test ICC 2 : Error1(Send entry card command)!",
                                  }));
    EXPECT_EQ(IccErrorCount, 3);
    EXPECT_EQ(IccTestCount, 2);
    EXPECT_EQ(form.LabelIccCnt->text(), QStringLiteral("Count: 3/2"));
    EXPECT_TRUE(form.TimerTestICC->isActive());

    form.ButtonStopICCClick();
    startReader();
    ASSERT_TRUE(reconnect());
    form.ButtonTestICCClick();
    pollUntilInPlace([&] { form.TimerTestICCTimer(); });
    form.TimerTestICCTimer();
    EXPECT_EQ(lastLine(), QStringLiteral("...Test ICC 3 : OK!"));
    EXPECT_EQ(IccErrorCount, 3);
    form.ButtonStopICCClick();
}

TEST_F(UnplugTest, RfAutoTestCountsEveryLaterStepAndRunsAgainAfterReconnect) {
    TForm1 &form = this->form();
    form.ButtonTestRFClick();
    ASSERT_EQ(TestStep, 1);
    pollUntilInPlace([&] { form.TimerTestRFTimer(); });
    for (int i = 0; i < 2; ++i)
        form.TimerTestRFTimer(); // field on, request
    ASSERT_EQ(TestStep, 4);
    ASSERT_EQ(RfErrorCount, 0);

    unplugOn("CQ293");
    const int before = lineCount();
    QElapsedTimer elapsed;
    elapsed.start();
    form.TimerTestRFTimer(); // anticollision: no answer
    EXPECT_LT(elapsed.elapsed(), kAtOnceMs);
    waitUnplugged();
    // Select, load key, authentication, read, field off, the pause, then the eject twice.
    for (int i = 0; i < 9; ++i)
        form.TimerTestRFTimer();
    EXPECT_LT(elapsed.elapsed(), kAtOnceMs);
    EXPECT_EQ(memo().mid(before), QStringList({
                                      "+++Test RF 1 : Error3(send 【Anticall】 on command)!",
                                      "+++Test RF 1 : Error3(send 【Select】 on command)!",
                                      "+++Test RF 1 : Error3(send 【Load Key】 on command)!",
                                      "+++Test RF 1 : Error3(send 【Authentication】 on command)!",
                                      "+++Test RF 1 : Error3(send 【Read】 on command)!",
                                      "+++Test RF 1 : Error5(send 【POWER OFF】 command)!",
                                      "+++Test RF 1 : Error6(send eject card command)!",
                                      "+++Test RF 1 : Error6(send eject card command)!",
                                  }));
    EXPECT_EQ(RfErrorCount, 8);
    EXPECT_EQ(TestStep, 10);
    EXPECT_EQ(form.LabelRFCnt->text(), QStringLiteral("Count: 8/1"));

    form.ButtonStopRFClick();
    startReader();
    ASSERT_TRUE(reconnect());
    form.ButtonTestRFClick();
    pollUntilInPlace([&] { form.TimerTestRFTimer(); });
    const int cycleStart = lineCount();
    for (int i = 0; i < 8; ++i)
        form.TimerTestRFTimer(); // steps 2 to 9
    EXPECT_EQ(RfErrorCount, 0);
    EXPECT_EQ(lineCount() - cycleStart, 10); // start line, eight OK lines, end line
    EXPECT_EQ(lastLine(), QStringLiteral("-----------【RF Command End】 No.1 -----------"));
    form.ButtonStopRFClick();
}

// Auto-reconnect: the reader goes away during the ICC auto test and a new one comes up under the
// same link path. Checked, the console connects again as Connect does and the test's next cycle
// passes; unchecked, nothing reconnects.
TEST_F(UnplugTest, AutoReconnectResumesTheIccAutoTestOnlyWhenChecked) {
    for (const bool checked : {true, false}) {
        SCOPED_TRACE(checked ? "checked" : "unchecked");
        TForm1 &form = this->form();
        form.CheckBoxAutoReconnect->setChecked(checked);
        form.ButtonTestICCClick();
        pollUntilInPlace([&] { form.TimerTestICCTimer(); });
        unplugOn("C81");
        form.TimerTestICCTimer(); // power on: no answer, the line goes
        waitUnplugged();
        form.TimerTestICCTimer(); // power down: the port is found gone
        EXPECT_TRUE(form.PortGone());
        EXPECT_EQ(form.WatchingForPort(), checked);

        const int before = lineCount();
        startReader();
        QElapsedTimer elapsed;
        elapsed.start();
        while (elapsed.elapsed() < 1000 && form.WatchingForPort())
            QTest::qWait(5);
        if (!checked)
            QTest::qWait(3 * kPollMs);
        if (!checked) {
            EXPECT_EQ(lineCount(), before) << "reconnected with the box off";
            form.ButtonStopICCClick();
            break;
        }
        EXPECT_LT(elapsed.elapsed(), 1000);
        const QStringList added = memo().mid(before);
        ASSERT_GE(added.size(), 4);
        EXPECT_TRUE(
            added.at(0).endsWith(QString::fromStdString(" Set " + linkPath_ + " 9600bps -( OK )")))
            << added.at(0).toStdString();
        EXPECT_TRUE(added.filter(QStringLiteral("Init Device... ")).size() == 1);
        EXPECT_TRUE(added.back().startsWith(
            QString::fromStdString("Reconnected to " + linkPath_ + " after ")))
            << added.back().toStdString();
        EXPECT_FALSE(form.WatchingForPort());
        EXPECT_TRUE(form.TimerTestICC->isActive());

        // The auto test goes on from where its table left it: the next cycle passes.
        const int errors = IccErrorCount;
        for (int i = 0; i < 1000 && lastLine().indexOf(QStringLiteral(": OK!")) < 0; ++i)
            form.TimerTestICCTimer();
        EXPECT_TRUE(lastLine().startsWith(QStringLiteral("...Test ICC ")))
            << memo().mid(before).join('\n').toStdString();
        EXPECT_EQ(IccErrorCount, errors);
        form.ButtonStopICCClick();
    }
}

// With Auto-reconnect checked, a reader that goes away while nothing is sent is noticed by the
// looks at the port, not at the next click: one Port gone line that says the console waits for
// it, nothing sent, and the outage reported from the loss, not from a later click.
TEST_F(UnplugTest, AutoReconnectNoticesAnIdleLossAndCountsTheOutageFromIt) {
    FormStartValues start = startValues();
    start.explainPortFailures = true;
    start.autoReconnect = true;
    TForm1 &form = makeForm(start);
    ASSERT_TRUE(form.ButtonDisConnect->isEnabled());
    ASSERT_TRUE(form.WatchingForLoss());

    const int before = lineCount();
    QElapsedTimer away;
    away.start();
    sim().stop();
    while (away.elapsed() < 1000 && !form.PortGone())
        QTest::qWait(5);
    ASSERT_TRUE(form.PortGone()) << "not noticed while idle";
    EXPECT_TRUE(form.WatchingForPort());
    EXPECT_FALSE(form.WatchingForLoss());
    EXPECT_EQ(memo().mid(before),
              QStringList{QString::fromStdString(
                  "    Port gone : " + linkPath_ +
                  " went away (unplugged, or its other end closed): waiting for it to come back "
                  "(Auto-reconnect) (a name under /dev/serial/by-id stays the same across a "
                  "re-plug)")});

    // The reader stays away for ten looks; a click then fails, and the outage still counts
    // from the loss.
    QTest::qWait(10 * kPollMs);
    EXPECT_EQ(lineCount(), before + 1) << memo().mid(before).join('\n').toStdString();
    form.ButtonEjectFClick();
    startReader();
    const qint64 awayMs = away.elapsed();
    while (away.elapsed() < awayMs + 1000 && form.WatchingForPort())
        QTest::qWait(5);
    ASSERT_FALSE(form.WatchingForPort());
    const QString prefix = QString::fromStdString("Reconnected to " + linkPath_ + " after ");
    ASSERT_TRUE(lastLine().startsWith(prefix)) << lastLine().toStdString();
    const double seconds = lastLine().mid(prefix.size()).chopped(2).toDouble();
    EXPECT_GE(seconds * 1000, awayMs - 50) << lastLine().toStdString();
    EXPECT_TRUE(form.WatchingForLoss());
}

// With Auto-reconnect checked, an auto test whose port went away waits for the reconnect watch
// instead of failing step after step (the RF test's eject step would write its error line at
// every tick); once the reader is back it goes on, and a whole cycle passes.
TEST_F(UnplugTest, AutoReconnectHoldsEachAutoTestWhileThePortIsGone) {
    const struct {
        const char *name;
        const char *start, *stop;
        void (TForm1::*tick)();
        QTimer *TForm1::*timer;
        QString passed; // the last line of a good cycle starts so
        int cycles;     // the first good cycles' ends to wait for: the one that was cut off by
                        // the loss ends too when it finishes with the new reader
    } tests[] = {
        {"magnetic", "ButtonTestMSC", "ButtonStopMSC", &TForm1::TimerTestMSCTimer,
         &TForm1::TimerTestMSC, "    Host <==  : P65", 1},
        {"ICC", "ButtonTestICC", "ButtonStopICC", &TForm1::TimerTestICCTimer, &TForm1::TimerTestICC,
         "...Test ICC ", 1},
        {"RF", "ButtonTestRF", "ButtonStopRF", &TForm1::TimerTestRFTimer, &TForm1::TimerTestRF,
         "-----------【RF Command End】", 2},
    };
    for (const auto &t : tests) {
        SCOPED_TRACE(t.name);
        TForm1 &form = this->form();
        form.CheckBoxAutoReconnect->setChecked(true);
        auto tick = [&] { (form.*t.tick)(); };
        click(t.start);
        pollUntilInPlace(tick);
        ASSERT_EQ(TestStep, 2);

        sim().stop();
        tick(); // the step after the polls fails and finds the port gone
        ASSERT_TRUE(form.WatchingForPort());
        const int atLoss = lineCount();
        const int errors[] = {IccErrorCount, RfErrorCount};
        const int step = TestStep;
        for (int i = 0; i < 200; ++i)
            tick();
        EXPECT_EQ(memo().mid(atLoss), QStringList());
        EXPECT_EQ(TestStep, step);
        EXPECT_EQ(IccErrorCount, errors[0]);
        EXPECT_EQ(RfErrorCount, errors[1]);
        EXPECT_TRUE((form.*t.timer)->isActive());

        startReader();
        QElapsedTimer elapsed;
        elapsed.start();
        while (elapsed.elapsed() < 1000 && form.WatchingForPort())
            QTest::qWait(5);
        ASSERT_FALSE(form.WatchingForPort());
        // Ticks until the cycles have ended; the last of them ran whole with the new reader.
        int lastCycle = lineCount();
        for (int ended = 0, ticks = 0; ended < t.cycles && ticks < 2000; ++ticks) {
            const int before = lineCount();
            tick();
            if (lineCount() > before && lastLine().startsWith(t.passed) && ++ended < t.cycles)
                lastCycle = lineCount();
        }
        const QStringList cycle = memo().mid(lastCycle);
        ASSERT_FALSE(cycle.isEmpty());
        EXPECT_TRUE(cycle.back().startsWith(t.passed)) << cycle.join('\n').toStdString();
        EXPECT_TRUE(
            cycle.filter(QRegularExpression(QStringLiteral("^\\+\\+\\+|\\(Error "))).isEmpty())
            << cycle.join('\n').toStdString();
        click(t.stop);
    }
}

// A different adapter that took the name while the reader was away is not connected to: the
// log says so once, and the console keeps watching until the reader's own adapter is back.
TEST_F(UnplugTest, AutoReconnectLeavesAnotherDeviceUnderTheNameAlone) {
    static std::string serialThere;
    FormStartValues start = startValues();
    start.session.serialAt = [](const std::string &) { return serialThere; };
    serialThere = "QM123456";
    makeForm(start);
    ASSERT_TRUE(reconnect()); // the Connect that learns the adapter's serial number
    TForm1 &form = this->form();
    form.CheckBoxAutoReconnect->setChecked(true);
    sim().stop();
    form.ButtonEjectFClick();
    ASSERT_TRUE(form.WatchingForPort());

    serialThere = "QM999999";
    const int before = lineCount();
    startReader();
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < 1000 && lineCount() == before)
        QTest::qWait(5);
    QTest::qWait(5 * kPollMs);
    EXPECT_EQ(memo().mid(before),
              QStringList{QString::fromStdString(
                  "Not reconnected: " + linkPath_ +
                  " is now another device (USB serial number QM999999, not QM123456)")});
    EXPECT_TRUE(form.WatchingForPort());
    EXPECT_TRUE(form.PortGone());

    serialThere = "QM123456";
    elapsed.restart();
    while (elapsed.elapsed() < 1000 && form.WatchingForPort())
        QTest::qWait(5);
    EXPECT_FALSE(form.WatchingForPort());
    EXPECT_TRUE(lastLine().startsWith(QString::fromStdString("Reconnected to " + linkPath_)))
        << lastLine().toStdString();
}

// The reconnect line is written from the link's text: its seconds show as QString shows a
// number with one decimal, for every downtime in milliseconds the window measures.
TEST(ReconnectLine, SecondsShowAsTheWindowShowsThem) {
    for (qint64 ms = 0; ms <= 20000; ++ms) {
        const double seconds = static_cast<double>(ms) / 1000.0;
        ASSERT_EQ(QString::fromStdString(qlink::ReconnectedLine("COM3", seconds)),
                  QStringLiteral("Reconnected to COM3 after %1 s").arg(seconds, 0, 'f', 1))
            << ms;
    }
}

} // namespace
