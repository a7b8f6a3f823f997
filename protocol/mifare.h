// The Mifare commands of the RF Card page and the RF auto test, built from the operator's texts,
// and the parts of the reader's replies the console uses. No Qt, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mifare {

constexpr size_t kCommandBytes = 256;
constexpr size_t kSerialLength = 8; // the card serial number as the anticollision reply gives it
constexpr size_t kSerialOffset = 5; // where the serial number starts in that reply
constexpr size_t kKeyBytes = 6;
constexpr size_t kBlockBytes = 16;
constexpr size_t kBlockDigits = 2 * kBlockBytes;
constexpr size_t kReadDataOffset = 5;
constexpr int kMaxBlock = 99; // the most the two-character block field can hold

// The key the RF Card page and the headless runner start with when nothing else is set.
constexpr char kDefaultKeyText[] = "7A 3C 95 E1 D0 4B";

// What the Host line shows for a Load Key command, so the key stays out of the log.
constexpr char kLoadKeyLogText[] = "CQ5************";

// A command text in a NUL-filled buffer and the length to send. The text may hold NUL bytes (a
// serial number never read, the NUL that ends a write), so length, not the first NUL, marks its
// end.
struct Command {
    char text[kCommandBytes] = {};
    uint32_t length = 0;
};

// The two characters of the block number field: "04" for 4, "63" for 63. Returns false and
// leaves field alone for a block outside 0..99, which the field cannot hold.
bool BlockField(int block, char field[2]);

// The twelve upper-case digits of the first six bytes of a hex key text (spaces or commas may
// separate the digits; bytes after the sixth are ignored) and a NUL. Returns false, leaving
// digits alone, when the text holds fewer than six bytes. A null text holds none.
bool KeyDigits(const char *text, char digits[2 * kKeyBytes + 1]);

// The same for the sixteen bytes of a block: 32 digits and a NUL.
bool BlockDataDigits(const char *text, char digits[kBlockDigits + 1]);

// "CQ393" and the serial number as stored, 13 bytes.
Command SelectCommand(const char serial[kSerialLength]);
// "CQ5" and the twelve key digits, 15 bytes.
Command LoadKeyCommand(const char keyDigits[2 * kKeyBytes]);
// "CQ7", "60" (key A) or "61" (key B), the block field and the serial number, 15 bytes.
Command AuthCommand(bool keyB, const char field[2], const char serial[kSerialLength]);
// "CQ8", the block field and "01", 7 bytes.
Command ReadCommand(const char field[2]);
// "CQ9", the block field, "01", the 32 data digits and a NUL, 40 bytes.
Command WriteCommand(const char field[2], const char dataDigits[kBlockDigits]);

// Copies reply positions 5 to 12 into serial as they stand, but only those the reply has (it is
// length bytes long): a short reply replaces the leading characters it carries and leaves the
// rest of serial as it was. Returns the number of characters copied.
size_t TakeSerial(const char *reply, int length, char serial[kSerialLength]);

// The text the data field shows for a read reply of length bytes: its characters from position
// 5 on, at most 32, in pairs separated by single spaces, ending at the first NUL. A reply shorter
// than 32 data characters is read up to its end and the NUL that follows it, so eight data
// characters give four pairs and one space, seven give "AA BB CC D". Never reads past
// reply[length - 1]. A reply without data gives the empty text.
std::string ReadDataText(const char *reply, int length);

} // namespace mifare
