// A station of the simulated reader: the part of the device model that owns a group of command
// texts (transport, magnetic head, contact slots, contactless field) and answers them.
#pragma once

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qsim {

// What a station may know of the rest of the device when it answers.
struct StationContext {
    bool cardInReader = false; // a card has been drawn in and is neither ejected nor removed
};

class Station {
  public:
    virtual ~Station() = default;
    // Name of the station on the control channel ("transport", "mag", "icc", "sam", "rf").
    virtual std::string_view name() const = 0;
    // The reply text for a command text this station owns; nullopt when it does not own it.
    virtual std::optional<std::string> handle(std::string_view command,
                                              const StationContext &context) = 0;
    // A control command addressed to this station (the words after its name). Returns the
    // answer line, or nullopt for a command it does not know.
    virtual std::optional<std::string> control(std::span<const std::string> words) {
        (void)words;
        return std::nullopt;
    }
    // One line of state for the control channel's "status".
    virtual std::string describe() const { return {}; }
    // The card left the reader (ejected or removed): drop power, selection, authentication.
    virtual void cardRemoved() {}
};

// "P", the two characters after the command letter, two status characters, then the data.
inline std::string PositiveReply(std::string_view command, std::string_view status,
                                 std::string_view data = {}) {
    std::string reply = "P";
    reply += command.size() > 1 ? command[1] : '0';
    reply += command.size() > 2 ? command[2] : '0';
    reply += status.substr(0, 2);
    reply.append(2 - std::min<size_t>(status.size(), 2), '0');
    reply += data;
    return reply;
}

// "N", the two characters after the command letter, and a two-digit error code.
inline std::string NegativeReply(std::string_view command, int code) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02d", code % 100);
    std::string reply = "N";
    reply += command.size() > 1 ? command[1] : '0';
    reply += command.size() > 2 ? command[2] : '0';
    reply += digits;
    return reply;
}

} // namespace qsim
