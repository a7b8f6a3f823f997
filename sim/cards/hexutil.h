// Strict hexadecimal conversion for the card stations: the command texts of the reader carry
// bytes as runs of hex digits with no separators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qsim::cards {

// The value of one hex digit (either case), or -1.
int HexDigit(char c);

// Converts a run of hex digits into bytes. Fails (out untouched) for an odd number of digits,
// any other character, or more than maxBytes bytes.
bool ParseHex(std::string_view text, size_t maxBytes, std::vector<uint8_t> &out);

// Same, into a buffer of exactly out.size() bytes; text must hold 2 * out.size() digits.
bool ParseHexExact(std::string_view text, std::span<uint8_t> out);

// Upper-case hex digits, two per byte, no separators.
std::string ToHex(std::span<const uint8_t> bytes);

} // namespace qsim::cards
