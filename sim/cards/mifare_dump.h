// The two common dump formats of a 1K card: the raw 1024-byte image (.mfd, .bin) and the text
// form with one block of 32 hex digits per line (.eml).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sim/cards/mifare_classic.h"

namespace qsim::cards {

enum class DumpFormat { Raw, Eml };

// .eml (any case) is text; every other name is a raw image.
DumpFormat DumpFormatForPath(std::string_view path);

// Parses and validates a dump: the size or line count, the hex digits and block 0's BCC. On
// failure returns nullopt and a one-line reason in *error.
std::optional<MifareClassic::Image> ParseDump(std::span<const uint8_t> bytes, DumpFormat format,
                                              std::string *error);
// The file contents of a dump; .eml lines end in LF.
std::string FormatDump(const MifareClassic::Image &image, DumpFormat format);

// File access around the two: a regular file of bounded size in, a whole file out (see
// ReplaceFile: a failed save leaves the old file as it was, and only a regular file is replaced).
std::optional<MifareClassic::Image> LoadDumpFile(const std::string &path, std::string *error);
bool SaveDumpFile(const std::string &path, const MifareClassic::Image &image, std::string *error);

} // namespace qsim::cards
