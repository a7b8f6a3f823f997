/*
 * Builds the three card stations and hands each to the caller as an owned Station; the two contact
 * slots share one class and differ in command texts and card profile.
 */
#include "sim/cards/cards.h"

#include "sim/cards/contact_station.h"
#include "sim/cards/rf_station.h"

namespace qsim {

std::unique_ptr<Station> MakeIccStation() {
    return std::make_unique<cards::ContactStation>(
        cards::ContactSlotConfig{"icc", "C81", "C80", "C90", true, &cards::IccProfile});
}

std::unique_ptr<Station> MakeSamStation() {
    return std::make_unique<cards::ContactStation>(
        cards::ContactSlotConfig{"sam", "C85", "C84", "C91", false, &cards::SamProfile});
}

std::unique_ptr<Station> MakeRfStation() {
    return std::make_unique<cards::RfStation>();
}

} // namespace qsim
