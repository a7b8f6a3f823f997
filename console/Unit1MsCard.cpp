// The MS Card page: track read and decode, the counters, and the magnetic card auto test.
#include "Unit1.h"

#include "link.h"

void TForm1::setupMsCardPage() {
    OnClick(ButtonMscRead, &TForm1::ButtonMscReadClick);
    OnClick(ButtonMscClear, &TForm1::ButtonMscClearClick);
    OnClick(ButtonTestMSC, &TForm1::ButtonTestMSCClick);
    OnClick(ButtonStopMSC, &TForm1::ButtonStopMSCClick);
    OnTimer(TimerTestMSC, &TForm1::TimerTestMSCTimer);
}

void TForm1::ButtonMscReadClick() {}

void TForm1::ButtonMscClearClick() {}

void TForm1::ShowTracks(const char *reply, int length) {
    (void)reply;
    (void)length;
}

void TForm1::ButtonTestMSCClick() {}

void TForm1::ButtonStopMSCClick() {}

void TForm1::TimerTestMSCTimer() {}
