// libFuzzer target: the RF Card page's reply readers (the serial number of an anticollision
// reply, the block data of a read reply) on any reply of any length, and its command builders on
// any text the operator may type (key, block data, block number, APDU). Replies, serial and digit
// buffers are exact-size blocks, so ASan reports any access past them.
#include "fuzz/fuzz_check.h"
#include "link/hexcodec.h"
#include "protocol/apdutext.h"
#include "protocol/mifare.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

std::string ModelReadDataText(const char *reply, int length) {
    if (length <= 5)
        return {};
    const size_t count = std::min<size_t>(32, static_cast<size_t>(length) - 5);
    std::string source(reply + 5, count);
    if (count < 32)
        source.push_back('\0');
    std::string out;
    for (size_t i = 0; i < source.size(); ++i) {
        if (i > 0 && i % 2 == 0)
            out += ' ';
        out += source[i];
    }
    return out.substr(0, out.find('\0'));
}

void CheckReplies(const char *reply, int length) {
    std::unique_ptr<char[]> serial(new char[mifare::kSerialLength]);
    std::memset(serial.get(), '#', mifare::kSerialLength);
    const size_t copied = mifare::TakeSerial(reply, length, serial.get());
    const size_t expected = length > 5 ? std::min<size_t>(8, static_cast<size_t>(length) - 5) : 0;
    FUZZ_CHECK(copied == expected);
    FUZZ_CHECK(std::memcmp(serial.get(), reply + 5 * (copied > 0), copied) == 0);
    for (size_t i = copied; i < mifare::kSerialLength; ++i)
        FUZZ_CHECK(serial[i] == '#');

    const std::string text = mifare::ReadDataText(reply, length);
    FUZZ_CHECK(text.size() <= 47);
    FUZZ_CHECK(text == ModelReadDataText(reply, length));
}

bool UpperHexDigits(const char *digits, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
            std::islower(static_cast<unsigned char>(digits[i])))
            return false;
    return digits[count] == '\0';
}

void CheckOperatorText(const char *text) {
    uint8_t bytes[HEX_MAX_BYTES];
    const int n = HexTextToBytes(text, bytes);

    std::unique_ptr<char[]> key(new char[2 * mifare::kKeyBytes + 1]);
    std::memset(key.get(), '#', 2 * mifare::kKeyBytes + 1);
    const bool keyOk = mifare::KeyDigits(text, key.get());
    FUZZ_CHECK(keyOk == (n >= 6));
    if (keyOk) {
        FUZZ_CHECK(UpperHexDigits(key.get(), 12));
        const mifare::Command load = mifare::LoadKeyCommand(key.get());
        FUZZ_CHECK(load.length == 15 && std::memcmp(load.text, "CQ5", 3) == 0);
    } else {
        FUZZ_CHECK(key[0] == '#');
    }

    std::unique_ptr<char[]> block(new char[mifare::kBlockDigits + 1]);
    const bool blockOk = mifare::BlockDataDigits(text, block.get());
    FUZZ_CHECK(blockOk == (n >= 16));
    if (blockOk)
        FUZZ_CHECK(UpperHexDigits(block.get(), 32));

    const std::string command = apdu::CommandText("C90", text);
    FUZZ_CHECK(command.size() == (n > 0 ? 3 + 2 * static_cast<size_t>(n) : 0));
    FUZZ_CHECK(command.size() <= 3 + 2 * HEX_MAX_BYTES);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    std::unique_ptr<char[]> reply(new char[size ? size : 1]);
    std::memcpy(reply.get(), data, size);
    for (size_t cut : {size, size / 2, size_t{12}, size_t{13}, size_t{5}, size_t{6}, size_t{0}})
        if (cut <= size)
            CheckReplies(reply.get(), static_cast<int>(cut));

    // The same bytes as typed text, NUL-terminated in a block of its own size.
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    CheckOperatorText(text.get());

    // A block number as StrToInt may give it.
    if (size >= 4) {
        int32_t number = 0;
        std::memcpy(&number, data, 4);
        char field[2] = {'#', '#'};
        const bool ok = mifare::BlockField(number, field);
        FUZZ_CHECK(ok == (number >= 0 && number <= mifare::kMaxBlock));
        if (ok)
            FUZZ_CHECK(field[0] == '0' + number / 10 && field[1] == '0' + number % 10);
        else
            FUZZ_CHECK(field[0] == '#' && field[1] == '#');
    }
    return 0;
}
