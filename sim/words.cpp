/*
 * Splits a line into words, reads numbers from text and makes raw bytes printable. The functions
 * share no state, and the number readers answer bad input with nullopt.
 */
#include "sim/words.h"

#include "sim/cards/hexutil.h"

#include <cstdio>

namespace qsim {

std::vector<std::string> SplitWords(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        // Trailing blanks leave start at the end of the line; without this test they would add an
        // empty word.
        if (i > start)
            words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

std::string JoinWords(std::span<const std::string> words) {
    std::string text;
    for (const std::string &word : words) {
        if (!text.empty())
            text += ' ';
        text += word;
    }
    return text;
}

std::optional<uint32_t> ParseUint(std::string_view text, uint32_t max) {
    // Ten digits give at most 9999999999, so the 64-bit sum cannot wrap before it meets max.
    // Leading zeros count towards the ten: 00000000001 is refused.
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > max)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::optional<uint8_t> ParseHexByte(std::string_view text) {
    uint8_t byte = 0;
    if (!cards::ParseHexExact(text, std::span<uint8_t>(&byte, 1)))
        return std::nullopt;
    return byte;
}

std::string Printable(std::string_view text, size_t limit, bool escapeSpaces) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        // Without the unsigned cast, a byte from 0x80 up could be negative, and %02X would print
        // it with leading Fs instead of two digits.
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= (escapeSpaces ? 0x21 : 0x20) && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (text.size() > limit)
        out += "...";
    return out;
}

} // namespace qsim
