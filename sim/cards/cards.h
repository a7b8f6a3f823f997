// Stations of the simulated reader that serve cards: the contact IC card slot, the security
// module slot and the contactless field with its Mifare Classic 1K card.
#pragma once

#include <memory>

#include "station.h"

namespace qsim {

// "icc": C81 power on, C80 power down, C90 APDU.
std::unique_ptr<Station> MakeIccStation();
// "sam": C85 power on, C84 power down, C91 APDU.
std::unique_ptr<Station> MakeSamStation();
// "rf": C881/C880 field, CQ1..CQ9, CQ?.
std::unique_ptr<Station> MakeRfStation();

} // namespace qsim
