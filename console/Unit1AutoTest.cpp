// The three auto tests in the window: the engine of each, what it shows on the pages, and the
// start, tick and stop actions that the three pages' buttons and timers share.
#include "console/Unit1.h"

#include "autotest/engine.h"
#include "console/autotestlabels.h"
#include "console/vcl.h"
#include "link/connection.h"

#include <QLabel>
#include <QTimer>

namespace {

QString fromLatin1(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

// What one test shows on the window and reads from its controls.
class FormAutoTest final : public autotest::Sink, public autotest::Inputs {
  public:
    FormAutoTest(TForm1 &form, autotest::Test test, QTimer *timer,
                 std::initializer_list<QWidget *> controls)
        : timer(timer), controls(controls), form_(form),
          engine(test, autotest::State{TestStep, cycles(test), errors(test), RfCardSerial}, *this,
                 *this, qlink::ProcessConnection()) {}

    QTimer *const timer;
    // What the start disables and the stop enables again, the start button last.
    const std::vector<QWidget *> controls;
    QWidget *startButton() const { return controls.back(); }
    bool running = false; // from its start to its stop

    void testLine(std::string_view line) override { form_.Memo1->appendUtf8(line); }
    void resultLine(const char *label, int result) override { form_.LogResult(label, result); }
    void hostLines(const char *command, size_t commandMax, const char *reply,
                   size_t replyMax) override {
        form_.LogHostLines(command, commandMax, reply, replyMax);
    }
    void exchanged(const autotest::ExchangeRecord &record) override {
        if (record.result < 0)
            form_.notePortFailure();
    }
    void replyMemo(std::string_view latin1) override {
        if (latin1.empty())
            form_.MemoRapdu->clear();
        else
            form_.MemoRapdu->setPlainText(fromLatin1(latin1));
    }
    void dataField(std::string_view latin1) override {
        form_.DataEdit->setText(fromLatin1(latin1));
    }
    void feedSpeed(float mmPerSecond) override { form_.ShowSpeed(mmPerSecond); }
    void counts(int errors, int cycles) override {
        const bool rf = engine.test() == autotest::Test::Rf;
        QLabel *count = rf ? form_.LabelRFCnt : form_.LabelIccCnt;
        QLabel *rate = rf ? form_.LabelRFErr : form_.LabelIccErr;
        count->setText(AutoTestCountText(errors, cycles));
        rate->setText(AutoTestErrorText(errors, cycles));
        // The RF page's labels are sized to their text.
        if (rf) {
            count->adjustSize();
            rate->adjustSize();
        }
    }
    void wait() override { AutoTestWait(); }

    std::string keyText() override { return form_.LoadKeyHexComb->currentText().toStdString(); }
    int blockNumber() override { return StrToInt(form_.BlockComboBox->currentText()); }
    bool keyB() override { return form_.KeyBRadioBtn->isChecked(); }
    void readTracks(const char *reply, int length) override { form_.ShowTracks(reply, length); }

  private:
    // The magnetic test counts nothing of its own; its counters are never shown.
    static int &cycles(autotest::Test test) {
        static int unused = 0;
        return test == autotest::Test::Icc  ? IccTestCount
               : test == autotest::Test::Rf ? RfTestCount
                                            : unused;
    }
    static int &errors(autotest::Test test) {
        static int unused = 0;
        return test == autotest::Test::Icc  ? IccErrorCount
               : test == autotest::Test::Rf ? RfErrorCount
                                            : unused;
    }

    TForm1 &form_;

  public:
    autotest::Engine engine;
};

struct TForm1::AutoTests {
    FormAutoTest byTest[3]; // in the order of autotest::Test, as its tables

    FormAutoTest &of(autotest::Test test) { return byTest[static_cast<int>(test)]; }

    // One auto test at a time (all three step the one TestStep): while one runs, no start
    // button can start another.
    void enableStartButtons() {
        bool anyRunning = false;
        for (const FormAutoTest &t : byTest)
            anyRunning = anyRunning || t.running;
        for (FormAutoTest &t : byTest)
            t.startButton()->setEnabled(!anyRunning);
    }
};

void TForm1::AutoTestsDeleter::operator()(AutoTests *tests) const {
    delete tests;
}

void TForm1::setupAutoTests() {
    using autotest::Test;
    autoTests_.reset(new AutoTests{{
        {*this, Test::Magnetic, TimerTestMSC, {GroupBoxMsc1, GroupBoxComm, ButtonTestMSC}},
        {*this, Test::Icc, TimerTestICC, {GroupBoxAPDU, GroupBoxComm, ButtonTestICC}},
        {*this, Test::Rf, TimerTestRF, {GroupBoxAPDU, GroupBoxComm, ButtonTestRF}},
    }});
}

// Start: the controls off, the test's own start work, and one tick at once; that tick enables
// the timer at its end.
void TForm1::startAutoTest(autotest::Test test) {
    FormAutoTest &t = autoTests_->of(test);
    for (QWidget *control : t.controls)
        control->setEnabled(false);
    t.running = true;
    autoTests_->enableStartButtons();
    t.engine.start();
    tickAutoTest(test);
}

// One tick with the timer off, so ticks never overlap; a halted test leaves it off until Stop.
// While the port is gone and the reconnect watch looks for it, the tick sends nothing: the test
// waits where it is (rather than failing every step at once) and goes on once the port is back.
void TForm1::tickAutoTest(autotest::Test test) {
    FormAutoTest &t = autoTests_->of(test);
    t.timer->stop();
    if (WatchingForPort() || !t.engine.tick().halted)
        t.timer->start();
}

// Stop: the controls on, the step back to 0, the timer off. Nothing is sent.
void TForm1::stopAutoTest(autotest::Test test) {
    FormAutoTest &t = autoTests_->of(test);
    for (QWidget *control : t.controls)
        control->setEnabled(true);
    t.running = false;
    autoTests_->enableStartButtons();
    t.engine.stop();
    t.timer->stop();
}

void TForm1::ButtonTestMSCClick() {
    startAutoTest(autotest::Test::Magnetic);
}

void TForm1::ButtonStopMSCClick() {
    stopAutoTest(autotest::Test::Magnetic);
}

void TForm1::TimerTestMSCTimer() {
    tickAutoTest(autotest::Test::Magnetic);
}

void TForm1::ButtonTestICCClick() {
    startAutoTest(autotest::Test::Icc);
}

void TForm1::ButtonStopICCClick() {
    stopAutoTest(autotest::Test::Icc);
}

void TForm1::TimerTestICCTimer() {
    tickAutoTest(autotest::Test::Icc);
}

void TForm1::ButtonTestRFClick() {
    startAutoTest(autotest::Test::Rf);
}

void TForm1::ButtonStopRFClick() {
    stopAutoTest(autotest::Test::Rf);
}

void TForm1::TimerTestRFTimer() {
    tickAutoTest(autotest::Test::Rf);
}
