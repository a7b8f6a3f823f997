/*
 * Checks the hex codec against tables of inputs with known results: text to bytes through a
 * lenient and a strict reader, bytes to text, and text spread into pairs. The lenient reader stops
 * at the first character that is neither digit nor separator and keeps the bytes it has; the
 * strict one refuses the whole text with -1. The table tests fill the output with a canary byte
 * before the call, then look at the result and at the bytes behind it, so a write too far fails
 * even when the result is right. A round trip ties both directions together.
 */
#include "link/hexcodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A byte that still holds this value counts as not written; a stray write of the very same value
// would go unnoticed.
constexpr uint8_t kCanary = 0xA5;
// Extra room behind the output, so that a small overrun lands in memory the test owns and can
// inspect.
constexpr size_t kCanaryRoom = 16;

TEST(HexDigitValue, EveryCharacter) {
    for (int c = 0; c < 256; ++c) {
        // Where char is signed, values from 128 up turn negative here: 0xC3 arrives as -61 and
        // must still give HEX_END.
        const char ch = static_cast<char>(c);
        // The default covers the NUL too, so the end of a text and a foreign character stop a
        // reader alike.
        uint8_t want = HEX_END;
        if (c >= '0' && c <= '9')
            want = static_cast<uint8_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            want = static_cast<uint8_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            want = static_cast<uint8_t>(c - 'a' + 10);
        else if (c == ' ' || c == ',')
            want = HEX_SEPARATOR;
        EXPECT_EQ(HexDigitValue(ch), want) << "character " << c;
    }
}

struct TextCase {
    const char *name;
    std::string text;
    // Its size is also the count the call must return.
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> Repeat(uint8_t value, size_t count) {
    return std::vector<uint8_t>(count, value);
}

TEST(HexTextToBytes, Cases) {
    // Separators do not close a pair: "1,2,3,4" gives 0x12 0x34. A digit left without a partner is
    // dropped, so 511 digits make 255 bytes, and digits past the 512th are ignored.
    const std::vector<TextCase> cases = {
        {"spaced", "00 84 00 00 08", {0x00, 0x84, 0x00, 0x00, 0x08}},
        {"compact", "0084000008", {0x00, 0x84, 0x00, 0x00, 0x08}},
        {"separator inside a pair", "0 0 8 4", {0x00, 0x84}},
        {"commas", "1,2,3,4", {0x12, 0x34}},
        {"odd digit dropped", "123", {0x12}},
        {"line break ends", "A1B2\nC3D4", {0xA1, 0xB2}},
        {"empty", "", {}},
        {"separators alone", " , ,, ", {}},
        {"minus ends", "FF-FF", {0xFF}},
        {"letter G ends", "12G34", {0x12}},
        {"lower and upper case", "aBcD eF", {0xAB, 0xCD, 0xEF}},
        {"600 digits", std::string(600, '7'), Repeat(0x77, 256)},
        {"512 digits", std::string(512, 'f'), Repeat(0xFF, 256)},
        {"511 digits", std::string(511, '1'), Repeat(0x11, 255)},
        {"separators after the limit", std::string(512, '0') + " , 12", Repeat(0x00, 256)},
        {"high byte ends",
         "12\xC3\xA9"
         "34",
         {0x12}},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[HEX_MAX_BYTES + kCanaryRoom];
        std::memset(out, kCanary, sizeof out);
        const int n = HexTextToBytes(c.text.c_str(), out);
        // Must stop the test on a mismatch, since n bounds the range built next.
        ASSERT_EQ(n, static_cast<int>(c.bytes.size()));
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes);
        // Only the returned count is written: the rest of the 256 bytes and beyond keep the canary.
        for (size_t i = static_cast<size_t>(n); i < sizeof out; ++i)
            ASSERT_EQ(out[i], kCanary) << "byte " << i << " written";
    }
}

TEST(HexTextToBytes, NullTextGivesNothing) {
    uint8_t out[HEX_MAX_BYTES];
    EXPECT_EQ(HexTextToBytes(nullptr, out), 0);
}

TEST(BytesToHexText, CasesAndCanary) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::string text;
    };
    std::vector<uint8_t> all(256);
    std::string allText;
    for (int i = 0; i < 256; ++i) {
        all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
        static const char digits[] = "0123456789ABCDEF";
        // High half first: 171 is 0xAB, so digits[10] and then digits[11] give "AB".
        allText += digits[i >> 4];
        allText += digits[i & 15];
    }
    const std::vector<Case> cases = {
        {{0x0A, 0xFF}, "0AFF"},
        {{}, ""},
        {{0x00}, "00"},
        {all, allText},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> out(2 * c.bytes.size() + 1 + kCanaryRoom, static_cast<char>(kCanary));
        // For the empty row data() may be null with a count of 0; the terminating NUL is still
        // expected.
        BytesToHexText(c.bytes.data(), c.bytes.size(), out.data());
        EXPECT_EQ(std::string(out.data()), c.text);
        for (size_t i = 2 * c.bytes.size() + 1; i < out.size(); ++i)
            ASSERT_EQ(static_cast<uint8_t>(out[i]), kCanary) << "char " << i << " written";
    }
}

TEST(BytesToHexText, RoundTripThroughHexTextToBytes) {
    uint8_t in[HEX_MAX_BYTES];
    // 37 is odd, so over 256 entries the products, cut to a byte, take each value once: 11, 48, 85
    // and so on.
    for (size_t i = 0; i < sizeof in; ++i)
        in[i] = static_cast<uint8_t>(i * 37 + 11);
    // Two digits a byte and the NUL: 513 characters for 256 bytes.
    char text[2 * HEX_MAX_BYTES + 1];
    BytesToHexText(in, sizeof in, text);
    uint8_t back[HEX_MAX_BYTES];
    ASSERT_EQ(HexTextToBytes(text, back), static_cast<int>(HEX_MAX_BYTES));
    EXPECT_EQ(std::memcmp(in, back, sizeof in), 0);
}

// Whole pairs of digits and nothing else; a refused text writes nothing past or into the buffer.
TEST(StrictHexToBytes, Cases) {
    const struct {
        // A view carries its own length, so the last row can hold a NUL as its second character
        // and have it refused as a non-digit.
        std::string_view text;
        // Counted in bytes, not digits: "a0fF" just fits 2, while "0011" is refused at 1.
        size_t capacity;
        int result;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"", 4, 0, {}},      {"a0fF", 2, 2, {0xA0, 0xFF}},
        {"0011", 1, -1, {}}, {"ABC", 8, -1, {}},
        {"GG", 8, -1, {}},   {"00 11", 8, -1, {}},
        {"00,1", 8, -1, {}}, {std::string_view("0\0", 2), 8, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text));
        uint8_t out[8];
        std::memset(out, kCanary, sizeof out);
        ASSERT_EQ(StrictHexToBytes(c.text, out, c.capacity), c.result);
        for (size_t i = 0; i < sizeof out; ++i) {
            if (i < c.bytes.size())
                EXPECT_EQ(out[i], c.bytes[i]);
            else
                EXPECT_EQ(out[i], kCanary) << "byte " << i << " written";
        }
    }
}

TEST(SpaceHexPairs, CasesAndCanary) {
    struct Case {
        std::string source;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"000102", "00 01 02"},
        {"00112233445566778899AABBCCDDEEFF", "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"},
        {"AB", "AB"},
        {"", ""},
        {"A", "A"},
        {"ABC", "AB C"},
        {"ABCDE", "AB CD E"},
        {"x y!", "x  y!"}, // copied as they are, digits or not
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        const size_t length = c.source.size();
        // One space between pairs plus the NUL: 5 characters need 5 + 3 = 8, as "AB CD E" is 7 and
        // the NUL. Length 0 gives 0 by this sum, yet the NUL needs 1.
        const size_t room = length + (length + 1) / 2 > 0 ? length + (length + 1) / 2 : 1;
        std::vector<char> out(room + kCanaryRoom, static_cast<char>(kCanary));
        SpaceHexPairs(c.source.data(), length, out.data());
        EXPECT_EQ(std::string(out.data()), c.text);
        EXPECT_EQ(c.text.size() + 1, room) << "the stated room is exactly what is written";
        for (size_t i = room; i < out.size(); ++i)
            ASSERT_EQ(static_cast<uint8_t>(out[i]), kCanary) << "char " << i << " written";
    }
}

} // namespace
