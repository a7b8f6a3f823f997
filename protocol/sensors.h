// The card path sensors in the reply to "C<1": two bit fields at reply positions 3 and 4, each
// sensor with its own sense. No Qt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sensors {

// The check boxes in the order they are set.
enum Sensor : size_t { PT1, PT2, PT3, PT4, PT5, UT2, UT1, ST1, kSensorCount };

// Whether each sensor's box is checked for the two status bytes: PT1..PT5 (bits 0..4) and UT1
// (bit 6) of the first byte when their bit is clear, UT2 (bit 5) when it is set; ST1 when bit 1
// of the second byte is set. The other bits are not shown.
std::array<bool, kSensorCount> DecodeSensorBytes(uint8_t path, uint8_t other);

// The boxes for a "C<1" reply of length characters: false, leaving checked alone, when the reply
// is too short to hold both status bytes (positions 3 and 4). Never reads reply[length] or beyond.
bool DecodeSensorReply(const char *reply, int length, std::array<bool, kSensorCount> &checked);

// Whether a status poll ("C10") reply of length characters reports the card in place: its card
// status character, position 4, is '2'. A reply of 4 characters or fewer has none.
bool CardInPlace(const char *reply, int length);

} // namespace sensors
