/*
 * Converts between bytes and hexadecimal text, with one character classifier under both parsers.
 * HexDigitValue keeps its two markers above 15, the largest digit value, so the strict parser
 * rejects both with one comparison while the lenient one tells them apart.
 */
#include "link/hexcodec.h"

#include <climits>

namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";

} // namespace

uint8_t HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    if (c == ' ' || c == ',')
        return HEX_SEPARATOR;
    return HEX_END;
}

int StrictHexToBytes(std::string_view text, uint8_t *bytes, size_t capacity) {
    // The last bound keeps the byte count within the int that is returned.
    if (text.size() % 2 != 0 || text.size() / 2 > capacity ||
        text.size() / 2 > static_cast<size_t>(INT_MAX))
        return -1;
    // A full pass before the first store: a bad last character must leave bytes untouched.
    for (const char c : text)
        if (HexDigitValue(c) > 15)
            return -1;
    for (size_t i = 0; i < text.size() / 2; ++i)
        bytes[i] =
            static_cast<uint8_t>(HexDigitValue(text[2 * i]) << 4 | HexDigitValue(text[2 * i + 1]));
    return static_cast<int>(text.size() / 2);
}

int HexTextToBytes(const char *text, uint8_t *bytes) {
    if (text == nullptr || bytes == nullptr)
        return 0;
    size_t stored = 0;
    bool haveHigh = false;
    uint8_t high = 0;
    for (const char *p = text;; ++p) {
        const uint8_t value = HexDigitValue(*p);
        // The terminating NUL lands here too, which ends the otherwise unbounded loop.
        if (value == HEX_END)
            break;
        if (value == HEX_SEPARATOR)
            continue;
        // The high digit waits across separators: "4 1,5" stores 0x41, and the 5 is never stored.
        if (!haveHigh) {
            high = value;
            haveHigh = true;
            continue;
        }
        bytes[stored++] = static_cast<uint8_t>(high << 4 | value);
        haveHigh = false;
        if (stored == HEX_MAX_BYTES)
            break;
    }
    return static_cast<int>(stored);
}

void BytesToHexText(const uint8_t *bytes, size_t count, char *text) {
    if (text == nullptr)
        return;
    char *out = text;
    // Null bytes skip the loop whatever count says, leaving an empty, terminated text.
    for (size_t i = 0; bytes != nullptr && i < count; ++i) {
        *out++ = kUpperDigits[bytes[i] >> 4];
        *out++ = kUpperDigits[bytes[i] & 0x0F];
    }
    *out = '\0';
}

void SpaceHexPairs(const char *source, size_t length, char *text) {
    if (text == nullptr)
        return;
    char *out = text;
    // "ABCDE" becomes "AB CD E": spaces go in at i = 2 and i = 4.
    for (size_t i = 0; source != nullptr && i < length; ++i) {
        // A space opens every pair but the first, so none trails the last pair or an odd
        // last character.
        if (i > 0 && i % 2 == 0)
            *out++ = ' ';
        *out++ = source[i];
    }
    *out = '\0';
}
