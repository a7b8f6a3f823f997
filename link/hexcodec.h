// Conversion between bytes and hexadecimal text. Pure functions over caller buffers: no state,
// no allocation, no reporting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr uint8_t HEX_SEPARATOR = 16; // space or comma
constexpr uint8_t HEX_END = 17;       // anything else, NUL included
constexpr size_t HEX_MAX_BYTES = 256; // the most HexTextToBytes stores

// 0..15 for a hex digit (either case), HEX_SEPARATOR for ' ' and ',', HEX_END otherwise.
uint8_t HexDigitValue(char c);

// Pairs the digits of a NUL-terminated text in the order they come, skipping separators anywhere
// (also inside a pair), stopping at the first other character or after 256 bytes; a last unpaired
// digit is dropped. bytes must hold 256 bytes; only the returned count is written. A null text
// gives 0.
int HexTextToBytes(const char *text, uint8_t *bytes);

// Reads text as whole pairs of hex digits (either case) and nothing else, as replies carry data:
// no separators, an even length. Writes the bytes into bytes, which holds capacity. Returns the
// byte count, or -1 (having written nothing) for an odd length, any other character, or more
// than capacity bytes.
int StrictHexToBytes(std::string_view text, uint8_t *bytes, size_t capacity);

// Writes 2 * count upper-case digits and a NUL; text must hold 2 * count + 1 characters.
void BytesToHexText(const uint8_t *bytes, size_t count, char *text);

// Copies length characters in order with a space before every pair but the first, then a NUL:
// length + (length - 1) / 2 characters and the NUL (32 digits give 47 characters). An odd length
// ends with its last character alone, without a space after it; a length of 0 gives the empty
// text. text must hold length + (length + 1) / 2 characters, and at least 1.
void SpaceHexPairs(const char *source, size_t length, char *text);
