// The RF Card page: RF field, Mifare selection, key and block operations, and the RF auto test.
#include "Unit1.h"

#include "autotestlabels.h"
#include "link.h"
#include "mifare.h"
#include "rftest.h"
#include "sensors.h"
#include "vcl.h"

#include <QSettings>
#include <QTimer>
#include <cstring>

namespace {

constexpr size_t kReplyBytes = 256;
constexpr size_t kTestReplyBytes = 512;

// The key the page offers at start comes from the user's settings file
// (~/.config/Quilmark/console.conf on Linux, "defaultKey" in section [mifare]).
const QString kSettingsOrganization = QStringLiteral("Quilmark");
const QString kSettingsApplication = QStringLiteral("console");
const QString kDefaultKeySetting = QStringLiteral("mifare/defaultKey");
const QString kDefaultKeyText = QStringLiteral("7A 3C 95 E1 D0 4B");
// A longer stored text is not a key someone typed; the built-in default is used instead.
constexpr qsizetype kMaxDefaultKeyChars = 256;

QString defaultKeyText() {
    const QSettings settings(kSettingsOrganization, kSettingsApplication);
    const QVariant value = settings.value(kDefaultKeySetting);
    if (!value.isValid())
        return kDefaultKeyText;
    // An unquoted value with commas ("7A,3C,...") reads back as a list.
    const QString text = value.typeId() == QMetaType::QStringList
                             ? value.toStringList().join(QLatin1Char(','))
                             : value.toString();
    return text.size() <= kMaxDefaultKeyChars ? text : kDefaultKeyText;
}

mifare::Command fixedCommand(const char *text) {
    mifare::Command command;
    command.length = static_cast<uint32_t>(std::strlen(text));
    std::memcpy(command.text, text, command.length);
    return command;
}

void fixedExchange(TForm1 &form, const char *text, const char *label) {
    char reply[kReplyBytes];
    form.Exchange(text, static_cast<uint32_t>(std::strlen(text)), label, reply, sizeof reply);
}

// A hex input or block number the command cannot carry: two Host lines, nothing sent.
void reportInputError(TForm1 &form) {
    form.LogExchange("Data Error", "Input Error!");
}

// The block number field from BlockComboBox. A text that is not an integer raises the conversion
// error; a number outside 0..99 is reported as an input error and gives false.
bool readBlockField(TForm1 &form, char field[2]) {
    const int block = StrToInt(form.BlockComboBox->currentText());
    if (mifare::BlockField(block, field))
        return true;
    reportInputError(form);
    return false;
}

bool readKeyDigits(TForm1 &form, char digits[2 * mifare::kKeyBytes + 1]) {
    const QByteArray text = form.LoadKeyHexComb->currentText().toUtf8();
    if (mifare::KeyDigits(text.constData(), digits))
        return true;
    reportInputError(form);
    return false;
}

// The reply's characters are shown as the line carried them, one byte to one character.
QString readDataText(const char *reply, int length) {
    const std::string text = mifare::ReadDataText(reply, length);
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

RfOutcome outcomeOf(int result, const char *reply) {
    if (result <= 0)
        return RfOutcome::Failed;
    return reply[0] == 'P' ? RfOutcome::Positive : RfOutcome::Negative;
}

// One working step of the RF chain (2 to 9): its exchange, its line, the error count and the
// wait after a failure. Returns false when the step cannot build its command and the test halts.
bool rfChainStep(TForm1 &form, int step) {
    mifare::Command command;
    char field[2];
    char key[2 * mifare::kKeyBytes + 1];
    switch (step) {
    case 2:
        command = fixedCommand("C881");
        break;
    case 3:
        command = fixedCommand("CQ152");
        break;
    case 4:
        command = fixedCommand("CQ293");
        break;
    case 5:
        command = mifare::SelectCommand(RfCardSerial);
        break;
    case 6:
        if (!readKeyDigits(form, key))
            return false;
        command = mifare::LoadKeyCommand(key);
        break;
    case 7:
        if (!readBlockField(form, field))
            return false;
        command = mifare::AuthCommand(form.KeyBRadioBtn->isChecked(), field, RfCardSerial);
        break;
    case 8:
        if (!readBlockField(form, field))
            return false;
        command = mifare::ReadCommand(field);
        break;
    default:
        command = fixedCommand("C880");
        break;
    }

    char reply[kTestReplyBytes];
    const int r = form.TestExchange(command.text, command.length, reply, sizeof reply);
    // Only a reply carries a serial number; after a failed exchange the stored one stays.
    if (step == 4 && r > 0)
        mifare::TakeSerial(reply, r, RfCardSerial);
    if (step == 2)
        form.LogLine(RfStartLine(RfTestCount));

    const RfOutcome outcome = outcomeOf(r, reply);
    if (step == 8 && outcome == RfOutcome::Positive)
        form.DataEdit->setText(readDataText(reply, r));
    if (outcome != RfOutcome::Positive)
        ++RfErrorCount;
    form.LogLine(RfStepLine(step, outcome, RfTestCount));
    const bool lastStep = step == 9;
    if (outcome == RfOutcome::Negative || (outcome == RfOutcome::Failed && !lastStep))
        AutoTestWait();
    if (lastStep && outcome != RfOutcome::Failed)
        form.LogLine(RfEndLine(RfTestCount));
    TestStep = step + 1;
    return true;
}

// The work of the current TestStep. Returns false when the test halts.
bool rfTestStep(TForm1 &form) {
    char reply[kTestReplyBytes];
    const int step = TestStep;
    switch (step) {
    case 0: {
        form.MemoRapdu->clear();
        ++RfTestCount;
        if (form.TestExchange("C22", 3, reply, sizeof reply) > 0) {
            TestStep = 1;
        } else {
            ++RfErrorCount;
            form.LogLine(RfStepLine(0, RfOutcome::Failed, RfTestCount));
            TestStep = -300;
        }
        return true;
    }
    case 1: {
        const int r = form.TestExchange("C10", 3, reply, sizeof reply);
        if (r <= 0) {
            ++RfErrorCount;
            form.LogLine(RfStepLine(1, RfOutcome::Failed, RfTestCount));
            TestStep = 10;
        } else if (sensors::CardInPlace(reply, r)) {
            TestStep = 2;
        }
        return true;
    }
    case 10:
        TestStep = 11;
        return true;
    case 11:
        if (form.TestExchange("C30", 3, reply, sizeof reply) > 0) {
            TestStep = 12;
        } else {
            ++RfErrorCount;
            form.LogLine(RfStepLine(11, RfOutcome::Failed, RfTestCount));
            TestStep = 10;
        }
        return true;
    default:
        if (step >= 2 && step <= 9)
            return rfChainStep(form, step);
        // Idle ticks space the cycles.
        if (++TestStep > 106)
            TestStep = 0;
        return true;
    }
}

} // namespace

void TForm1::setupRfPage() {
    LoadKeyHexComb->setEditText(defaultKeyText());

    OnClick(ButtonRfEntry, &TForm1::ButtonRFEntryClick);
    OnClick(RfRequestBtn, &TForm1::RfRequestBtnClick);
    OnClick(RfRequestIdBtn, &TForm1::RfRequestIdBtnClick);
    OnClick(RfAnticallBtn, &TForm1::RfAnticallBtnClick);
    OnClick(RfSelectBtn, &TForm1::RfSelectBtnClick);
    OnClick(RfHaltBtn, &TForm1::RfHaltBtnClick);
    OnClick(RfPowerOnBtn, &TForm1::RfPowerOnBtnClick);
    OnClick(RfPowerOffBtn, &TForm1::RfPowerOffBtnClick);
    OnClick(RfLoadKeyBtn, &TForm1::RfLoadKeyBtnClick);
    OnClick(RfLoadKeyEEBtn, &TForm1::RfLoadKeyEEBtnClick);
    OnClick(RfAuthBtn, &TForm1::RfAuthBtnClick);
    OnClick(RfReadBtn, &TForm1::RfReadBtnClick);
    OnClick(RfWriteBtn, &TForm1::RfWriteBtnClick);
    OnClick(ButtonTestRF, &TForm1::ButtonTestRFClick);
    OnClick(ButtonStopRF, &TForm1::ButtonStopRFClick);
    OnTimer(TimerTestRF, &TForm1::TimerTestRFTimer);
}

void TForm1::ButtonRFEntryClick() {
    fixedExchange(*this, "C22", "RF card Entry");
}

void TForm1::RfRequestBtnClick() {
    fixedExchange(*this, "CQ152", "RF Card Request ");
}

void TForm1::RfRequestIdBtnClick() {
    fixedExchange(*this, "CQ?", "RF Card Request Idle");
}

void TForm1::RfAnticallBtnClick() {
    char reply[kReplyBytes];
    const int r = Exchange("CQ293", 5, "RF Card Anticall", reply, sizeof reply);
    if (r > 0)
        mifare::TakeSerial(reply, r, RfCardSerial);
}

void TForm1::RfSelectBtnClick() {
    const mifare::Command command = mifare::SelectCommand(RfCardSerial);
    char reply[kReplyBytes];
    Exchange(command.text, command.length, "RF Card Select", reply, sizeof reply);
}

void TForm1::RfHaltBtnClick() {
    fixedExchange(*this, "CQ4", "RF Card Halt");
}

void TForm1::RfPowerOnBtnClick() {
    fixedExchange(*this, "C881", "RF card power on");
}

void TForm1::RfPowerOffBtnClick() {
    fixedExchange(*this, "C880", "RF card power off");
}

void TForm1::RfLoadKeyBtnClick() {
    char key[2 * mifare::kKeyBytes + 1];
    if (!readKeyDigits(*this, key))
        return;
    const mifare::Command command = mifare::LoadKeyCommand(key);
    char reply[kReplyBytes];
    const int r = TestExchange(command.text, command.length, reply, sizeof reply);
    LogResult("RF Card Load Key", r);
    // The reader gets the key; the log shows where it went, not what it is.
    if (r > 0)
        LogExchange(mifare::kLoadKeyLogText, reply);
}

void TForm1::RfLoadKeyEEBtnClick() {
    fixedExchange(*this, "CQ6", "RF Card Load Key to EE");
}

void TForm1::RfAuthBtnClick() {
    char field[2];
    if (!readBlockField(*this, field))
        return;
    const mifare::Command command =
        mifare::AuthCommand(KeyBRadioBtn->isChecked(), field, RfCardSerial);
    char reply[kReplyBytes];
    Exchange(command.text, command.length, "RF Card Authentication", reply, sizeof reply);
}

void TForm1::RfReadBtnClick() {
    char field[2];
    if (!readBlockField(*this, field))
        return;
    const mifare::Command command = mifare::ReadCommand(field);
    char reply[kReplyBytes];
    const int r = TestExchange(command.text, command.length, reply, sizeof reply);
    LogResult("RF Card Read", r);
    if (r >= 2)
        DataEdit->setText(readDataText(reply, r));
    // The Host lines follow whatever the result; a failed exchange left no reply to show.
    LogExchange(command.text, r > 0 ? reply : "");
}

void TForm1::RfWriteBtnClick() {
    char field[2];
    if (!readBlockField(*this, field))
        return;
    char data[mifare::kBlockDigits + 1];
    const QByteArray text = DataEdit->text().toUtf8();
    if (!mifare::BlockDataDigits(text.constData(), data)) {
        reportInputError(*this);
        return;
    }
    const mifare::Command command = mifare::WriteCommand(field, data);
    char reply[kReplyBytes];
    Exchange(command.text, command.length, "RF Card WRITE", reply, sizeof reply);
}

void TForm1::ButtonTestRFClick() {
    GroupBoxAPDU->setEnabled(false);
    GroupBoxComm->setEnabled(false);
    ButtonTestRF->setEnabled(false);
    RfTestCount = 0;
    RfErrorCount = 0;
    TimerTestRFTimer();
}

void TForm1::ButtonStopRFClick() {
    GroupBoxAPDU->setEnabled(true);
    GroupBoxComm->setEnabled(true);
    ButtonTestRF->setEnabled(true);
    TestStep = 0;
    TimerTestRF->stop();
}

void TForm1::TimerTestRFTimer() {
    TimerTestRF->stop();
    // A halt (a key or block the commands cannot carry, or a block text that is not a number,
    // whose conversion error leaves this function) keeps the timer off and the labels as they
    // were until STOP.
    if (!rfTestStep(*this))
        return;
    LabelRFCnt->setText(AutoTestCountText(RfErrorCount, RfTestCount));
    LabelRFCnt->adjustSize();
    LabelRFErr->setText(AutoTestErrorText(RfErrorCount, RfTestCount));
    LabelRFErr->adjustSize();
    TimerTestRF->start();
}
