/*
 * Offers each command text to a list of stations in turn and returns the first reply, or a refusal
 * when none answers. Control words go either to the transport or to the station they name. The
 * transport is shared: some stations are built on it, its card state goes into the context of each
 * command, and its card-left event is passed on to every station.
 */
#include "sim/device.h"

#include "sim/cards/cards.h"
#include "sim/codes.h"
#include "sim/magnetic.h"

namespace qsim {

Device::Device() {
    build();
}

Device::~Device() = default;

void Device::build() {
    // Stations built on transport_ go before it is replaced. The new transport has its listener
    // set again below, and the listener reads stations_ only when called.
    stations_.clear();
    transport_ = Transport();
    stations_.push_back(std::make_unique<SetupStation>());
    stations_.push_back(std::make_unique<TransportStation>(transport_));
    stations_.push_back(std::make_unique<SensorStation>(transport_));
    stations_.push_back(std::make_unique<MagStation>());
    stations_.push_back(MakeIccStation());
    stations_.push_back(MakeSamStation());
    stations_.push_back(MakeRfStation());
    transport_.setCardLeftListener([this] {
        for (const auto &station : stations_)
            station->cardRemoved();
    });
}

void Device::reset() {
    build();
}

std::string Device::execute(std::string_view command) {
    // This comes before the context is filled, so the stations see the card state as it stands
    // after the transport's own step.
    transport_.beforeCommand(command);
    StationContext context;
    context.cardInReader = transport_.cardInReader();
    for (const auto &station : stations_) {
        std::optional<std::string> reply = station->handle(command, context);
        if (reply)
            return *reply;
    }
    return NegativeReply(command, kErrUnknownCommand);
}

std::optional<std::string> Device::control(std::span<const std::string> words) {
    if (words.empty())
        return std::nullopt;
    if (words[0] == "card" || words[0] == "polls" || words[0] == "reinsert")
        return transport_.control(words);
    for (const auto &station : stations_) {
        if (station->name() != words[0])
            continue;
        std::optional<std::string> answer = station->control(words.subspan(1));
        // The name matched, so the failure is reported here; nullopt is kept for a first word that
        // nobody owns.
        if (!answer)
            return "ERR " + std::string(station->name()) + " does not know that command";
        return answer;
    }
    return std::nullopt;
}

// Stations with an empty state are left out, and the rest are joined with "; ".
std::string Device::describe() const {
    std::string text;
    for (const auto &station : stations_) {
        std::string state = station->describe();
        if (state.empty())
            continue;
        if (!text.empty())
            text += "; ";
        text += std::string(station->name()) + ": " + state;
    }
    return text;
}

} // namespace qsim
