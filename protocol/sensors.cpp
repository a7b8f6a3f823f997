/*
 * Turns the status bytes of sensor and poll replies into flags; the length is checked before
 * DecodeSensorBytes gets the two bytes.
 */
#include "protocol/sensors.h"

namespace sensors {

// The senses differ, so all-zero bytes check PT1 to PT5 and UT1, while path 0x7F with other 0x00
// checks UT2 alone.
std::array<bool, kSensorCount> DecodeSensorBytes(uint8_t path, uint8_t other) {
    std::array<bool, kSensorCount> checked{};
    checked[PT1] = (path & 0x01) == 0;
    checked[PT2] = (path & 0x02) == 0;
    checked[PT3] = (path & 0x04) == 0;
    checked[PT4] = (path & 0x08) == 0;
    checked[PT5] = (path & 0x10) == 0;
    checked[UT2] = (path & 0x20) != 0;
    checked[UT1] = (path & 0x40) == 0;
    checked[ST1] = (other & 0x02) != 0;
    return checked;
}

bool DecodeSensorReply(const char *reply, int length, std::array<bool, kSensorCount> &checked) {
    if (!reply || length < 5)
        return false;
    checked = DecodeSensorBytes(static_cast<uint8_t>(reply[3]), static_cast<uint8_t>(reply[4]));
    return true;
}

bool CardInPlace(const char *reply, int length) {
    return reply && length > 4 && reply[4] == '2';
}

} // namespace sensors
