// Card transport: entry, eject, the six park positions and the device status, on every page
// that carries these buttons.
#include "Unit1.h"

#include "link.h"

void TForm1::setupTransport() {
    for (QAbstractButton *b : {Button2, Button5, Button26})
        OnClick(b, &TForm1::ButtonIccEntryClick);
    OnClick(ButtonMsrEntry, &TForm1::ButtonMsrEntryClick);
    for (QAbstractButton *b : {ButtonEjectF, Button6, Button27, Button4})
        OnClick(b, &TForm1::ButtonEjectFClick);
    for (QAbstractButton *b : {ButtonEjectR, Button7, Button28, Button8})
        OnClick(b, &TForm1::ButtonEjectRClick);
    OnClick(Button16, &TForm1::Button16Click);

    // The park groups of the MS Card and the Sensor Test page.
    for (QAbstractButton *b : {fNonHoldPosition, Button10})
        OnClick(b, &TForm1::fNonHoldPositionClick);
    for (QAbstractButton *b : {fHoldPosition, Button11})
        OnClick(b, &TForm1::fHoldPositionClick);
    for (QAbstractButton *b : {mHoldPst, Button12})
        OnClick(b, &TForm1::mHoldPstClick);
    for (QAbstractButton *b : {icHoldPst, Button15})
        OnClick(b, &TForm1::icHoldPstClick);
    for (QAbstractButton *b : {bHoldPosition, Button14})
        OnClick(b, &TForm1::bHoldPositionClick);
    for (QAbstractButton *b : {bNonHoldPosition, Button13})
        OnClick(b, &TForm1::bNonHoldPositionClick);
}

void TForm1::ButtonIccEntryClick() {}

void TForm1::ButtonMsrEntryClick() {}

void TForm1::ButtonEjectFClick() {}

void TForm1::ButtonEjectRClick() {}

void TForm1::fNonHoldPositionClick() {}

void TForm1::fHoldPositionClick() {}

void TForm1::mHoldPstClick() {}

void TForm1::icHoldPstClick() {}

void TForm1::bHoldPositionClick() {}

void TForm1::bNonHoldPositionClick() {}

void TForm1::Button16Click() {}
