// Card transport: entry, eject, the six park positions and the device status, on every page
// that carries these buttons.
#include "console/Unit1.h"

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

namespace {

// One transport command: the plain command exchange with a 256-byte reply, logged; the reply is
// not looked at.
void TransportCommand(TForm1 &form, const char (&command)[4], const char *label) {
    char reply[256];
    form.Exchange(command, 3, label, reply, sizeof reply);
}

} // namespace

void TForm1::ButtonIccEntryClick() {
    TransportCommand(*this, "C22", "Ic card Entry");
}

void TForm1::ButtonMsrEntryClick() {
    TransportCommand(*this, "C20", "MS Card Entry");
}

void TForm1::ButtonEjectFClick() {
    TransportCommand(*this, "C30", "Eject to Front");
}

void TForm1::ButtonEjectRClick() {
    TransportCommand(*this, "C31", "Eject to Rear");
}

void TForm1::fNonHoldPositionClick() {
    TransportCommand(*this, "C50", "Front nonholdng position");
}

void TForm1::fHoldPositionClick() {
    TransportCommand(*this, "C51", "Front holdng position");
}

void TForm1::mHoldPstClick() {
    TransportCommand(*this, "C52", "Middle Holdng Position");
}

void TForm1::icHoldPstClick() {
    TransportCommand(*this, "C53", "IC Holdng Position");
}

void TForm1::bHoldPositionClick() {
    TransportCommand(*this, "C54", "Rear Holdng Position");
}

void TForm1::bNonHoldPositionClick() {
    TransportCommand(*this, "C55", "Rear nonholdng position");
}

void TForm1::Button16Click() {
    TransportCommand(*this, "C11", "Get Status");
}
