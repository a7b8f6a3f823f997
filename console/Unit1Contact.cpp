// The CPU Card and SAM pages: APDU templates, power on and down, APDU exchange, and the ICC auto
// test.
#include "Unit1.h"

#include "link.h"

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

void TForm1::ComboBoxApduCMDSelect(QObject *sender) {
    (void)sender;
}

void TForm1::ButtonICCPwrONClick() {}

void TForm1::ButtonICCPwrDwonClick() {}

void TForm1::ButtonSendAPDUClick() {}

void TForm1::ButtonSAMPowerOnClick() {}

void TForm1::ButtonSAMPowerDwonClick() {}

void TForm1::ButtonSendSamAPDUClick() {}

void TForm1::ButtonClearAPDUClick(QObject *sender) {
    (void)sender;
}

void TForm1::ButtonTestICCClick() {}

void TForm1::ButtonStopICCClick() {}

void TForm1::TimerTestICCTimer() {}
