// The RF Card page: RF field, Mifare selection, key and block operations (the RF auto test:
// Unit1AutoTest.cpp).
#include "console/Unit1.h"

#include "console/vcl.h"
#include "link/link.h"
#include "protocol/mifare.h"

#include <QSettings>
#include <cstring>

namespace {

constexpr size_t kReplyBytes = 256;

// The key the page offers at start comes from the user's settings file
// (~/.config/Quilmark/console.conf on Linux, "defaultKey" in section [mifare]).
const QString kDefaultKeySetting = QStringLiteral("mifare/defaultKey");
const QString kDefaultKeyText = QString::fromLatin1(mifare::kDefaultKeyText);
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
