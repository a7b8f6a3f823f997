// The pure pieces of the PC/SC driver: reading the reader's reply texts, the pseudo-APDUs of
// class FF that contactless applications send, the status word for each refusal of the reader,
// and the ATR of the contactless slot. No I/O, no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qifd {

struct StatusWord {
    uint8_t sw1 = 0x90;
    uint8_t sw2 = 0x00;
    bool operator==(const StatusWord &) const = default;
};

inline constexpr StatusWord kSwOk{0x90, 0x00};
inline constexpr StatusWord kSwNoInformation{0x63, 0x00};     // failed, no further reason
inline constexpr StatusWord kSwEndOfData{0x62, 0x82};         // fewer bytes than Le asked
inline constexpr StatusWord kSwWrongLength{0x67, 0x00};       // Lc or the APDU's length
inline constexpr StatusWord kSwSecurity{0x69, 0x82};          // not authenticated / access bits
inline constexpr StatusWord kSwReaderKey{0x69, 0x83};         // reader key asked for
inline constexpr StatusWord kSwKeyUnusable{0x69, 0x84};       // no key loaded under the number
inline constexpr StatusWord kSwSecured{0x69, 0x85};           // secured transmission asked for
inline constexpr StatusWord kSwKeyType{0x69, 0x86};           // key type other than A or B
inline constexpr StatusWord kSwNonVolatile{0x69, 0x87};       // non-volatile key memory
inline constexpr StatusWord kSwKeyNumber{0x69, 0x88};         // key number out of range
inline constexpr StatusWord kSwKeyLength{0x69, 0x89};         // key of other than 6 bytes
inline constexpr StatusWord kSwNotSupported{0x6A, 0x81};      // function not supported
inline constexpr StatusWord kSwNoSuchBlock{0x6A, 0x82};       // block beyond the card
inline constexpr StatusWord kSwWrongParameters{0x6B, 0x00};   // P1 P2
inline constexpr StatusWord kSwInsNotSupported{0x6D, 0x00};   // instruction
inline constexpr StatusWord kSwClassNotSupported{0x6E, 0x00}; // class
inline constexpr StatusWord kSwNoDiagnosis{0x6F, 0x00};       // the reader refused, no reason

// A reply text of the reader to one command: "P" + the command's two characters after its
// first + two status characters + data, or "N" + the same two characters + a two-digit code.
struct Reply {
    bool positive = false;
    int code = 0;          // a refusal's code, 0..99
    std::string_view data; // a positive reply's text from position 5 on
};

// Reads reply as the answer to command; nullopt when it does not answer that command (other
// letters, a short text, a code that is not two digits).
std::optional<Reply> ParseReply(std::string_view command, std::string_view reply);
// The bytes of an even number of hex digits (either case), at most maxBytes; nullopt otherwise.
std::optional<std::vector<uint8_t>> HexBytes(std::string_view text, size_t maxBytes);
// Upper-case hex digits of bytes.
std::string HexText(std::span<const uint8_t> bytes);

// The ATR of a contactless storage card as the PC/SC storage-card conventions build it, here
// for a Mifare Classic 1K: 3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 and TCK.
std::array<uint8_t, 20> ContactlessAtr();

inline constexpr size_t kBlockSize = 16;
inline constexpr int kBlocks = 64;  // a 1K card
inline constexpr int kKeySlots = 2; // volatile key numbers 0 and 1
inline constexpr uint8_t kKeyA = 0x60;
inline constexpr uint8_t kKeyB = 0x61;

// The pseudo-APDUs a contactless slot serves.
struct GetUid {
    size_t le = 0; // 0: the whole UID
};
struct LoadKey {
    int number = 0;
    std::array<uint8_t, 6> key{};
};
struct Authenticate {
    int block = 0;
    uint8_t keyType = kKeyA;
    int number = 0;
};
struct ReadBlock {
    int block = 0;
    size_t le = 0; // 0: the whole block
};
struct UpdateBlock {
    int block = 0;
    std::array<uint8_t, kBlockSize> data{};
};
using PseudoApdu = std::variant<GetUid, LoadKey, Authenticate, ReadBlock, UpdateBlock>;

// Reads an APDU sent to the contactless slot: the operation, or the status word that answers
// it at once because it asks for something the slot does not do or is malformed.
std::variant<PseudoApdu, StatusWord> ParsePseudoApdu(std::span<const uint8_t> apdu);

// The status word for a refusal code of the reader's contactless commands.
StatusWord ContactlessRefusal(int code);

// What a refusal of an APDU command (C90/C91) of a contact slot becomes: a status word handed
// to the application, or no card / a failed exchange for the resource manager.
enum class ContactOutcome { Status, NoCard, Failed };
struct ContactRefusal {
    ContactOutcome outcome = ContactOutcome::Failed;
    StatusWord sw{};
};
ContactRefusal ContactApduRefusal(int code);

// The reader's codes that the slots read.
namespace code {
inline constexpr int kUnknownCommand = 1;
inline constexpr int kNoCard = 60;
inline constexpr int kMute = 61;
inline constexpr int kNotPowered = 62;
inline constexpr int kApduRefused = 63;
inline constexpr int kBadApdu = 64;
inline constexpr int kRfNoCard = 70;
inline constexpr int kRfFieldOff = 71;
inline constexpr int kRfWrongState = 72;
inline constexpr int kRfAuthFailed = 73;
inline constexpr int kRfAccessDenied = 74;
inline constexpr int kRfNotAuthenticated = 75;
inline constexpr int kRfBadFormat = 76;
} // namespace code

} // namespace qifd
