// The RF Card page: RF field, Mifare selection, key and block operations, and the RF auto test.
#include "Unit1.h"

#include "hexcodec.h"
#include "link.h"

void TForm1::setupRfPage() {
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

void TForm1::ButtonRFEntryClick() {}

void TForm1::RfRequestBtnClick() {}

void TForm1::RfRequestIdBtnClick() {}

void TForm1::RfAnticallBtnClick() {}

void TForm1::RfSelectBtnClick() {}

void TForm1::RfHaltBtnClick() {}

void TForm1::RfPowerOnBtnClick() {}

void TForm1::RfPowerOffBtnClick() {}

void TForm1::RfLoadKeyBtnClick() {}

void TForm1::RfLoadKeyEEBtnClick() {}

void TForm1::RfAuthBtnClick() {}

void TForm1::RfReadBtnClick() {}

void TForm1::RfWriteBtnClick() {}

void TForm1::ButtonTestRFClick() {}

void TForm1::ButtonStopRFClick() {}

void TForm1::TimerTestRFTimer() {}
