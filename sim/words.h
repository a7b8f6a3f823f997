// Small text helpers of the control language: splitting a line into words and reading numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qsim {

// Splits on spaces and tabs; empty words are skipped.
std::vector<std::string> SplitWords(std::string_view line);
// The words joined with single spaces.
std::string JoinWords(std::span<const std::string> words);
// A decimal number from 0 to max, digits only.
std::optional<uint32_t> ParseUint(std::string_view text, uint32_t max);
// Exactly two hex digits.
std::optional<uint8_t> ParseHexByte(std::string_view text);
// The text with backslashes and every byte outside printable ASCII shown as \xHH (spaces too
// when escapeSpaces), cut to at most limit bytes of the input ("..." marks a cut).
std::string Printable(std::string_view text, size_t limit = 64, bool escapeSpaces = false);

} // namespace qsim
