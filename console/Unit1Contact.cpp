// The CPU Card and SAM pages: APDU templates, power on and down, APDU exchange, and the ICC auto
// test.
#include "Unit1.h"

#include "apdutext.h"
#include "autotestlabels.h"
#include "link.h"
#include "replydata.h"
#include "sensors.h"

#include <QPlainTextEdit>
#include <QTimer>
#include <string>

namespace {

constexpr size_t kPowerReplyCapacity = 256;
constexpr size_t kApduReplyCapacity = 2048;
constexpr size_t kTestReplyCapacity = 512;

// The ICC auto test's steps; every other value of TestStep is an idle tick.
enum IccStep : int {
    kIccEntry = 0,
    kIccPoll = 1,
    kIccPowerOn = 2,
    kIccPowerDown = 3,
    kIccPause = 4,
    kIccEject = 5,
    kIccCycleDone = 6,
    kIccAfterError = 10,
    kIccAfterEntryError = -300,
    kIccLastIdle = 106,
};

QString replyText(const char *reply, int length) {
    const std::string text = ReplyDataText(reply, length);
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Power on of a contact slot: the reply memo shows the answer to reset of a positive reply and is
// empty otherwise.
void powerOn(TForm1 &form, const char *command, const char *label, QPlainTextEdit *replyMemo) {
    replyMemo->clear();
    char reply[kPowerReplyCapacity];
    const int r = form.Exchange(command, 3, label, reply, sizeof reply);
    if (r <= 0)
        return;
    replyMemo->setPlainText(reply[0] == 'P' ? replyText(reply, r) : QString());
}

void powerDown(TForm1 &form, const char *command, const char *label) {
    char reply[kPowerReplyCapacity];
    form.Exchange(command, 3, label, reply, sizeof reply);
}

// Sends the APDU on the first line of commandMemo. A memo without a single hex byte sends and
// changes nothing. The reply memo shows the reply data of a positive answer and the command text
// after a negative one.
void sendApdu(TForm1 &form, const char *prefix, QPlainTextEdit *commandMemo,
              QPlainTextEdit *replyMemo) {
    const QByteArray typed = commandMemo->toPlainText().toUtf8();
    const std::string command = ApduCommandText(prefix, typed.constData());
    if (command.empty())
        return;
    replyMemo->clear();
    char reply[kApduReplyCapacity];
    const int r = form.Exchange(command.c_str(), static_cast<uint32_t>(command.size()),
                                "Exchange APDU", reply, sizeof reply);
    if (r <= 0)
        return;
    replyMemo->setPlainText(
        reply[0] == 'P'
            ? replyText(reply, r)
            : QString::fromLatin1(command.data(), static_cast<qsizetype>(command.size())));
}

} // namespace

void TForm1::setupContactPages() {
    OnSelect(ComboBoxApduCMD, &TForm1::ComboBoxApduCMDSelect);
    OnSelect(ComboBox1, &TForm1::ComboBoxApduCMDSelect);
    OnClick(ButtonICCPwrON, &TForm1::ButtonICCPwrONClick);
    OnClick(ButtonICCPwrDown, &TForm1::ButtonICCPwrDwonClick);
    OnClick(ButtonSendAPDU, &TForm1::ButtonSendAPDUClick);
    OnClick(Button24, &TForm1::ButtonSAMPowerOnClick);
    OnClick(Button25, &TForm1::ButtonSAMPowerDwonClick);
    OnClick(Button17, &TForm1::ButtonSendSamAPDUClick);
    OnClick(ButtonClearAPDU, &TForm1::ButtonClearAPDUClick);
    OnClick(Button22, &TForm1::ButtonClearAPDUClick);
    OnClick(ButtonTestICC, &TForm1::ButtonTestICCClick);
    OnClick(ButtonStopICC, &TForm1::ButtonStopICCClick);
    OnTimer(TimerTestICC, &TForm1::TimerTestICCTimer);
}

// The empty item after the last template has no template: the memo keeps its text.
void TForm1::ComboBoxApduCMDSelect(QObject *sender) {
    QPlainTextEdit *memo = sender == ComboBoxApduCMD ? MemoSapdu
                           : sender == ComboBox1     ? Memo2
                                                     : nullptr;
    if (!memo)
        return;
    const char *text = ApduTemplateText(static_cast<QComboBox *>(sender)->currentIndex());
    if (text)
        memo->setPlainText(QString::fromLatin1(text));
}

void TForm1::ButtonICCPwrONClick() {
    powerOn(*this, "C81", "Ic card power on", MemoRapdu);
}

void TForm1::ButtonICCPwrDwonClick() {
    powerDown(*this, "C80", "Ic card power down");
}

void TForm1::ButtonSendAPDUClick() {
    sendApdu(*this, "C90", MemoSapdu, MemoRapdu);
}

void TForm1::ButtonSAMPowerOnClick() {
    powerOn(*this, "C85", "SAM card power on", Memo3);
}

void TForm1::ButtonSAMPowerDwonClick() {
    powerDown(*this, "C84", "SAM card power down");
}

void TForm1::ButtonSendSamAPDUClick() {
    sendApdu(*this, "C91", Memo2, Memo3);
}

void TForm1::ButtonClearAPDUClick(QObject *sender) {
    IccTestCount = 0;
    IccErrorCount = 0;
    LabelIccCnt->setText(QString());
    LabelIccErr->setText(QString());
    if (sender == ButtonClearAPDU)
        MemoRapdu->clear();
    else if (sender == Button22)
        Memo3->clear();
}

void TForm1::ButtonTestICCClick() {
    GroupBoxAPDU->setEnabled(false);
    GroupBoxComm->setEnabled(false);
    ButtonTestICC->setEnabled(false);
    TimerTestICCTimer();
}

void TForm1::ButtonStopICCClick() {
    GroupBoxAPDU->setEnabled(true);
    GroupBoxComm->setEnabled(true);
    ButtonTestICC->setEnabled(true);
    TestStep = 0;
    TimerTestICC->stop();
}

void TForm1::TimerTestICCTimer() {
    TimerTestICC->stop();

    char reply[kTestReplyCapacity];
    // Logs one of the test's lines for the current cycle; error lines also count the error.
    auto line = [this](const char *format, bool error) {
        LogLine(QString::asprintf(format, IccTestCount));
        if (error)
            ++IccErrorCount;
    };

    switch (TestStep) {
    case kIccEntry:
        MemoRapdu->clear();
        ++IccTestCount;
        if (TestExchange("C22", 3, reply, sizeof reply) <= 0) {
            line("+++Test ICC %d : Error1(Send entry card command)!", true);
            TestStep = kIccAfterEntryError;
        } else {
            TestStep = kIccPoll;
        }
        break;
    case kIccPoll: {
        const int r = TestExchange("C10", 3, reply, sizeof reply);
        if (r <= 0) {
            line("+++Test ICC %d : Error2(Request card status)!", true);
            TestStep = kIccAfterError;
        } else if (sensors::CardInPlace(reply, r)) {
            TestStep = kIccPowerOn;
        }
        break;
    }
    case kIccPowerOn: {
        const int r = TestExchange("C81", 3, reply, sizeof reply);
        if (r <= 0) {
            line("+++Test ICC %d : Error3(send power on command)!", true);
            AutoTestWait();
        } else if (reply[0] == 'P') {
            MemoRapdu->setPlainText(replyText(reply, r));
            line("...Test ICC %d : OK!", false);
        } else {
            line("+++Test ICC %d : Error4(icc reset data)!", true);
            AutoTestWait();
        }
        TestStep = kIccPowerDown;
        break;
    }
    case kIccPowerDown:
        if (TestExchange("C80", 3, reply, sizeof reply) <= 0) {
            line("+++Test ICC %d : Error5(send eject card command)!", true);
            TestStep = kIccAfterError;
        } else {
            TestStep = kIccPause;
        }
        break;
    case kIccPause:
        TestStep = kIccEject;
        break;
    case kIccEject:
        if (TestExchange("C30", 3, reply, sizeof reply) <= 0) {
            line("+++Test ICC %d : Error6(send eject card command)!", true);
            TestStep = kIccAfterError;
        } else {
            TestStep = kIccCycleDone;
        }
        break;
    default:
        // Idle ticks space the cycles out; any value outside the steps counts up to the next
        // cycle.
        if (TestStep >= kIccLastIdle)
            TestStep = 0;
        else
            ++TestStep;
        break;
    }

    LabelIccCnt->setText(AutoTestCountText(IccErrorCount, IccTestCount));
    LabelIccErr->setText(AutoTestErrorText(IccErrorCount, IccTestCount));
    TimerTestICC->start();
}
