// Stations of the simulated reader that serve cards: the contact IC card slot, the security
// module slot and the contactless field with its Mifare Classic 1K card.
#pragma once

#include <memory>

#include "sim/base/station.h"

namespace qsim {

// "icc": C81 power on, C80 power down, C90 APDU.
std::unique_ptr<Station> MakeIccStation();
// "sam": C85 power on, C84 power down, C91 APDU.
std::unique_ptr<Station> MakeSamStation();
// "rf": C881/C880 field, CQ1..CQ9, CQ?.
std::unique_ptr<Station> MakeRfStation();

// Two-digit codes of the negative replies of the card stations ("N" + two characters + code).
namespace card_error {
// Contact slots (ICC and SAM).
inline constexpr int kNoCard = 60;        // no card in the slot
inline constexpr int kMute = 61;          // the card did not answer to reset
inline constexpr int kNotPowered = 62;    // APDU to a card that is not powered
inline constexpr int kApduRefused = 63;   // the card did not take the APDU (injected fault)
inline constexpr int kBadApdu = 64;       // APDU text empty, odd-length, not hex or too long
inline constexpr int kBadContactCmd = 65; // power command with trailing characters
// Contactless field.
inline constexpr int kRfNoCard = 70;           // no card answered (absent, halted, other UID)
inline constexpr int kRfFieldOff = 71;         // the RF field is off
inline constexpr int kRfWrongState = 72;       // the card is not in a state to take the command
inline constexpr int kRfAuthFailed = 73;       // key or serial number did not match
inline constexpr int kRfAccessDenied = 74;     // the access bits forbid it (or block 0 write)
inline constexpr int kRfNotAuthenticated = 75; // no authentication for this block's sector
inline constexpr int kRfBadFormat = 76;        // malformed command text
} // namespace card_error

} // namespace qsim
