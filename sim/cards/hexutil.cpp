/*
 * Converts between hex text and bytes. ParseHex checks the length limit and leaves the decoding to
 * ParseHexExact, which reads each character through HexDigit; ToHex goes the other way.
 */
#include "sim/cards/hexutil.h"

namespace qsim::cards {

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool ParseHexExact(std::string_view text, std::span<uint8_t> out) {
    if (text.size() != 2 * out.size())
        return false;
    for (size_t i = 0; i < out.size(); ++i) {
        const int high = HexDigit(text[2 * i]);
        const int low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        // The first digit is the high nibble: "4B" gives 4 << 4 | 11 = 0x4B.
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

bool ParseHex(std::string_view text, size_t maxBytes, std::vector<uint8_t> &out) {
    if (text.size() % 2 != 0 || text.size() / 2 > maxBytes)
        return false;
    // ParseHexExact stores bytes as it goes, so a bad digit late in the text comes after earlier
    // bytes were written. Decoding into a local vector keeps out unchanged on failure.
    std::vector<uint8_t> bytes(text.size() / 2);
    if (!ParseHexExact(text, bytes))
        return false;
    out = std::move(bytes);
    return true;
}

std::string ToHex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * bytes.size());
    for (uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

} // namespace qsim::cards
