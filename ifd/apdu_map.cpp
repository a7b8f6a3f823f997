#include "ifd/apdu_map.h"
#include "link/hexcodec.h"

#include <algorithm>

namespace qifd {

namespace {

bool Digit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

std::optional<Reply> ParseReply(std::string_view command, std::string_view reply) {
    if (command.size() < 3 || reply.size() < 5 || reply[1] != command[1] || reply[2] != command[2])
        return std::nullopt;
    Reply parsed;
    if (reply[0] == 'P') {
        parsed.positive = true;
        parsed.data = reply.substr(5);
        return parsed;
    }
    if (reply[0] != 'N' || reply.size() != 5 || !Digit(reply[3]) || !Digit(reply[4]))
        return std::nullopt;
    parsed.code = (reply[3] - '0') * 10 + (reply[4] - '0');
    return parsed;
}

std::optional<std::vector<uint8_t>> HexBytes(std::string_view text, size_t maxBytes) {
    if (text.size() % 2 != 0 || text.size() / 2 > maxBytes)
        return std::nullopt;
    std::vector<uint8_t> bytes(text.size() / 2);
    if (StrictHexToBytes(text, bytes.data(), bytes.size()) < 0)
        return std::nullopt;
    return bytes;
}

std::string HexText(std::span<const uint8_t> bytes) {
    std::string text(bytes.size() * 2 + 1, '\0'); // the digits and the NUL the codec writes
    BytesToHexText(bytes.data(), bytes.size(), text.data());
    text.pop_back();
    return text;
}

std::array<uint8_t, 20> ContactlessAtr() {
    // T0 8F: TD1 follows, 15 historical bytes. TD1 80: TD2 follows, T=0. TD2 01: T=1.
    // Historical bytes: category 80, then the tag 4F (application identifier) of length 0C:
    // the registered identifier A0 00 00 03 06, the standard 03 (ISO 14443 A part 3), the card
    // name 00 01 (Mifare Classic 1K) and four bytes RFU.
    std::array<uint8_t, 20> atr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                                   0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    uint8_t tck = 0;
    for (size_t i = 1; i + 1 < atr.size(); ++i)
        tck ^= atr[i];
    atr.back() = tck;
    return atr;
}

std::variant<PseudoApdu, StatusWord> ParsePseudoApdu(std::span<const uint8_t> apdu) {
    if (apdu.size() < 4)
        return kSwWrongLength;
    if (apdu[0] != 0xFF)
        return kSwClassNotSupported;
    const uint8_t ins = apdu[1], p1 = apdu[2], p2 = apdu[3];
    const size_t size = apdu.size();
    // Case 2 (header and Le) or case 1 (header alone, Le taken as 00).
    const auto le = [&]() -> std::optional<size_t> {
        if (size == 4)
            return 0;
        if (size == 5)
            return apdu[4];
        return std::nullopt;
    };
    // Case 3: header, Lc and exactly Lc bytes.
    const auto body = [&]() -> std::optional<std::span<const uint8_t>> {
        if (size < 5 || size != 5u + apdu[4])
            return std::nullopt;
        return apdu.subspan(5);
    };

    switch (ins) {
    case 0xCA: { // GET DATA: P1 00 the UID, P1 01 the ATS (a Mifare Classic has none)
        const auto n = le();
        if (!n)
            return kSwWrongLength;
        if (p2 != 0x00 || p1 > 0x01)
            return kSwWrongParameters;
        if (p1 == 0x01)
            return kSwNotSupported;
        return GetUid{*n};
    }
    case 0x82: { // LOAD KEYS: P1 key structure, P2 key number, Lc 06 and the key
        if (p1 & 0x80)
            return kSwReaderKey;
        if (p1 & 0x40)
            return kSwSecured;
        if (p1 & 0x20)
            return kSwNonVolatile;
        if (p1 != 0x00)
            return kSwWrongParameters;
        const auto data = body();
        if (!data)
            return kSwWrongLength;
        if (data->size() != 6)
            return kSwKeyLength;
        if (p2 >= kKeySlots)
            return kSwKeyNumber;
        LoadKey load{p2, {}};
        std::copy(data->begin(), data->end(), load.key.begin());
        return load;
    }
    case 0x86: { // GENERAL AUTHENTICATE: 01, block MSB, block LSB, key type, key number
        if (p1 != 0x00 || p2 != 0x00)
            return kSwWrongParameters;
        const auto data = body();
        if (!data || data->size() != 5)
            return kSwWrongLength;
        const auto &d = *data;
        if (d[0] != 0x01)
            return kSwWrongParameters;
        if (d[3] != kKeyA && d[3] != kKeyB)
            return kSwKeyType;
        if (d[4] >= kKeySlots)
            return kSwKeyNumber;
        const int block = d[1] << 8 | d[2];
        if (block >= kBlocks)
            return kSwNoSuchBlock;
        return Authenticate{block, d[3], d[4]};
    }
    case 0xB0: { // READ BINARY: block P1 P2, Le
        const auto n = le();
        if (!n)
            return kSwWrongLength;
        const int block = p1 << 8 | p2;
        if (block >= kBlocks)
            return kSwNoSuchBlock;
        return ReadBlock{block, *n};
    }
    case 0xD6: { // UPDATE BINARY: block P1 P2, Lc 10 and the block
        const auto data = body();
        if (!data || data->size() != kBlockSize)
            return kSwWrongLength;
        const int block = p1 << 8 | p2;
        if (block >= kBlocks)
            return kSwNoSuchBlock;
        UpdateBlock update{block, {}};
        std::copy(data->begin(), data->end(), update.data.begin());
        return update;
    }
    default:
        return kSwInsNotSupported;
    }
}

StatusWord ContactlessRefusal(int code) {
    switch (code) {
    case code::kRfNoCard:
    case code::kRfFieldOff:
    case code::kRfAuthFailed:
        return kSwNoInformation;
    case code::kRfWrongState:
    case code::kRfAccessDenied:
    case code::kRfNotAuthenticated:
        return kSwSecurity;
    case code::kUnknownCommand:
        return kSwNotSupported;
    default:
        return kSwNoDiagnosis;
    }
}

ContactRefusal ContactApduRefusal(int code) {
    switch (code) {
    case code::kNoCard:
        return {ContactOutcome::NoCard, {}};
    case code::kApduRefused:
        return {ContactOutcome::Status, kSwNoDiagnosis};
    case code::kBadApdu:
        return {ContactOutcome::Status, kSwWrongLength};
    default: // unpowered, unknown command, anything else: the exchange failed
        return {ContactOutcome::Failed, {}};
    }
}

} // namespace qifd
