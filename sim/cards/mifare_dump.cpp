/*
 * Reads and writes card images as files in two formats, chosen by the file name. LoadDumpFile
 * reads the contents and passes them to ParseDump, which decodes either format into one image and
 * then checks its BCC; SaveDumpFile formats the image and replaces the file. Loading under one
 * extension and saving under the other thus converts a dump.
 */
#include "sim/cards/mifare_dump.h"

#include <algorithm>
#include <cctype>

#include "sim/base/files.h"
#include "sim/cards/hexutil.h"

namespace qsim::cards {

namespace {

constexpr size_t kBlockDigits = 2 * MifareClassic::kBlockSize;
// 64 lines of 32 digits with CR LF, and room for trailing blank lines.
constexpr size_t kMaxEmlSize = 4096;
// One cap serves both formats, since a raw dump needs only 1024 bytes; ParseDump checks the exact
// size.
constexpr size_t kMaxFileSize = kMaxEmlSize;

// Always returns false, so that a bool function can report and fail in one statement. A null error
// drops the text.
bool SetError(std::string *error, std::string text) {
    if (error)
        *error = std::move(text);
    return false;
}

// Decodes straight into image, so after a failure it may be partly filled; ParseDump then discards
// it. The last line may lack its LF, and an empty text fails with "0 lines".
bool ParseEml(std::string_view text, MifareClassic::Image &image, std::string *error) {
    if (text.size() > kMaxEmlSize)
        return SetError(error, "too large for a 1K .eml dump");
    int block = 0;
    size_t line = 0;
    while (!text.empty()) {
        ++line;
        const size_t end = text.find('\n');
        std::string_view row = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!row.empty() && row.back() == '\r')
            row.remove_suffix(1);
        // A lone CR counts as blank too, as it was stripped above.
        if (row.empty()) {
            // Blank lines may only close the file.
            if (text.find_first_not_of("\r\n") != std::string_view::npos)
                return SetError(error, "line " + std::to_string(line) + ": empty line");
            break;
        }
        // Must come before the span below: block 64 would start just past the end of the image.
        if (block == MifareClassic::kBlocks)
            return SetError(error, "more than 64 lines");
        std::span<uint8_t> out(image.data() + block * MifareClassic::kBlockSize,
                               MifareClassic::kBlockSize);
        if (row.size() != kBlockDigits || !ParseHexExact(row, out))
            return SetError(error, "line " + std::to_string(line) + ": expected 32 hex digits");
        ++block;
    }
    if (block != MifareClassic::kBlocks)
        return SetError(error, std::to_string(block) + " lines, a 1K dump has 64");
    return true;
}

} // namespace

// Looks at the last four characters only, so "card.EML" is text and "card.eml.bak" is raw.
DumpFormat DumpFormatForPath(std::string_view path) {
    if (path.size() < 4)
        return DumpFormat::Raw;
    std::string ext(path.substr(path.size() - 4));
    // tolower needs a value in the unsigned char range; a plain char may be negative for bytes
    // above 7F.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".eml" ? DumpFormat::Eml : DumpFormat::Raw;
}

std::optional<MifareClassic::Image> ParseDump(std::span<const uint8_t> bytes, DumpFormat format,
                                              std::string *error) {
    MifareClassic::Image image{};
    if (format == DumpFormat::Raw) {
        if (bytes.size() != MifareClassic::kImageSize) {
            SetError(error,
                     "wrong size: " + std::to_string(bytes.size()) + " bytes, a 1K dump has 1024");
            return std::nullopt;
        }
        std::copy(bytes.begin(), bytes.end(), image.begin());
    } else {
        const std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        if (!ParseEml(text, image, error))
            return std::nullopt;
    }
    // Both formats meet here, so no image leaves without the BCC check that the MifareClassic
    // constructor requires.
    if (auto problem = MifareClassic::ImageError(image)) {
        SetError(error, *problem);
        return std::nullopt;
    }
    return image;
}

std::string FormatDump(const MifareClassic::Image &image, DumpFormat format) {
    // Built from iterators, the string keeps zero bytes and is always 1024 long.
    if (format == DumpFormat::Raw)
        return std::string(image.begin(), image.end());
    std::string text;
    // 64 lines of 32 digits and an LF make 2112 bytes, which fits the limit for reading back.
    text.reserve(MifareClassic::kBlocks * (kBlockDigits + 1));
    for (int block = 0; block < MifareClassic::kBlocks; ++block) {
        text += ToHex(std::span<const uint8_t>(image.data() + block * MifareClassic::kBlockSize,
                                               MifareClassic::kBlockSize));
        text += '\n';
    }
    return text;
}

std::optional<MifareClassic::Image> LoadDumpFile(const std::string &path, std::string *error) {
    std::string contents;
    if (std::string problem = ReadRegularFile(path, kMaxFileSize, contents); !problem.empty()) {
        SetError(error, problem);
        return std::nullopt;
    }
    // The parser does not know the path, so its reason is collected here and prefixed with it
    // below. A read error is passed on as it came.
    std::string reason;
    const std::span bytes(reinterpret_cast<const uint8_t *>(contents.data()), contents.size());
    auto image = ParseDump(bytes, DumpFormatForPath(path), &reason);
    if (!image)
        SetError(error, path + ": " + reason);
    return image;
}

bool SaveDumpFile(const std::string &path, const MifareClassic::Image &image, std::string *error) {
    const std::string problem = ReplaceFile(path, FormatDump(image, DumpFormatForPath(path)));
    // An empty problem means success; otherwise SetError stores it and supplies the false.
    return problem.empty() || SetError(error, problem);
}

} // namespace qsim::cards
