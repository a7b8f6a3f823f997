// libFuzzer target: the hex codec on any text. HexTextToBytes is compared with a model written
// apart from it; BytesToHexText must give back what HexTextToBytes reads; SpaceHexPairs must write
// exactly its documented length into an exact-size block. Inputs and outputs are exact-size heap
// blocks, so ASan sees any access past them.
#include "fuzz/fuzz_check.h"
#include "link/hexcodec.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

int Digit(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::vector<uint8_t> ModelHexTextToBytes(const char *text) {
    std::vector<uint8_t> out;
    int high = -1;
    for (const char *p = text; out.size() < HEX_MAX_BYTES; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == ' ' || c == ',')
            continue;
        const int d = Digit(c);
        if (d < 0)
            break;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool tableChecked = [] {
        for (int c = 0; c < 256; ++c) {
            const uint8_t v = HexDigitValue(static_cast<char>(c));
            const int d = Digit(static_cast<unsigned char>(c));
            FUZZ_CHECK(d >= 0                   ? v == d
                       : (c == ' ' || c == ',') ? v == HEX_SEPARATOR
                                                : v == HEX_END);
        }
        return true;
    }();
    (void)tableChecked;

    // The text, NUL-terminated, in a block of its exact size.
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';

    std::unique_ptr<uint8_t[]> bytes(new uint8_t[HEX_MAX_BYTES]);
    std::memset(bytes.get(), 0xA5, HEX_MAX_BYTES);
    const int n = HexTextToBytes(text.get(), bytes.get());
    const std::vector<uint8_t> expected = ModelHexTextToBytes(text.get());
    FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) <= HEX_MAX_BYTES);
    FUZZ_CHECK(static_cast<size_t>(n) == expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        FUZZ_CHECK(bytes[i] == expected[i]);
    // Only the returned count is written.
    for (size_t i = static_cast<size_t>(n); i < HEX_MAX_BYTES; ++i)
        FUZZ_CHECK(bytes[i] == 0xA5);

    // Back to digits and in again.
    const size_t count = static_cast<size_t>(n);
    std::unique_ptr<char[]> digits(new char[2 * count + 1]);
    BytesToHexText(bytes.get(), count, digits.get());
    FUZZ_CHECK(std::strlen(digits.get()) == 2 * count);
    for (size_t i = 0; i < 2 * count; ++i) {
        const char c = digits[i];
        FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    }
    std::unique_ptr<uint8_t[]> again(new uint8_t[HEX_MAX_BYTES]);
    FUZZ_CHECK(HexTextToBytes(digits.get(), again.get()) == n);
    for (size_t i = 0; i < count; ++i)
        FUZZ_CHECK(again[i] == bytes[i]);

    // Pairs of any characters, NUL bytes included: the output is exactly as long as documented.
    const size_t length = size;
    const size_t outSize = length + (length + 1) / 2 > 0 ? length + (length + 1) / 2 : 1;
    std::unique_ptr<char[]> spaced(new char[outSize]);
    SpaceHexPairs(reinterpret_cast<const char *>(data), length, spaced.get());
    const size_t written = length == 0 ? 0 : length + (length - 1) / 2;
    FUZZ_CHECK(written < outSize);
    FUZZ_CHECK(spaced[written] == '\0');
    size_t from = 0;
    for (size_t i = 0; i < written; ++i) {
        if (i % 3 == 2)
            FUZZ_CHECK(spaced[i] == ' ');
        else
            FUZZ_CHECK(spaced[i] == static_cast<char>(data[from++]));
    }
    FUZZ_CHECK(from == length);
    return 0;
}
