// The Sensor Test page: the card path sensors read with "C<1".
#include "Unit1.h"

#include "link.h"

void TForm1::setupSensorPage() {
    OnClick(Status, &TForm1::StatusClick);
}

void TForm1::StatusClick() {}
