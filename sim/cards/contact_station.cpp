/*
 * Answers the power on, power down and APDU commands of one contact slot, whose prefixes come from
 * its config. Each APDU passes checks for valid hex, card presence, power and a switched-on
 * refusal before the card model sees it, and the first check that fails picks the error. Control
 * words change the same presence, mute and refusal flags that these checks read, so a fault takes
 * effect from the next command.
 */
#include "sim/cards/contact_station.h"

#include "sim/cards/hexutil.h"

namespace qsim::cards {

namespace {
constexpr std::string_view kStatus = "00";
} // namespace

ContactStation::ContactStation(const ContactSlotConfig &config)
    : config_(config), card_(config.profile()) {}

bool ContactStation::cardThere(const StationContext &context) const {
    return chipPresent_ && (!config_.needsCardInReader || context.cardInReader);
}

std::optional<std::string> ContactStation::handle(std::string_view command,
                                                  const StationContext &context) {
    const bool owned = command.starts_with(config_.powerOn) ||
                       command.starts_with(config_.powerDown) || command.starts_with(config_.apdu);
    if (!owned)
        return std::nullopt;
    // This runs before any branch, so an absent card loses power even on a malformed command, and
    // needs a new power on once it is back.
    if (!cardThere(context))
        powered_ = false; // the card left without anyone telling us
    if (command.starts_with(config_.apdu))
        return exchange(command, context);
    // Power commands take no parameters; the prefix match above also lets longer strings through,
    // such as "C80" with trailing characters.
    if (command.size() != 3)
        return NegativeReply(command, card_error::kBadContactCmd);
    if (command == config_.powerDown) {
        powered_ = false;
        return PositiveReply(command, kStatus);
    }
    return powerOn(command, context);
}

std::string ContactStation::powerOn(std::string_view command, const StationContext &context) {
    if (!cardThere(context))
        return NegativeReply(command, card_error::kNoCard);
    // A mute card is not reset, but a slot that was already powered still loses power.
    if (mute_) {
        powered_ = false;
        return NegativeReply(command, card_error::kMute);
    }
    // Powering on an already powered slot also resets the card, so PIN verification is lost while
    // the retry counter stays.
    card_.reset();
    powered_ = true;
    return PositiveReply(command, kStatus, ToHex(card_.atr()));
}

std::string ContactStation::exchange(std::string_view command, const StationContext &context) {
    std::vector<uint8_t> apdu;
    if (!ParseHex(command.substr(3), ContactCard::kMaxApdu, apdu) || apdu.empty())
        return NegativeReply(command, card_error::kBadApdu);
    if (!cardThere(context))
        return NegativeReply(command, card_error::kNoCard);
    if (!powered_)
        return NegativeReply(command, card_error::kNotPowered);
    if (refuse_ != Refuse::Off) {
        // Once is used up only by an APDU that passed the earlier checks; one sent to an unpowered
        // slot leaves it armed.
        if (refuse_ == Refuse::Once)
            refuse_ = Refuse::Off;
        return NegativeReply(command, card_error::kApduRefused);
    }
    return PositiveReply(command, kStatus, ToHex(card_.transmit(apdu)));
}

std::optional<std::string> ContactStation::control(std::span<const std::string> words) {
    if (words.empty())
        return std::nullopt;
    const std::string &verb = words[0];
    // Stays empty unless there are exactly two words, so "mute on now" gets the usage reply.
    const std::string arg = words.size() == 2 ? words[1] : std::string();
    const std::string usage = "ERR usage: " + std::string(config_.name) + " ";
    const std::string done = "OK " + std::string(config_.name) + " " + verb;
    if (verb == "card") {
        if (arg == "none" || arg == "present") {
            chipPresent_ = arg == "present";
            if (!chipPresent_)
                powered_ = false;
            return done + " " + arg;
        }
        return usage + "card none|present";
    }
    if (verb == "mute") {
        if (arg == "on" || arg == "off") {
            mute_ = arg == "on";
            return done + " " + arg;
        }
        return usage + "mute on|off";
    }
    if (verb == "refuse") {
        if (arg == "once" || arg == "always" || arg == "off") {
            refuse_ = arg == "once" ? Refuse::Once : arg == "always" ? Refuse::Always : Refuse::Off;
            return done + " " + arg;
        }
        return usage + "refuse once|always|off";
    }
    if (verb == "default") {
        if (words.size() != 1)
            return usage + "default";
        // A new card restores the files and PIN tries, which a reset keeps; the presence, mute and
        // refuse settings are left alone.
        card_ = ContactCard(config_.profile());
        powered_ = false;
        return done;
    }
    return std::nullopt;
}

std::string ContactStation::describe() const {
    std::string line = chipPresent_ ? "card present" : "card none";
    line += powered_ ? ", powered" : ", unpowered";
    line += mute_ ? ", mute on" : ", mute off";
    line += refuse_ == Refuse::Off    ? ", refuse off"
            : refuse_ == Refuse::Once ? ", refuse once"
                                      : ", refuse always";
    line += ", PIN tries " + std::to_string(card_.pinTriesLeft());
    return line;
}

void ContactStation::cardRemoved() {
    if (config_.needsCardInReader)
        powered_ = false;
}

} // namespace qsim::cards
