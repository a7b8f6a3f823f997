/*
 * Turns the reader's contactless commands into calls on one simulated card. handle takes the C88
 * and CQ commands, sends the former to field and the latter to mifare, and reply maps card results
 * to reader replies. control serves the operator's words, which change the card, the key memory or
 * the injected authentication fault behind the same state. A card command needs the field on and a
 * card both present here and in the reader; authentication also needs a key loaded into
 * keyRegister_ first.
 */
#include "sim/cards/rf_station.h"

#include "sim/cards/hexutil.h"
#include "sim/cards/mifare_dump.h"

namespace qsim::cards {

namespace {

constexpr std::string_view kStatus = "00";
// Equals key A of MifareClassic::Default(). The two must stay the same for slot 0 to open the
// default card.
constexpr MifareClassic::Key kDefaultKey = {0x7A, 0x3C, 0x95, 0xE1, 0xD0, 0x4B};

// Two decimal digits, as the block number field of the commands.
std::optional<int> TwoDigits(std::string_view text) {
    // Checks for digits by hand, so signs and spaces are refused: "07" gives 7, while "7" and "+7"
    // fail.
    if (text.size() != 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9')
        return std::nullopt;
    return (text[0] - '0') * 10 + (text[1] - '0');
}

// Limits the number to 0..63, so block numbers reach the card already in range.
std::optional<int> Block(std::string_view text) {
    auto block = TwoDigits(text);
    if (!block || *block >= MifareClassic::kBlocks)
        return std::nullopt;
    return block;
}

// Needs exactly 2 * N digits; a shorter or longer text gives nullopt.
template <size_t N> std::optional<std::array<uint8_t, N>> HexBytes(std::string_view text) {
    std::array<uint8_t, N> bytes{};
    if (!ParseHexExact(text, bytes))
        return std::nullopt;
    return bytes;
}

// The words from index 1 on, joined by single spaces (a path may hold spaces).
std::string Rest(std::span<const std::string> words) {
    std::string text;
    for (size_t i = 1; i < words.size(); ++i) {
        // The space goes before every word but the first: "rf load my card.bin" gives "my
        // card.bin".
        if (i > 1)
            text += ' ';
        text += words[i];
    }
    return text;
}

const char *StateName(MifareClassic::State state) {
    switch (state) {
    case MifareClassic::State::Idle:
        return "idle";
    case MifareClassic::State::Ready:
        return "ready";
    case MifareClassic::State::Active:
        return "active";
    case MifareClassic::State::Authenticated:
        return "authenticated";
    case MifareClassic::State::Halt:
        return "halted";
    }
    return "?";
}

} // namespace

// Fills the key memory only. A key reaches keyRegister_, which authentication uses, by command 5
// or 6.
RfStation::RfStation() {
    keyMemory_.fill({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    keyMemory_[0] = kDefaultKey;
}

// Data is sent only with Ok. BadBlock shares the bad-format error, the one that mifare gives for a
// block number it cannot accept.
std::string RfStation::reply(std::string_view command, MifareClassic::Result result,
                             std::string_view data) {
    using R = MifareClassic::Result;
    switch (result) {
    case R::Ok:
        return PositiveReply(command, kStatus, data);
    case R::NoAnswer:
        return NegativeReply(command, card_error::kRfNoCard);
    case R::WrongState:
        return NegativeReply(command, card_error::kRfWrongState);
    case R::AuthFailed:
        return NegativeReply(command, card_error::kRfAuthFailed);
    case R::NotAuthenticated:
        return NegativeReply(command, card_error::kRfNotAuthenticated);
    case R::AccessDenied:
        return NegativeReply(command, card_error::kRfAccessDenied);
    case R::BadBlock:
        break;
    }
    return NegativeReply(command, card_error::kRfBadFormat);
}

std::optional<std::string> RfStation::handle(std::string_view command,
                                             const StationContext &context) {
    // Nullopt means the command is not for this station, unlike a malformed one of its own, which
    // gets a negative reply.
    if (!command.starts_with("C88") && !command.starts_with("CQ"))
        return std::nullopt;
    // Done before any command is looked at, so a card that was away starts from idle even if the
    // command itself does not concern it.
    if (!cardPresent_ || !context.cardInReader)
        card_.powerOff(); // out of the field
    if (command.starts_with("C88"))
        return field(command);
    return mifare(command, context);
}

// Switching off resets the card, while switching on leaves its state alone; a repeated "C881"
// therefore does not disturb a running session.
std::string RfStation::field(std::string_view command) {
    if (command.size() != 4 || (command[3] != '0' && command[3] != '1'))
        return NegativeReply(command, card_error::kRfBadFormat);
    fieldOn_ = command[3] == '1';
    if (!fieldOn_)
        card_.powerOff();
    return PositiveReply(command, kStatus);
}

// Works in two passes. The first switch parses the text and touches neither card nor fault; the
// second runs the command and may dereference uid, block and data because the first has set them.
// A malformed command is therefore reported before a missing field or card, and leaves the card's
// session as it was.
std::string RfStation::mifare(std::string_view command, const StationContext &context) {
    using R = MifareClassic::Result;
    const auto bad = [&] { return NegativeReply(command, card_error::kRfBadFormat); };
    if (command.size() < 3)
        return bad();
    const char op = command[2];

    // The key register and the key memory belong to the reader: no field or card needed.
    if (op == '5') {
        // 15 characters are "CQ5" and twelve hex digits. The length is tested first because substr
        // throws when its start lies past the end.
        auto key = command.size() == 15 ? HexBytes<6>(command.substr(3)) : std::nullopt;
        if (!key)
            return bad();
        keyRegister_ = *key;
        return PositiveReply(command, kStatus);
    }
    if (op == '6') {
        std::optional<int> slot = 0; // "CQ6" alone loads slot 0
        if (command.size() == 5)
            slot = TwoDigits(command.substr(3));
        else if (command.size() != 3)
            slot.reset();
        if (!slot || *slot >= static_cast<int>(kKeySlots))
            return bad();
        // Copies the key, so a later keymem command does not alter the register until it is loaded
        // again.
        keyRegister_ = keyMemory_[static_cast<size_t>(*slot)];
        return PositiveReply(command, kStatus);
    }

    // Everything else goes to the card: check the text first, then the field and the card.
    bool all = false;
    std::optional<MifareClassic::Uid> uid;
    std::optional<int> block;
    MifareClassic::KeyType keyType = MifareClassic::KeyType::A;
    std::optional<MifareClassic::Block> data;
    switch (op) {
    case '1': // request: 52 all (WUPA), 26 idle (REQA)
        if (command != "CQ152" && command != "CQ126")
            return bad();
        all = command == "CQ152";
        break;
    // all keeps its initial false here, which makes this the same request as "CQ126".
    case '?': // request idle
    case '4': // halt
        if (command.size() != 3)
            return bad();
        break;
    case '2': // anticollision, cascade level 1
        if (command != "CQ293")
            return bad();
        break;
    case '3': // select, cascade level 1, with the UID as eight hex digits
        // "CQ3", "93" and eight digits make 13 characters. The UID is assigned inside the
        // condition, after the length test has made the substr calls valid.
        if (command.size() != 13 || command.substr(3, 2) != "93" ||
            !(uid = HexBytes<4>(command.substr(5))))
            return bad();
        break;
    case '7': // authenticate: 60 key A / 61 key B, block, UID
        // "CQ760041A2B3C4D" selects key A, block 4 (so sector 1) and UID 1A2B3C4D.
        if (command.size() != 15 || !(block = Block(command.substr(5, 2))) ||
            !(uid = HexBytes<4>(command.substr(7))))
            return bad();
        if (command.substr(3, 2) == "61")
            keyType = MifareClassic::KeyType::B;
        else if (command.substr(3, 2) != "60")
            return bad();
        break;
    case '8': // read one block
        // "CQ80401" reads block 4; the final "01" is required.
        if (command.size() != 7 || !(block = Block(command.substr(3, 2))) ||
            command.substr(5, 2) != "01")
            return bad();
        break;
    case '9': { // write one block; the console sends a NUL after the 39 characters
        std::string_view text = command;
        if (text.size() == 40 && text.back() == '\0')
            text.remove_suffix(1);
        // 3 + 2 + 2 characters and 32 digits for the 16 bytes make 39.
        if (text.size() != 39 || !(block = Block(text.substr(3, 2))) || text.substr(5, 2) != "01" ||
            !(data = HexBytes<16>(text.substr(7))))
            return bad();
        break;
    }
    default:
        return bad();
    }

    // The field is tested before the card, so with both missing the reply is the field error.
    if (!fieldOn_)
        return NegativeReply(command, card_error::kRfFieldOff);
    if (!cardPresent_ || !context.cardInReader)
        return NegativeReply(command, card_error::kRfNoCard);

    switch (op) {
    case '1':
    case '?': {
        // An answered request returns the ATQA bytes as stored, low byte first: "0400".
        const R r = card_.request(all);
        return reply(command, r, r == R::Ok ? ToHex(MifareClassic::kAtqa) : "");
    }
    case '2': {
        MifareClassic::Uid found{};
        const R r = card_.anticollision(found);
        return reply(command, r, r == R::Ok ? ToHex(found) : "");
    }
    case '3': {
        const R r = card_.select(*uid);
        const uint8_t sak[] = {MifareClassic::kSak};
        return reply(command, r, r == R::Ok ? ToHex(sak) : "");
    }
    case '4':
        return reply(command, card_.halt());
    case '7':
        // The fault comes before the key check, so it acts even with no key loaded. "Once" is used
        // up only by a well-formed authentication that gets past the field and card tests.
        if (authFault_ != AuthFault::Off) {
            if (authFault_ == AuthFault::Once)
                authFault_ = AuthFault::Off;
            return reply(command, card_.rejectAuthentication());
        }
        // The same error code as a wrong key, but the card never hears of it and keeps its state,
        // whereas a wrong key ends the session.
        if (!keyRegister_) // no key loaded: the reader cannot authenticate
            return NegativeReply(command, card_error::kRfAuthFailed);
        return reply(command, card_.authenticate(keyType, *block, *keyRegister_, *uid));
    case '8': {
        MifareClassic::Block out{};
        const R r = card_.read(*block, out);
        return reply(command, r, r == R::Ok ? ToHex(out) : "");
    }
    case '9':
        return reply(command, card_.write(*block, *data));
    }
    return bad();
}

// Returns an "OK" or "ERR" line, or nullopt for no words or an unknown verb.
std::optional<std::string> RfStation::control(std::span<const std::string> words) {
    if (words.empty())
        return std::nullopt;
    const std::string &verb = words[0];
    // Stays empty unless there is exactly one argument, so that extra words lead to the usage line
    // instead of being ignored.
    const std::string arg = words.size() == 2 ? words[1] : std::string();
    if (verb == "card") {
        if (arg != "none" && arg != "present")
            return "ERR usage: rf card none|present";
        cardPresent_ = arg == "present";
        // Both directions reset the session, so a card put back starts idle. The image is kept.
        card_.powerOff();
        return "OK rf card " + arg;
    }
    if (verb == "load" || verb == "save") {
        const std::string path = Rest(words);
        if (path.empty())
            return "ERR usage: rf " + verb + " PATH";
        std::string error;
        if (verb == "save") {
            if (!SaveDumpFile(path, card_.image(), &error))
                return "ERR rf save: " + error;
            return "OK rf saved " + path;
        }
        // card_ is replaced only after a successful load; on an error the old card and its session
        // go on. Presence, field and keys are not changed by a load.
        auto image = LoadDumpFile(path, &error);
        if (!image)
            return "ERR rf load: " + error;
        card_ = MifareClassic(*image); // a new card: idle, nothing authenticated
        std::string answer = "OK rf loaded " + path + ", UID " + ToHex(card_.uid());
        // Blocked sectors are only a warning, since the rest of the card still works.
        if (const uint16_t blocked = MifareClassic::BlockedSectors(*image)) {
            answer += "; blocked sectors (bad access bits):";
            for (int sector = 0; sector < MifareClassic::kSectors; ++sector)
                if (blocked & (1u << sector)) {
                    answer += ' ';
                    answer += std::to_string(sector);
                }
        }
        return answer;
    }
    // A single digit is padded, so "7" and "07" both mean slot 7. Both arguments are parsed before
    // anything is stored.
    if (verb == "keymem") {
        const auto slot = words.size() == 3
                              ? TwoDigits(words[1].size() == 1 ? "0" + words[1] : words[1])
                              : std::nullopt;
        const auto key = words.size() == 3 ? HexBytes<6>(words[2]) : std::nullopt;
        if (!slot || *slot >= static_cast<int>(kKeySlots) || !key)
            return "ERR usage: rf keymem N HEX12 (N 0..15, twelve hex digits)";
        keyMemory_[static_cast<size_t>(*slot)] = *key;
        return "OK rf keymem " + std::to_string(*slot) + " " + ToHex(*key);
    }
    if (verb == "auth-fail") {
        if (arg != "once" && arg != "always" && arg != "off")
            return "ERR usage: rf auth-fail once|always|off";
        authFault_ = arg == "once"     ? AuthFault::Once
                     : arg == "always" ? AuthFault::Always
                                       : AuthFault::Off;
        return "OK rf auth-fail " + arg;
    }
    if (verb == "default") {
        if (words.size() != 1)
            return "ERR usage: rf default";
        // Discards what was written to the card, but leaves the key memory, the key register and
        // the fault setting.
        card_ = MifareClassic();
        return "OK rf default";
    }
    return std::nullopt;
}

// Shows the image's UID even when the card is absent. After a request to the default card with no
// key loaded: "field on, card present, UID 1A2B3C4D, state ready, no key, auth-fail off".
std::string RfStation::describe() const {
    std::string line = "field ";
    line += fieldOn_ ? "on" : "off";
    line += cardPresent_ ? ", card present" : ", card none";
    line += ", UID " + ToHex(card_.uid());
    line += ", state ";
    line += StateName(card_.state());
    if (auto sector = card_.authenticatedSector())
        line += " (sector " + std::to_string(*sector) + ")";
    line += keyRegister_ ? ", key " + ToHex(*keyRegister_) : ", no key";
    line += authFault_ == AuthFault::Off    ? ", auth-fail off"
            : authFault_ == AuthFault::Once ? ", auth-fail once"
                                            : ", auth-fail always";
    return line;
}

// Resets the session at once, without waiting for the next command to notice the absence.
// cardPresent_ is left alone, as it belongs to the "card" verb.
void RfStation::cardRemoved() {
    card_.powerOff();
}

} // namespace qsim::cards
