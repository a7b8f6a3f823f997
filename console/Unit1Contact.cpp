// The CPU Card and SAM pages: APDU templates, power on and down, APDU exchange (the ICC auto test:
// Unit1AutoTest.cpp).
#include "console/Unit1.h"

#include "link/link.h"
#include "protocol/apdutext.h"
#include "protocol/replydata.h"

#include <QPlainTextEdit>
#include <string>

namespace {

constexpr size_t kPowerReplyCapacity = 256;
constexpr size_t kApduReplyCapacity = 2048;

QString replyText(const char *reply, int length) {
    const std::string text = replydata::DataText(reply, length);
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
    const std::string command = apdu::CommandText(prefix, typed.constData());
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
    const char *text = apdu::TemplateText(static_cast<QComboBox *>(sender)->currentIndex());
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
