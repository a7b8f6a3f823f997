// A contact slot of the reader: power on and off, APDU exchange, and the faults that tests
// switch on through the control channel.
#pragma once

#include <string>
#include <string_view>

#include "sim/cards/cards.h"
#include "sim/cards/contact_card.h"

namespace qsim::cards {

struct ContactSlotConfig {
    std::string_view name;      // "icc" or "sam"
    std::string_view powerOn;   // "C81" or "C85"
    std::string_view powerDown; // "C80" or "C84"
    std::string_view apdu;      // "C90" or "C91"
    bool needsCardInReader;     // the ICC's card comes and goes with the reader's card
    CardProfile (*profile)();
};

class ContactStation : public Station {
  public:
    explicit ContactStation(const ContactSlotConfig &config);

    std::string_view name() const override { return config_.name; }
    std::optional<std::string> handle(std::string_view command,
                                      const StationContext &context) override;
    // card none|present, mute on|off, refuse once|always|off, default
    std::optional<std::string> control(std::span<const std::string> words) override;
    std::string describe() const override;
    void cardRemoved() override;

  private:
    enum class Refuse { Off, Once, Always };

    std::string powerOn(std::string_view command, const StationContext &context);
    std::string exchange(std::string_view command, const StationContext &context);
    bool cardThere(const StationContext &context) const;

    ContactSlotConfig config_;
    ContactCard card_;
    bool chipPresent_ = true;
    bool powered_ = false;
    bool mute_ = false;
    Refuse refuse_ = Refuse::Off;
};

} // namespace qsim::cards
