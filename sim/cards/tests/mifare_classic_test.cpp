// The Mifare Classic 1K model: tag states, authentication and the access conditions.
#include <gtest/gtest.h>

#include "sim/cards/mifare_classic.h"

namespace qsim::cards {
namespace {

using R = MifareClassic::Result;
using S = MifareClassic::State;
using K = MifareClassic::KeyType;

// Exercises the Mifare Classic model through its public operations, from the coding of the access
// bits to key changes. Activate() takes a card up to the Active state, from where a test
// authenticates for a sector and then reads or writes. CardWithSector1() plants a trailer made by
// Trailer(), so a test can begin with chosen access conditions and keys. A refused access ends the
// session, so tests activate and authenticate again before going on. The stored image outlives the
// session, and tests compare it to see what a write really changed.
constexpr MifareClassic::Key kDefaultKeyA = {0x7A, 0x3C, 0x95, 0xE1, 0xD0, 0x4B};
// Also serves as the wrong key A in the state machine test, so it must differ from kDefaultKeyA.
constexpr MifareClassic::Key kDefaultKeyB = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr MifareClassic::Key kOtherKeyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
// Must equal the first four bytes of the default image, because select() and authenticate() are
// given this UID and refuse another.
constexpr MifareClassic::Uid kUid = {0x1A, 0x2B, 0x3C, 0x4D};

// Uses request all, which also wakes a halted card and restarts one that is already authenticated.
// Tests can therefore call it again in the middle of a session, whether the previous access
// succeeded or was refused. Authentication is lost by this and must be repeated.
void Activate(MifareClassic &card) {
    MifareClassic::Uid uid{};
    ASSERT_EQ(card.request(true), R::Ok);
    ASSERT_EQ(card.anticollision(uid), R::Ok);
    ASSERT_EQ(card.select(uid), R::Ok);
    ASSERT_EQ(card.state(), S::Active);
}

MifareClassic::Block Fill(uint8_t value) {
    MifareClassic::Block block;
    block.fill(value);
    return block;
}

// A trailer with the default key A, kOtherKeyB and the given conditions for blocks 0..3.
MifareClassic::Block Trailer(const std::array<uint8_t, 4> &conditions,
                             const MifareClassic::Key &keyA = kDefaultKeyA,
                             const MifareClassic::Key &keyB = kOtherKeyB) {
    // Layout of a trailer: key A in bytes 0 to 5, access bits in 6 to 8, one further byte at 9,
    // key B in 10 to 15. Byte 9 gets the value it has in the default card's trailer.
    MifareClassic::Block t{};
    std::copy(keyA.begin(), keyA.end(), t.begin());
    const auto bits = MifareClassic::EncodeAccessBits(conditions);
    std::copy(bits.begin(), bits.end(), t.begin() + 6);
    t[9] = 0x69;
    std::copy(keyB.begin(), keyB.end(), t.begin() + 10);
    return t;
}

// A card whose sector 1 trailer (block 7) is the given one; the rest is the default card.
MifareClassic CardWithSector1(const MifareClassic::Block &trailer) {
    auto image = MifareClassic::DefaultImage();
    // Sector n ends with its trailer in block 4n + 3, so sector 1 covers blocks 4 to 7 and its
    // trailer starts at byte 112 of the image.
    std::copy(trailer.begin(), trailer.end(), image.begin() + 7 * 16);
    return MifareClassic(image);
}

TEST(MifareAccessBits, KnownEncodings) {
    struct Case {
        std::array<uint8_t, 3> bytes;
        std::array<uint8_t, 4> conditions;
    };
    // A condition is the number C1 C2 C3 with C1 as the highest bit, and the last of the four
    // belongs to the trailer. Traced for {0, 0, 0, 1}: C3 of block 3 is set, so the C3 nibble is 8
    // and its inverse 7, while C1 and C2 are 0 with inverse F. Byte 6 holds inverted C2 and C1
    // (FF), byte 7 C1 and inverted C3 (07), byte 8 C3 and C2 (80).
    const Case cases[] = {
        {{0xFF, 0x07, 0x80}, {0, 0, 0, 1}}, // transport configuration
        {{0x7F, 0x07, 0x88}, {0, 0, 0, 3}}, // key B manages the trailer
        {{0x78, 0x77, 0x88}, {4, 4, 4, 3}}, // data writable with key B only
        {{0x08, 0x77, 0x8F}, {6, 6, 6, 3}}, // value blocks
    };
    for (const Case &c : cases) {
        const auto decoded = MifareClassic::DecodeAccessBits(c.bytes.data());
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, c.conditions);
        EXPECT_EQ(MifareClassic::EncodeAccessBits(c.conditions), c.bytes);
    }
}

TEST(MifareAccessBits, EveryCombinationRoundTripsAndEveryFlippedBitIsCaught) {
    // n packs four 3-bit conditions, which gives 4096 combinations. The 12 condition bits are
    // stored once plain and once inverted, filling the 24 bits, so one flipped bit always
    // contradicts its partner.
    for (int n = 0; n < 8 * 8 * 8 * 8; ++n) {
        const std::array<uint8_t, 4> conditions = {
            static_cast<uint8_t>(n & 7), static_cast<uint8_t>(n >> 3 & 7),
            static_cast<uint8_t>(n >> 6 & 7), static_cast<uint8_t>(n >> 9 & 7)};
        const auto bytes = MifareClassic::EncodeAccessBits(conditions);
        ASSERT_EQ(MifareClassic::DecodeAccessBits(bytes.data()), conditions);
        for (int bit = 0; bit < 24; ++bit) {
            auto broken = bytes;
            // % binds tighter than <<, so bit 13 flips mask 0x20 in byte 1.
            broken[static_cast<size_t>(bit / 8)] ^= static_cast<uint8_t>(1 << bit % 8);
            ASSERT_FALSE(MifareClassic::DecodeAccessBits(broken.data()).has_value());
        }
    }
}

TEST(MifareCard, DefaultCard) {
    const MifareClassic card;
    EXPECT_EQ(card.uid(), kUid);
    EXPECT_FALSE(MifareClassic::ImageError(card.image()).has_value());
    // Byte 4 is the check byte over the UID: 1A ^ 2B = 31, ^ 3C = 0D, ^ 4D = 40.
    EXPECT_EQ(card.image()[4], 0x1A ^ 0x2B ^ 0x3C ^ 0x4D);
    EXPECT_EQ(MifareClassic::BlockedSectors(card.image()), 0);
    EXPECT_EQ(card.state(), S::Idle);
}

// Steps of the tag state machine, each from a fresh default card.
TEST(MifareCard, StateMachine) {
    // op is a name resolved by the chain of comparisons in the loop below, so a new name needs a
    // branch there. A number at its end is the block. The state is compared after failed steps as
    // well, since where a failure leaves the card is half of what is tested.
    struct Step {
        const char *op;
        R result;
        S after;
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
    };
    // Failures end differently. An error in a selected card drops it to Idle, or to Halt if it had
    // been woken from Halt. A select with another UID leaves it Ready, and a block number out of
    // range leaves the state as it was. Select may follow the request directly, without
    // anticollision.
    const Case cases[] = {
        {"request idle then the chain",
         {{"reqa", R::Ok, S::Ready},
          {"anticoll", R::Ok, S::Ready},
          {"select", R::Ok, S::Active},
          {"authA4", R::Ok, S::Authenticated},
          {"read4", R::Ok, S::Authenticated}}},
        {"nothing before a request",
         {{"anticoll", R::WrongState, S::Idle},
          {"select", R::WrongState, S::Idle},
          {"authA4", R::WrongState, S::Idle},
          {"read4", R::WrongState, S::Idle},
          {"halt", R::WrongState, S::Idle}}},
        {"halt, then request idle is not answered, request all wakes",
         {{"wupa", R::Ok, S::Ready},
          {"select", R::Ok, S::Active},
          {"halt", R::Ok, S::Halt},
          {"reqa", R::NoAnswer, S::Halt},
          {"anticoll", R::WrongState, S::Halt},
          {"wupa", R::Ok, S::Ready},
          {"select", R::Ok, S::Active}}},
        {"an error after waking from halt goes back to halt",
         {{"wupa", R::Ok, S::Ready},
          {"select", R::Ok, S::Active},
          {"halt", R::Ok, S::Halt},
          {"wupa", R::Ok, S::Ready},
          {"select", R::Ok, S::Active},
          {"authWrong4", R::AuthFailed, S::Halt},
          {"reqa", R::NoAnswer, S::Halt}}},
        {"select of another UID is not answered",
         {{"wupa", R::Ok, S::Ready},
          {"selectOther", R::NoAnswer, S::Ready},
          {"select", R::Ok, S::Active}}},
        {"anticollision only while ready",
         {{"wupa", R::Ok, S::Ready},
          {"select", R::Ok, S::Active},
          {"anticoll", R::WrongState, S::Idle}}},
        {"failed authentication drops to idle",
         {{"wupa", R::Ok, S::Ready},
          {"select", R::Ok, S::Active},
          {"authA4", R::Ok, S::Authenticated},
          {"authWrong4", R::AuthFailed, S::Idle},
          {"read4", R::WrongState, S::Idle}}},
        {"authentication with another UID fails",
         {{"wupa", R::Ok, S::Ready},
          {"select", R::Ok, S::Active},
          {"authOtherUid4", R::AuthFailed, S::Idle}}},
        {"read before authentication",
         {{"wupa", R::Ok, S::Ready},
          {"select", R::Ok, S::Active},
          {"read4", R::NotAuthenticated, S::Idle}}},
        {"read of another sector",
         {{"wupa", R::Ok, S::Ready},
          {"select", R::Ok, S::Active},
          {"authA4", R::Ok, S::Authenticated},
          {"read8", R::NotAuthenticated, S::Idle}}},
        {"re-authentication in another sector",
         {{"wupa", R::Ok, S::Ready},
          {"select", R::Ok, S::Active},
          {"authA4", R::Ok, S::Authenticated},
          {"authA8", R::Ok, S::Authenticated},
          {"read8", R::Ok, S::Authenticated},
          {"read4", R::NotAuthenticated, S::Idle}}},
        {"halt drops authentication",
         {{"wupa", R::Ok, S::Ready},
          {"select", R::Ok, S::Active},
          {"authA4", R::Ok, S::Authenticated},
          {"halt", R::Ok, S::Halt},
          {"wupa", R::Ok, S::Ready},
          {"select", R::Ok, S::Active},
          {"read4", R::NotAuthenticated, S::Halt}}},
        {"power loss resets",
         {{"wupa", R::Ok, S::Ready},
          {"select", R::Ok, S::Active},
          {"authA4", R::Ok, S::Authenticated},
          {"off", R::Ok, S::Idle},
          {"read4", R::WrongState, S::Idle}}},
        {"an injected authentication failure",
         {{"wupa", R::Ok, S::Ready},
          {"select", R::Ok, S::Active},
          {"reject", R::AuthFailed, S::Idle}}},
        {"a request restarts an active card",
         {{"wupa", R::Ok, S::Ready},
          {"select", R::Ok, S::Active},
          {"authA4", R::Ok, S::Authenticated},
          {"reqa", R::Ok, S::Ready},
          {"anticoll", R::Ok, S::Ready}}},
        {"block numbers out of range",
         {{"wupa", R::Ok, S::Ready},
          {"select", R::Ok, S::Active},
          {"authA64", R::BadBlock, S::Active},
          {"authA4", R::Ok, S::Authenticated},
          {"read-1", R::BadBlock, S::Authenticated}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The card lives for one whole case, so the state carries over from step to step but not
        // into the next case.
        MifareClassic card;
        for (const Step &step : c.steps) {
            SCOPED_TRACE(step.op);
            const std::string op = step.op;
            MifareClassic::Uid uid{};
            MifareClassic::Block block{};
            // Starts as Ok because powerOff() yields no result; the "off" step expects this value.
            R r = R::Ok;
            if (op == "reqa")
                r = card.request(false);
            else if (op == "wupa")
                r = card.request(true);
            else if (op == "anticoll") {
                r = card.anticollision(uid);
                if (r == R::Ok) {
                    EXPECT_EQ(uid, kUid);
                }
            } else if (op == "select")
                r = card.select(kUid);
            else if (op == "selectOther")
                r = card.select({1, 2, 3, 4});
            else if (op == "halt")
                r = card.halt();
            else if (op == "authA4")
                r = card.authenticate(K::A, 4, kDefaultKeyA, kUid);
            else if (op == "authA8")
                r = card.authenticate(K::A, 8, kDefaultKeyA, kUid);
            else if (op == "authA64")
                r = card.authenticate(K::A, 64, kDefaultKeyA, kUid);
            else if (op == "authWrong4")
                r = card.authenticate(K::A, 4, kDefaultKeyB, kUid);
            else if (op == "authOtherUid4")
                r = card.authenticate(K::A, 4, kDefaultKeyA, {0x1A, 0x2B, 0x3C, 0x4E});
            else if (op == "read4")
                r = card.read(4, block);
            else if (op == "read8")
                r = card.read(8, block);
            else if (op == "read-1")
                r = card.read(-1, block);
            else if (op == "off")
                card.powerOff();
            else if (op == "reject")
                r = card.rejectAuthentication();
            else
                FAIL() << "unknown op";
            EXPECT_EQ(r, step.result);
            EXPECT_EQ(card.state(), step.after);
        }
    }
}

TEST(MifareCard, TransportConfiguration) {
    MifareClassic card;
    MifareClassic::Block block{};
    Activate(card);
    ASSERT_EQ(card.authenticate(K::A, 4, kDefaultKeyA, kUid), R::Ok);
    ASSERT_EQ(card.read(4, block), R::Ok);
    for (uint8_t i = 0; i < 16; ++i)
        EXPECT_EQ(block[i], i);
    // Authentication for block 4 covers its whole sector, so the trailer in block 7 can be read in
    // the same session.
    ASSERT_EQ(card.read(7, block), R::Ok);
    // The bytes FF 07 80 decode to trailer condition 001, under which key A may read key B. That
    // readability is what makes key B useless as a key in the next steps.
    const MifareClassic::Block maskedTrailer = {0,    0,    0,    0,    0,    0,    0xFF, 0x07,
                                                0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(block, maskedTrailer) << "key A reads as zeros, key B is readable";

    // Key B is readable here, so it authenticates but opens nothing.
    Activate(card);
    EXPECT_EQ(card.authenticate(K::B, 4, kDefaultKeyB, kUid), R::Ok);
    EXPECT_EQ(card.read(4, block), R::AccessDenied);
    // The refused read has ended the session, so the write attempt needs a new activation to be
    // refused for its own reason and not for a wrong state.
    EXPECT_EQ(card.state(), S::Idle);
    Activate(card);
    ASSERT_EQ(card.authenticate(K::B, 4, kDefaultKeyB, kUid), R::Ok);
    EXPECT_EQ(card.write(5, Fill(1)), R::AccessDenied);

    // Block 0 is read-only whatever the access bits say.
    Activate(card);
    ASSERT_EQ(card.authenticate(K::A, 0, kDefaultKeyA, kUid), R::Ok);
    EXPECT_EQ(card.write(0, Fill(0x55)), R::AccessDenied);
    Activate(card);
    // Authenticating with block 1 also opens block 0, as both lie in sector 0.
    ASSERT_EQ(card.authenticate(K::A, 1, kDefaultKeyA, kUid), R::Ok);
    ASSERT_EQ(card.read(0, block), R::Ok);
    EXPECT_EQ(block[0], 0x1A);
}

TEST(MifareCard, WriteThenRead) {
    MifareClassic card;
    Activate(card);
    // Block 62 is the last data block of the card; block 63 is the trailer of sector 15.
    ASSERT_EQ(card.authenticate(K::A, 62, kDefaultKeyA, kUid), R::Ok);
    MifareClassic::Block data{};
    for (uint8_t i = 0; i < 16; ++i)
        data[i] = static_cast<uint8_t>(0xF0 - i);
    ASSERT_EQ(card.write(62, data), R::Ok);
    MifareClassic::Block back{};
    ASSERT_EQ(card.read(62, back), R::Ok);
    EXPECT_EQ(back, data);
    ASSERT_EQ(card.read(61, back), R::Ok);
    EXPECT_EQ(back, Fill(0)) << "the neighbour is untouched";
    // Compares the stored bytes directly, at offset 992, so the check does not rest on read()
    // alone.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), card.image().begin() + 62 * 16));
}

// Data block access for each condition C1 C2 C3, with a trailer (011) that keeps key B secret
// so that key B is a real key.
TEST(MifareCard, DataBlockAccessConditions) {
    struct Case {
        uint8_t condition;
        bool readA, readB, writeA, writeB;
    };
    // For example, 100 lets both keys read but only key B write, and 011 shuts key A out
    // altogether. The value block conditions 110 and 001 are checked here for plain reads and
    // writes only.
    const Case cases[] = {
        {0b000, true, true, true, true},    {0b010, true, true, false, false},
        {0b100, true, true, false, true},   {0b110, true, true, false, true},
        {0b001, true, true, false, false},  {0b011, false, true, false, true},
        {0b101, false, true, false, false}, {0b111, false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("condition " + std::to_string(c.condition));
        for (K key : {K::A, K::B}) {
            SCOPED_TRACE(key == K::A ? "key A" : "key B");
            const auto &secret = key == K::A ? kDefaultKeyA : kOtherKeyB;
            // The condition under test applies to block 4 alone; blocks 5 and 6 get 000. Each key
            // and condition starts from a new card, so an earlier write cannot influence the
            // result.
            MifareClassic card = CardWithSector1(Trailer({c.condition, 0, 0, 0b011}));
            MifareClassic::Block block{};
            Activate(card);
            ASSERT_EQ(card.authenticate(key, 4, secret, kUid), R::Ok);
            const bool mayRead = key == K::A ? c.readA : c.readB;
            EXPECT_EQ(card.read(4, block), mayRead ? R::Ok : R::AccessDenied);
            // A refused read ends the session, so the write starts from a new one whether or not
            // the read was allowed.
            Activate(card);
            ASSERT_EQ(card.authenticate(key, 4, secret, kUid), R::Ok);
            const bool mayWrite = key == K::A ? c.writeA : c.writeB;
            EXPECT_EQ(card.write(4, Fill(0xAB)), mayWrite ? R::Ok : R::AccessDenied);
            // Block 4 begins with 00 on the default card, so 00 here means the refused write left
            // it alone.
            EXPECT_EQ(card.image()[4 * 16], mayWrite ? 0xAB : 0x00);
            Activate(card);
            ASSERT_EQ(card.authenticate(key, 5, secret, kUid), R::Ok);
            // Acts as a control: the key and the sector work, so a refusal on block 4 comes from
            // that block's own condition.
            EXPECT_EQ(card.write(5, Fill(0xCD)), R::Ok) << "block 5 keeps condition 000";
        }
    }
}

// Sector trailer access: which parts a trailer write changes and what a trailer read shows.
TEST(MifareCard, TrailerAccessConditions) {
    // The three write flags are separate because a trailer write may be carried out in part: the
    // parts the condition does not allow keep their old bytes.
    struct Case {
        uint8_t condition;
        K key;
        bool keyA, access, keyB; // parts a write changes
        bool keyBShown;          // key B reads as itself
        bool denied;             // every access refused (key B readable, used as key)
    };
    // For example, under 100 key B may replace both keys but not the access bits, so the write
    // reports Ok while bytes 6 to 9 stay as they were.
    const Case cases[] = {
        {0b000, K::A, true, false, true, true, false},
        {0b001, K::A, true, true, true, true, false},
        {0b010, K::A, false, false, false, true, false},
        {0b011, K::A, false, false, false, false, false},
        {0b011, K::B, true, true, true, false, false},
        {0b100, K::B, true, false, true, false, false},
        {0b101, K::B, false, true, false, false, false},
        {0b110, K::B, false, false, false, false, false},
        {0b111, K::A, false, false, false, false, false},
        {0b000, K::B, false, false, false, false, true},
        {0b010, K::B, false, false, false, false, true},
    };
    const MifareClassic::Key newA = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    const MifareClassic::Key newB = {0xB9, 0xB8, 0xB7, 0xB6, 0xB5, 0xB4};
    for (const Case &c : cases) {
        SCOPED_TRACE("condition " + std::to_string(c.condition) +
                     (c.key == K::A ? " key A" : " key B"));
        const auto trailer = Trailer({0, 0, 0, c.condition});
        const auto &secret = c.key == K::A ? kDefaultKeyA : kOtherKeyB;
        MifareClassic card = CardWithSector1(trailer);
        MifareClassic::Block block{};
        Activate(card);
        ASSERT_EQ(card.authenticate(c.key, 7, secret, kUid), R::Ok);
        if (c.denied) {
            EXPECT_EQ(card.read(7, block), R::AccessDenied);
            // The refused read has ended the session, and there is nothing further to compare for
            // a readable key B.
            continue;
        }
        ASSERT_EQ(card.read(7, block), R::Ok);
        // Key A reads as zeros under all listed conditions and with either key.
        EXPECT_TRUE(std::all_of(block.begin(), block.begin() + 6, [](uint8_t b) { return !b; }));
        EXPECT_TRUE(std::equal(block.begin() + 6, block.begin() + 10, trailer.begin() + 6));
        EXPECT_EQ(std::equal(block.begin() + 10, block.end(), kOtherKeyB.begin()), c.keyBShown);

        // Write a trailer with new keys and new (valid) access bits for the data blocks.
        const auto wanted = Trailer({0b100, 0, 0, c.condition}, newA, newB);
        const bool anything = c.keyA || c.access || c.keyB;
        // One permitted part is enough for Ok; the write is refused only when the condition allows
        // none of the three.
        EXPECT_EQ(card.write(7, wanted), anything ? R::Ok : R::AccessDenied);
        const uint8_t *stored = card.image().data() + 7 * 16;
        EXPECT_TRUE(std::equal(stored, stored + 6, (c.keyA ? wanted : trailer).begin()));
        EXPECT_TRUE(std::equal(stored + 6, stored + 10, (c.access ? wanted : trailer).begin() + 6));
        EXPECT_TRUE(std::equal(stored + 10, stored + 16, (c.keyB ? wanted : trailer).begin() + 10));
    }
}

TEST(MifareCard, TrailerWriteWithBrokenAccessBitsIsRefused) {
    MifareClassic card;
    Activate(card);
    ASSERT_EQ(card.authenticate(K::A, 7, kDefaultKeyA, kUid), R::Ok);
    auto broken = Trailer({0, 0, 0, 1});
    // Flips a plain C2 bit, which then disagrees with its inverted copy in byte 6. Condition 001
    // would let key A write this trailer, so the refusal comes from the broken bits. Stored as
    // given, they would block the sector, as the next test shows.
    broken[8] ^= 0x01;
    const auto before = card.image();
    EXPECT_EQ(card.write(7, broken), R::AccessDenied);
    EXPECT_EQ(card.image(), before);
}

TEST(MifareCard, SectorWithBrokenAccessBitsIsBlocked) {
    auto trailer = Trailer({0, 0, 0, 1});
    // C1 and C2 are 0 in this trailer, so their inverted copies in byte 6 must read FF; 00
    // contradicts all eight of them. Planting the image directly gets round the check that write()
    // makes.
    trailer[6] = 0x00;
    MifareClassic card = CardWithSector1(trailer);
    // The result is a mask with one bit per sector, here bit 1 for sector 1.
    EXPECT_EQ(MifareClassic::BlockedSectors(card.image()), 1u << 1);
    MifareClassic::Block block{};
    Activate(card);
    // The keys are intact, so authentication still succeeds; it is the access to the blocks that
    // is refused.
    ASSERT_EQ(card.authenticate(K::A, 4, kDefaultKeyA, kUid), R::Ok);
    EXPECT_EQ(card.read(4, block), R::AccessDenied);
}

TEST(MifareCard, ChangedKeyTakesEffect) {
    MifareClassic card;
    const MifareClassic::Key newA = {1, 2, 3, 4, 5, 6};
    Activate(card);
    ASSERT_EQ(card.authenticate(K::A, 11, kDefaultKeyA, kUid), R::Ok);
    // Block 11 is the trailer of sector 2. The default condition 001 lets key A replace the whole
    // trailer, and the new one keeps that condition.
    ASSERT_EQ(card.write(11, Trailer({0, 0, 0, 1}, newA, kDefaultKeyB)), R::Ok);
    Activate(card);
    // Authenticates for a data block of the same sector, to show that the key in the trailer
    // governs all of its blocks. The failure drops the card out of Active, hence the activation
    // before the new key is tried.
    EXPECT_EQ(card.authenticate(K::A, 8, kDefaultKeyA, kUid), R::AuthFailed);
    Activate(card);
    EXPECT_EQ(card.authenticate(K::A, 8, newA, kUid), R::Ok);
    Activate(card);
    EXPECT_EQ(card.authenticate(K::A, 4, kDefaultKeyA, kUid), R::Ok) << "other sectors keep theirs";
}

} // namespace
} // namespace qsim::cards
