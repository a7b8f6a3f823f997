/*
 * Models a card moving through a reader and answers the host's commands from that model. Transport
 * keeps the card position, the armed entry and the poll countdown; host commands and control words
 * both change this state, and its position changes go through moveTo except where a card is placed
 * in the front mouth. beforeCommand has to run ahead of handle, so that a travelling card is
 * settled before a new command acts on it. SensorStation reads the same Transport to derive its
 * bytes unless raw ones are forced, while SetupStation keeps no state.
 */
#include "sim/transport.h"

#include <cstdio>

#include "sim/codes.h"
#include "sim/words.h"

namespace qsim {

namespace {

struct PositionInfo {
    CardPosition position;
    std::string_view name;
    SensorBytes sensors;
};

// Along the card path from the front: UT1 in the front mouth, PT1 to PT5 along the path, UT2 in
// the rear mouth, ST1 when the IC contacts have landed on the card. Bit 7 of the path byte is
// unused and always set, which keeps the byte clear of the frame's control characters.
constexpr uint8_t kPathIdle = 0x80 | 0x40 | 0x1F; // nothing seen
// Bit mask of path sensor n, which must be 1 to 5: PT(3) is 1 << 2, or 0x04.
constexpr uint8_t PT(int n) {
    return static_cast<uint8_t>(1u << (n - 1));
}
// The two mouth sensors have opposite polarity: a card clears the UT1 bit but sets the UT2 bit, so
// kPathIdle contains 0x40 and not 0x20.
constexpr uint8_t kUT1 = 0x40, kUT2 = 0x20;

// Seeing a card clears PT bits from the idle value 0xDF. Inside clears PT2 and PT3 (0x06) and
// gives 0xD9; the rear gate clears PT5 (0x10) and sets UT2, giving 0xEF. The None row must stay
// first, because Info falls back to it.
constexpr PositionInfo kPositions[] = {
    {CardPosition::None, "none", {kPathIdle, '0'}},
    {CardPosition::FrontGate, "front-gate", {kPathIdle & ~(kUT1 | PT(1)), '0'}},
    {CardPosition::FrontHeld, "front-held", {kPathIdle & ~(kUT1 | PT(1) | PT(2)), '0'}},
    {CardPosition::Inside, "inside", {kPathIdle & ~(PT(2) | PT(3)), '0'}},
    {CardPosition::Ic, "ic", {kPathIdle & ~(PT(3) | PT(4)), '2'}},
    {CardPosition::RearHeld, "rear-held", {kPathIdle & ~(PT(4) | PT(5)), '0'}},
    {CardPosition::RearGate, "rear-gate", {(kPathIdle & ~PT(5)) | kUT2, '0'}},
};

const PositionInfo &Info(CardPosition position) {
    for (const PositionInfo &info : kPositions)
        if (info.position == position)
            return info;
    return kPositions[0];
}

// These queries leave a travelling card on its way; any other command makes it arrive first.
bool IsStatusQuery(std::string_view command) {
    return command == "C10" || command == "C11" || command == "C<1";
}

std::string HexByte(uint8_t value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

} // namespace

std::string_view PositionName(CardPosition position) {
    return Info(position).name;
}

std::optional<CardPosition> ParsePosition(std::string_view name) {
    for (const PositionInfo &info : kPositions)
        if (info.name == name)
            return info.position;
    return std::nullopt;
}

SensorBytes SensorsFor(CardPosition position) {
    return Info(position).sensors;
}

bool Transport::cardInReader() const {
    switch (position_) {
    case CardPosition::FrontHeld:
    case CardPosition::Inside:
    case CardPosition::Ic:
    case CardPosition::RearHeld:
        return true;
    default:
        return false;
    }
}

// '0' no card, '1' a card in a mouth (also while it is drawn in), '2' a card inside at a
// station, '3' a card held at an exit.
char Transport::cardStatus() const {
    switch (position_) {
    case CardPosition::None:
        return '0';
    case CardPosition::FrontGate:
    case CardPosition::RearGate:
        return '1';
    case CardPosition::Inside:
    case CardPosition::Ic:
        return '2';
    case CardPosition::FrontHeld:
    case CardPosition::RearHeld:
        return '3';
    }
    return '0';
}

// The listener runs only on a change from in the reader to out of it, so front-held to front-gate
// reports a departure and front-gate to rear-gate does not. The position is stored before the
// call, so the listener already sees the new one.
void Transport::moveTo(CardPosition position) {
    bool wasIn = cardInReader();
    position_ = position;
    if (wasIn && !cardInReader() && cardLeft_)
        cardLeft_();
}

// Ends the entry at the station its kind calls for. The target is worked out first because entry_
// is cleared on the next line.
void Transport::arrive() {
    CardPosition target = entry_ == Entry::Magnetic ? CardPosition::Inside : CardPosition::Ic;
    entry_ = Entry::None;
    offered_ = false;
    moveTo(target);
}

// Arms the entry even when no card is ready; it then stays armed until a card is offered, which
// makes travelling() true.
void Transport::startEntry(Entry entry) {
    entry_ = entry;
    pollsLeft_ = polls_;
    if (position_ == CardPosition::FrontGate && offered_)
        return;
    // The card that was ejected comes back through the front as if the operator pushed it in.
    if (autoReinsert_ &&
        (position_ == CardPosition::FrontGate || position_ == CardPosition::RearGate)) {
        // Set directly rather than through moveTo: the card was in a mouth, so it was not in the
        // reader and no departure is due.
        position_ = CardPosition::FrontGate;
        offered_ = true;
    }
}

// Without this, an eject during travel would go from front gate to front gate and the listener
// would never hear of the card. With it, the card arrives first and the eject then counts as
// leaving.
void Transport::beforeCommand(std::string_view command) {
    if (travelling() && !IsStatusQuery(command))
        arrive();
}

std::optional<std::string> Transport::handle(std::string_view command) {
    if (command == "C10" || command == "C11") {
        // Only C10 advances the countdown; C11 reports without changing anything. With polls at 2,
        // the first two C10 after the entry command answer "11" while the count falls to 0, and
        // the third lets a magnetic or IC entry arrive and answers "02".
        if (command == "C10" && travelling()) {
            if (pollsLeft_ == 0)
                arrive();
            else
                --pollsLeft_;
        }
        char status[2] = {entry_ != Entry::None ? '1' : '0', cardStatus()};
        return PositiveReply(command, std::string_view(status, 2));
    }
    if (command == "C20" || command == "C22") {
        Entry entry = command == "C20" ? Entry::Magnetic : Entry::Ic;
        // A card already inside moves to the new station at once, with no polls to wait for.
        if (cardInReader()) {
            entry_ = entry;
            arrive();
        } else {
            startEntry(entry);
        }
        return PositiveReply(command, "00");
    }
    CardPosition target;
    if (command == "C30") {
        target = CardPosition::FrontGate;
    } else if (command == "C31") {
        target = CardPosition::RearGate;
    } else if (command.size() == 3 && command[0] == 'C' && command[1] == '5' && command[2] >= '0' &&
               command[2] <= '5') {
        static constexpr CardPosition kParks[] = {
            CardPosition::FrontGate, CardPosition::FrontHeld, CardPosition::Inside,
            CardPosition::Ic,        CardPosition::RearHeld,  CardPosition::RearGate,
        };
        // The digit indexes the table, so its order must follow C50 to C55: '3' - '0' is 3, the IC
        // position.
        target = kParks[command[2] - '0'];
    } else {
        return std::nullopt;
    }
    // With no card to move, the command fails, yet it still cancels an armed entry.
    if (position_ == CardPosition::None) {
        entry_ = Entry::None;
        return NegativeReply(command, kErrNoCard);
    }
    entry_ = Entry::None;
    offered_ = false;
    moveTo(target);
    return PositiveReply(command, "00");
}

std::optional<std::string> Transport::control(std::span<const std::string> words) {
    if (words.size() == 2 && words[0] == "card" && words[1] == "insert") {
        if (cardInReader())
            return "ERR a card is in the reader at " + std::string(PositionName(position_));
        // An entry armed earlier is kept, so the card starts travelling at once with a fresh
        // countdown.
        position_ = CardPosition::FrontGate;
        offered_ = true;
        pollsLeft_ = polls_;
        return "OK card offered at the front gate";
    }
    if (words.size() == 2 && words[0] == "card" && words[1] == "remove") {
        // entry_ is left alone here, so an armed entry still waits for the next card inserted.
        offered_ = false;
        moveTo(CardPosition::None);
        return "OK no card";
    }
    if (words.size() == 3 && words[0] == "card" && words[1] == "at") {
        std::optional<CardPosition> position = ParsePosition(words[2]);
        if (!position)
            return "ERR positions: none front-gate front-held inside ic rear-held rear-gate";
        // Placing a card by hand cancels the entry, and a card put at the front gate this way is
        // not offered.
        entry_ = Entry::None;
        offered_ = false;
        moveTo(*position);
        return "OK card at " + std::string(PositionName(position_));
    }
    if (words.size() == 2 && words[0] == "polls") {
        std::optional<uint32_t> polls = ParseUint(words[1], kMaxPolls);
        if (!polls)
            return "ERR polls takes a number from 0 to " + std::to_string(kMaxPolls);
        // Takes effect at the next entry command or card insert; a countdown already running keeps
        // its value.
        polls_ = *polls;
        return "OK polls " + std::to_string(polls_);
    }
    if (words.size() == 2 && words[0] == "reinsert" && (words[1] == "on" || words[1] == "off")) {
        autoReinsert_ = words[1] == "on";
        return "OK reinsert " + words[1];
    }
    if (!words.empty() && (words[0] == "card" || words[0] == "polls" || words[0] == "reinsert"))
        return "ERR usage: card insert|remove|at POSITION, polls N, reinsert on|off";
    return std::nullopt;
}

std::string Transport::describe() const {
    std::string text = "card=" + std::string(PositionName(position_));
    if (position_ == CardPosition::FrontGate && offered_)
        text += "(offered)";
    text += " entry=";
    text += entry_ == Entry::None ? "none" : entry_ == Entry::Magnetic ? "magnetic" : "ic";
    if (travelling())
        text += " polls-left=" + std::to_string(pollsLeft_);
    text += " polls=" + std::to_string(polls_);
    text += autoReinsert_ ? " reinsert=on" : " reinsert=off";
    return text;
}

std::optional<std::string> SensorStation::handle(std::string_view command, const StationContext &) {
    if (command != "C<1")
        return std::nullopt;
    // Forced bytes win over the card position and stay through card movements until "auto" clears
    // them.
    SensorBytes bytes = forced_ ? *forced_ : SensorsFor(transport_.position());
    char status[2] = {static_cast<char>(bytes.path), static_cast<char>(bytes.other)};
    return PositiveReply(command, std::string_view(status, 2));
}

std::optional<std::string> SensorStation::control(std::span<const std::string> words) {
    if (words.size() == 1 && words[0] == "auto") {
        forced_.reset();
        return "OK sensors follow the card";
    }
    if (words.size() == 3 && words[0] == "raw") {
        std::optional<uint8_t> path = ParseHexByte(words[1]);
        std::optional<uint8_t> other = ParseHexByte(words[2]);
        if (!path || !other)
            return "ERR usage: sensors raw HH HH (two hex bytes)";
        if (*path == 0x03 || *other == 0x03)
            return "ERR 03 would end the reply frame early (it is the ETX)";
        forced_ = SensorBytes{*path, *other};
        return "OK sensors raw " + HexByte(*path) + " " + HexByte(*other);
    }
    return "ERR usage: sensors raw HH HH | sensors auto";
}

std::string SensorStation::describe() const {
    SensorBytes bytes = forced_ ? *forced_ : SensorsFor(transport_.position());
    return std::string(forced_ ? "raw " : "auto ") + HexByte(bytes.path) + " " +
           HexByte(bytes.other);
}

// Matches on the prefix alone, so whatever follows "C0" gets the same positive answer and changes
// nothing.
std::optional<std::string> SetupStation::handle(std::string_view command, const StationContext &) {
    if (command.size() >= 2 && command[0] == 'C' && command[1] == '0')
        return PositiveReply(command, "00");
    return std::nullopt;
}

} // namespace qsim
