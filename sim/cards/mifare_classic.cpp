/*
 * Plays the card's side of the protocol on a 1024-byte image. A session runs through request,
 * select and authenticate to read or write; the steps check state_, and a protocol error goes
 * through fail, which ends the session. Read and write share checkAccess and then look up the
 * block's condition in the rule tables. Conditions are decoded from the stored trailer on every
 * access, so a trailer write changes the rules for the next command.
 */
#include "sim/cards/mifare_classic.h"

#include <algorithm>

namespace qsim::cards {

namespace {

// Which keys an access condition admits: bit 0 key A, bit 1 key B.
constexpr uint8_t kA = 1, kB = 2, kAB = 3, kNever = 0;

// Key masks for one condition, tested as mask & KeyBit(key). Under condition 100 write is kB (2),
// so key A (1) gives 0 and is refused, while key B gives 2.
struct DataRule {
    uint8_t read, write;
};
// Data blocks, indexed by C1 C2 C3. Increment, decrement, transfer and restore are not served.
constexpr DataRule kDataRules[8] = {
    {kAB, kAB},    // 000 transport configuration
    {kAB, kNever}, // 001 value block
    {kAB, kNever}, // 010 read/write block, read only
    {kB, kB},      // 011
    {kAB, kB},     // 100
    {kB, kNever},  // 101
    {kAB, kB},     // 110 value block
    {kNever, kNever},
};

// Key masks for the parts of a trailer that are controlled separately. checkAccess also uses
// keyBRead in a second way: any value but kNever means that key B cannot open the sector.
struct TrailerRule {
    uint8_t keyAWrite, accessRead, accessWrite, keyBRead, keyBWrite;
};
// Sector trailers, indexed by C1 C2 C3. Key A is never readable.
constexpr TrailerRule kTrailerRules[8] = {
    {kA, kA, kNever, kA, kA},              // 000
    {kA, kA, kA, kA, kA},                  // 001 transport configuration
    {kNever, kA, kNever, kA, kNever},      // 010
    {kB, kAB, kB, kNever, kB},             // 011
    {kB, kAB, kNever, kNever, kB},         // 100
    {kNever, kAB, kB, kNever, kNever},     // 101
    {kNever, kAB, kNever, kNever, kNever}, // 110
    {kNever, kAB, kNever, kNever, kNever}, // 111
};

uint8_t KeyBit(MifareClassic::KeyType type) {
    return type == MifareClassic::KeyType::A ? kA : kB;
}

} // namespace

const MifareClassic::DefaultCard &MifareClassic::Default() {
    // The initialisers follow the member order of DefaultCard, so key B stands before the access
    // bits here, although it comes after them in a trailer.
    static const DefaultCard card{
        {0x1A, 0x2B, 0x3C, 0x4D},
        {0x7A, 0x3C, 0x95, 0xE1, 0xD0, 0x4B},
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0xFF, 0x07, 0x80},
        {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
         0x0F},
    };
    return card;
}

MifareClassic::Image MifareClassic::DefaultImage() {
    const DefaultCard &card = Default();
    Image image{};
    const auto &u = card.uid;
    // The fifth byte is the BCC that ImageError checks, the XOR of the UID bytes: 1A ^ 2B ^ 3C ^
    // 4D = 40.
    const uint8_t block0[16] = {
        u[0], u[1],     u[2],     u[3], static_cast<uint8_t>(u[0] ^ u[1] ^ u[2] ^ u[3]),
        kSak, kAtqa[0], kAtqa[1], 0x53, 0x49,
        0x4D, 0x2D,     0x31,     0x4B, 0x00,
        0x01};
    std::copy(std::begin(block0), std::end(block0), image.begin());
    std::copy(card.block4.begin(), card.block4.end(), image.begin() + 4 * kBlockSize);
    Block trailer{};
    std::copy(card.keyA.begin(), card.keyA.end(), trailer.begin());
    std::copy(card.accessBits.begin(), card.accessBits.end(), trailer.begin() + 6);
    trailer[9] = 0x69; // the general-purpose byte
    std::copy(card.keyB.begin(), card.keyB.end(), trailer.begin() + 10);
    // The trailer is the last block of its sector: block 3 for sector 0, block 63 for sector 15.
    for (int sector = 0; sector < kSectors; ++sector)
        std::copy(trailer.begin(), trailer.end(),
                  image.begin() + (sector * 4 + 3) * static_cast<int>(kBlockSize));
    return image;
}

// Checks only the BCC. Bad access bits do not make an image invalid: BlockedSectors reports them
// and checkAccess refuses the sectors concerned.
std::optional<std::string> MifareClassic::ImageError(const Image &image) {
    const uint8_t bcc = image[0] ^ image[1] ^ image[2] ^ image[3];
    if (bcc != image[4])
        return "block 0: BCC does not match the UID";
    return std::nullopt;
}

// Gathers C1, C2 and C3 as nibbles with bit i for block i, then regroups them per block. FF 07 80
// gives c1 = 0, c2 = 0, c3 = 8, so blocks 0 to 2 get condition 000 and the trailer gets 001.
std::optional<std::array<uint8_t, 4>> MifareClassic::DecodeAccessBits(const uint8_t *bytes) {
    const uint8_t c1 = bytes[1] >> 4, notC1 = bytes[0] & 0x0F;
    const uint8_t c2 = bytes[2] & 0x0F, notC2 = bytes[0] >> 4;
    const uint8_t c3 = bytes[2] >> 4, notC3 = bytes[1] & 0x0F;
    // Every bit is stored once plain and once inverted, so each pair must XOR to 1111. One flipped
    // bit anywhere in the three bytes fails the check.
    if ((c1 ^ notC1) != 0x0F || (c2 ^ notC2) != 0x0F || (c3 ^ notC3) != 0x0F)
        return std::nullopt;
    std::array<uint8_t, 4> conditions{};
    for (int block = 0; block < 4; ++block)
        conditions[static_cast<size_t>(block)] = static_cast<uint8_t>(
            ((c1 >> block) & 1) << 2 | ((c2 >> block) & 1) << 1 | ((c3 >> block) & 1));
    return conditions;
}

// The inverse of DecodeAccessBits; only the low three bits of a condition count. {0, 0, 0, 1} sets
// c3 = 8 and gives back FF 07 80.
std::array<uint8_t, 3> MifareClassic::EncodeAccessBits(const std::array<uint8_t, 4> &conditions) {
    uint8_t c1 = 0, c2 = 0, c3 = 0;
    for (int block = 0; block < 4; ++block) {
        const uint8_t c = conditions[static_cast<size_t>(block)];
        c1 |= static_cast<uint8_t>(((c >> 2) & 1) << block);
        c2 |= static_cast<uint8_t>(((c >> 1) & 1) << block);
        c3 |= static_cast<uint8_t>((c & 1) << block);
    }
    return {static_cast<uint8_t>((~c2 & 0x0F) << 4 | (~c1 & 0x0F)),
            static_cast<uint8_t>(c1 << 4 | (~c3 & 0x0F)), static_cast<uint8_t>(c3 << 4 | c2)};
}

// Runs the same decoding as checkAccess, so the mask names exactly the sectors it would refuse for
// bad bits. Sector 5 alone gives 0x0020.
uint16_t MifareClassic::BlockedSectors(const Image &image) {
    uint16_t blocked = 0;
    for (int sector = 0; sector < kSectors; ++sector)
        if (!DecodeAccessBits(image.data() + (sector * 4 + 3) * kBlockSize + 6))
            blocked |= static_cast<uint16_t>(1u << sector);
    return blocked;
}

std::optional<int> MifareClassic::authenticatedSector() const {
    if (state_ != State::Authenticated)
        return std::nullopt;
    return authSector_;
}

// Hands the result back so that callers can end the session and return in one statement. A halted
// card stays halted, and one woken by WUPA returns to halt, so that a plain REQA still gets no
// answer after the error.
MifareClassic::Result MifareClassic::fail(Result result) {
    if (state_ != State::Halt)
        state_ = wokenFromHalt_ ? State::Halt : State::Idle;
    authSector_ = -1;
    return result;
}

// Clears only the protocol state; the image, with everything written to it, survives.
void MifareClassic::powerOff() {
    state_ = State::Idle;
    wokenFromHalt_ = false;
    authSector_ = -1;
}

// Does not use fail for a halted card on REQA, which is silence and no protocol error. From ready,
// active or authenticated, wokenFromHalt_ keeps its value, so a restarted card still remembers
// where a later error must send it.
MifareClassic::Result MifareClassic::request(bool all) {
    if (state_ == State::Halt) {
        if (!all)
            return Result::NoAnswer;
        wokenFromHalt_ = true;
    } else if (state_ == State::Idle) {
        wokenFromHalt_ = false;
    }
    // A request to a card that is already ready or active starts it over; the reader then
    // needs no separate reset of the field.
    state_ = State::Ready;
    authSector_ = -1;
    return Result::Ok;
}

MifareClassic::Result MifareClassic::anticollision(Uid &out) {
    if (state_ != State::Ready)
        return fail(Result::WrongState);
    out = uid();
    return Result::Ok;
}

// Leads to active, the state that the first authentication needs. The comparison covers the four
// UID bytes without the BCC.
MifareClassic::Result MifareClassic::select(const Uid &wanted) {
    if (state_ != State::Ready)
        return fail(Result::WrongState);
    if (wanted != uid())
        return Result::NoAnswer; // another card is addressed; this one stays ready
    state_ = State::Active;
    return Result::Ok;
}

MifareClassic::Result MifareClassic::halt() {
    if (state_ != State::Active && state_ != State::Authenticated)
        return fail(Result::WrongState);
    state_ = State::Halt;
    authSector_ = -1;
    return Result::Ok;
}

// Compares the key with the one in the trailer of the block's sector, so any block of the sector
// will do: blocks 4 to 7 all open sector 1. It may be repeated while authenticated to change
// sector or key, but a mismatch then loses the earlier authentication too. A block number out of
// range returns before the state is touched.
MifareClassic::Result MifareClassic::authenticate(KeyType type, int block, const Key &key,
                                                  const Uid &wanted) {
    if (block < 0 || block >= kBlocks)
        return Result::BadBlock;
    if (state_ != State::Active && state_ != State::Authenticated)
        return fail(Result::WrongState);
    const int sector = block / 4;
    const uint8_t *t = trailer(sector);
    const uint8_t *stored = type == KeyType::A ? t : t + 10;
    if (wanted != uid() || !std::equal(key.begin(), key.end(), stored))
        return fail(Result::AuthFailed);
    state_ = State::Authenticated;
    authSector_ = sector;
    authKey_ = type;
    return Result::Ok;
}

MifareClassic::Result MifareClassic::rejectAuthentication() {
    return fail(Result::AuthFailed);
}

// The order decides which result the caller sees: block number, state, sector, access bits, key B.
// Only a bad block number leaves the session alive; the other refusals end it through fail.
MifareClassic::Result MifareClassic::checkAccess(int block) {
    if (block < 0 || block >= kBlocks)
        return Result::BadBlock;
    if (state_ != State::Authenticated)
        return fail(state_ == State::Active ? Result::NotAuthenticated : Result::WrongState);
    if (block / 4 != authSector_)
        return fail(Result::NotAuthenticated);
    // With the default trailer condition 001 key B is readable, so authenticate accepts key B but
    // every read or write after it ends here with AccessDenied.
    const auto conditions = DecodeAccessBits(trailer(authSector_) + 6);
    if (!conditions)
        return fail(Result::AccessDenied); // a sector with broken access bits is blocked
    // Where key B may be read it is no key: after authenticating with it the card refuses
    // every access to the sector.
    if (authKey_ == KeyType::B && kTrailerRules[(*conditions)[3]].keyBRead != kNever)
        return fail(Result::AccessDenied);
    return Result::Ok;
}

MifareClassic::Result MifareClassic::read(int block, Block &out) {
    if (Result r = checkAccess(block); r != Result::Ok)
        return r;
    // The dereference relies on checkAccess, which has just decoded the same three bytes
    // successfully.
    const auto conditions = *DecodeAccessBits(trailer(authSector_) + 6);
    const uint8_t key = KeyBit(authKey_);
    const uint8_t *data = blockData(block);
    // block % 4 picks the condition within the sector: block 6 uses condition 2 of sector 1.
    if (block % 4 != 3) {
        if (!(kDataRules[conditions[static_cast<size_t>(block % 4)]].read & key))
            return fail(Result::AccessDenied);
        std::copy_n(data, kBlockSize, out.begin());
        return Result::Ok;
    }
    // A trailer reads with key A as zeros, and the other parts as zeros where not readable.
    const TrailerRule &rule = kTrailerRules[conditions[3]];
    // A trailer read returns Ok even if parts stay zero. With key A and condition 001, bytes 6 to
    // 15 are real and bytes 0 to 5, key A, read as zeros.
    out.fill(0);
    if (rule.accessRead & key)
        std::copy_n(data + 6, 4, out.begin() + 6);
    if (rule.keyBRead & key)
        std::copy_n(data + 10, 6, out.begin() + 10);
    return Result::Ok;
}

// Either stores the permitted data at once or changes nothing and ends the session. A new key in a
// trailer does not end the current authentication; it counts from the next authenticate on.
MifareClassic::Result MifareClassic::write(int block, const Block &in) {
    if (Result r = checkAccess(block); r != Result::Ok)
        return r;
    if (block == 0)
        return fail(Result::AccessDenied); // the manufacturer block is read-only
    const auto conditions = *DecodeAccessBits(trailer(authSector_) + 6);
    const uint8_t key = KeyBit(authKey_);
    uint8_t *data = blockData(block);
    if (block % 4 != 3) {
        if (!(kDataRules[conditions[static_cast<size_t>(block % 4)]].write & key))
            return fail(Result::AccessDenied);
        std::copy(in.begin(), in.end(), data);
        return Result::Ok;
    }
    // A trailer is written part by part, each part as its own condition allows.
    const TrailerRule &rule = kTrailerRules[conditions[3]];
    // Parts that this key may not write are skipped without an error as long as one part is
    // allowed. Under condition 100 key B changes both keys, and the access bytes sent along are
    // ignored.
    const bool keyA = rule.keyAWrite & key;
    const bool access = rule.accessWrite & key;
    const bool keyB = rule.keyBWrite & key;
    if (!keyA && !access && !keyB)
        return fail(Result::AccessDenied);
    // Inconsistent access bits would block the sector for good: such a write is refused.
    if (access && !DecodeAccessBits(in.data() + 6))
        return fail(Result::AccessDenied);
    if (keyA)
        std::copy_n(in.begin(), 6, data);
    // The fourth byte, at offset 9, is no access bit but shares their write permission.
    if (access)
        std::copy_n(in.begin() + 6, 4, data + 6);
    if (keyB)
        std::copy_n(in.begin() + 10, 6, data + 10);
    return Result::Ok;
}

} // namespace qsim::cards
