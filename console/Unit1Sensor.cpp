// The Sensor Test page: the card path sensors read with "C<1". "Solenoid Test" (Button9) has no
// action.
#include "console/Unit1.h"

#include "protocol/sensors.h"

#include <QCheckBox>

void TForm1::setupSensorPage() {
    OnClick(Status, &TForm1::StatusClick);
}

// The boxes are set before the result line is written. A failed exchange, or a reply too short
// to hold both status bytes, leaves them as they were.
void TForm1::StatusClick() {
    static const char command[] = "C<1";
    char reply[256] = {};
    const int r = TestExchange(command, 3, reply, sizeof reply);
    std::array<bool, sensors::kSensorCount> checked;
    if (sensors::DecodeSensorReply(reply, r, checked)) {
        QCheckBox *const boxes[sensors::kSensorCount] = {PT1, PT2, PT3, PT4, PT5, UT2, UT1, ST1};
        for (size_t i = 0; i < sensors::kSensorCount; ++i)
            boxes[i]->setChecked(checked[i]);
    }
    LogResult("StatusClick ", r);
    if (r > 0)
        LogExchange(command, reply);
}
