/*
 * Builds the reader's card commands as counted texts and extracts the serial number and block data
 * from its replies. Operator input first passes BlockField, KeyDigits or BlockDataDigits, whose
 * results go to the builders; the serial number filled by TakeSerial goes to SelectCommand and
 * AuthCommand. The builders copy fixed counts without checking the content, so a caller must not
 * go on with a field whose check returned false.
 */
#include "protocol/mifare.h"

#include "link/hexcodec.h"

#include <algorithm>
#include <cstring>

namespace mifare {

namespace {

// Appends count bytes to the command; the builders below stay far inside the buffer.
void put(Command &command, const char *bytes, size_t count) {
    // Copying by count keeps NUL bytes inside a serial number, where a string copy would stop.
    std::memcpy(command.text + command.length, bytes, count);
    command.length += static_cast<uint32_t>(count);
}

void put(Command &command, const char *text) {
    put(command, text, std::strlen(text));
}

// Decodes the text to bytes and writes them back as digits, which drops separators and evens out
// the case.
bool hexDigits(const char *text, size_t wanted, char *digits) {
    uint8_t bytes[HEX_MAX_BYTES];
    const int n = HexTextToBytes(text, bytes);
    // The sign is tested before the cast, since a negative result would turn into a huge size and
    // pass. digits is written only after this test.
    if (n < 0 || static_cast<size_t>(n) < wanted)
        return false;
    BytesToHexText(bytes, wanted, digits);
    return true;
}

} // namespace

bool BlockField(int block, char field[2]) {
    if (block < 0 || block > kMaxBlock)
        return false;
    // Always two digits and no NUL: 7 gives '0' and '7'.
    field[0] = static_cast<char>('0' + block / 10);
    field[1] = static_cast<char>('0' + block % 10);
    return true;
}

bool KeyDigits(const char *text, char digits[2 * kKeyBytes + 1]) {
    return hexDigits(text, kKeyBytes, digits);
}

bool BlockDataDigits(const char *text, char digits[kBlockDigits + 1]) {
    return hexDigits(text, kBlockBytes, digits);
}

Command SelectCommand(const char serial[kSerialLength]) {
    Command c;
    put(c, "CQ393");
    put(c, serial, kSerialLength);
    return c;
}

Command LoadKeyCommand(const char keyDigits[2 * kKeyBytes]) {
    Command c;
    put(c, "CQ5");
    put(c, keyDigits, 2 * kKeyBytes);
    return c;
}

Command AuthCommand(bool keyB, const char field[2], const char serial[kSerialLength]) {
    Command c;
    put(c, "CQ7");
    put(c, keyB ? "61" : "60");
    put(c, field, 2);
    put(c, serial, kSerialLength);
    return c;
}

Command ReadCommand(const char field[2]) {
    Command c;
    put(c, "CQ8");
    put(c, field, 2);
    put(c, "01");
    return c;
}

Command WriteCommand(const char field[2], const char dataDigits[kBlockDigits]) {
    Command c;
    put(c, "CQ9");
    put(c, field, 2);
    put(c, "01");
    put(c, dataDigits, kBlockDigits);
    // The reader takes the text with the NUL that ends it.
    put(c, "", 1);
    return c;
}

size_t TakeSerial(const char *reply, int length, char serial[kSerialLength]) {
    if (reply == nullptr || length <= static_cast<int>(kSerialOffset))
        return 0;
    // The test above keeps this subtraction from wrapping. A reply of 9 bytes has 9 - 5 = 4
    // characters to copy.
    const size_t count = std::min(kSerialLength, static_cast<size_t>(length) - kSerialOffset);
    std::memcpy(serial, reply + kSerialOffset, count);
    return count;
}

std::string ReadDataText(const char *reply, int length) {
    if (reply == nullptr || length <= static_cast<int>(kReadDataOffset))
        return {};
    const size_t available = static_cast<size_t>(length) - kReadDataOffset;
    // The data and, when they are shorter than a block, the NUL that ends the reply.
    char data[kBlockDigits + 1] = {};
    const size_t count = std::min(kBlockDigits, available);
    std::memcpy(data, reply + kReadDataOffset, count);
    // A short reply passes one zero byte of data along as its end; count is at most 31 here, so
    // this stays within 32.
    const size_t spaced = count < kBlockDigits ? count + 1 : kBlockDigits;
    // Room for 32 digits, 16 spaces and a NUL, 49 in all.
    char text[kBlockDigits + (kBlockDigits + 1) / 2 + 1];
    SpaceHexPairs(data, spaced, text);
    return std::string(text, strnlen(text, sizeof text));
}

} // namespace mifare
