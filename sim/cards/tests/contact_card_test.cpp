// The answer to reset: structure of ISO 7816-3 and the check byte.
#include <gtest/gtest.h>

#include "sim/cards/contact_card.h"

namespace qsim::cards {
namespace {

// Checks the answers to reset of the two card profiles and of ComposeAtr against the structure of
// ISO 7816-3. Walk() follows the announced interface bytes and reports where the historical bytes
// must end and whether a protocol besides T=0 is offered. ExpectWellFormed() derives from this the
// exact length and whether a check byte is due. The tests apply both to fixed and composed
// answers, then give ComposeAtr inconsistent input, which must yield an empty result.
struct AtrLayout {
    size_t historicalCount = 0;
    bool offersOtherThanT0 = false;
    size_t length = 0; // TS up to the last historical byte, TCK not counted
};

// Walks an ATR independently of the code under test; fails the test on any structural fault.
AtrLayout Walk(const Bytes &atr) {
    AtrLayout layout;
    EXPECT_GE(atr.size(), 2u);
    if (atr.size() < 2)
        return layout;
    EXPECT_EQ(atr[0], 0x3B);
    layout.historicalCount = atr[1] & 0x0F;
    size_t pos = 2;
    // Bits 0 to 3 announce TA, TB, TC and TD. T0 = 0x59 gives 5, so TA1 and TC1 follow, then 9
    // historical bytes: 13 in all.
    uint8_t presence = atr[1] >> 4;
    while (presence != 0) {
        uint8_t next = 0;
        for (int bit = 0; bit < 4; ++bit) {
            if (!(presence & (1 << bit)))
                continue;
            EXPECT_LT(pos, atr.size());
            // EXPECT_LT does not stop the function, so this return keeps the walk from reading
            // past the end.
            if (pos >= atr.size())
                return layout;
            if (bit == 3) {
                // Only TD announces a further group; without it next stays 0 and the walk ends.
                next = atr[pos] >> 4;
                layout.offersOtherThanT0 |= (atr[pos] & 0x0F) != 0;
            }
            ++pos;
        }
        presence = next;
    }
    layout.length = pos + layout.historicalCount;
    return layout;
}

void ExpectWellFormed(const Bytes &atr) {
    const AtrLayout layout = Walk(atr);
    if (layout.offersOtherThanT0) {
        ASSERT_EQ(atr.size(), layout.length + 1) << "TCK expected";
        uint8_t check = 0;
        // The sum starts at T0, since TS is not covered by TCK.
        for (size_t i = 1; i < atr.size(); ++i)
            check ^= atr[i];
        EXPECT_EQ(check, 0) << "T0 .. TCK must XOR to 0";
    } else {
        EXPECT_EQ(atr.size(), layout.length) << "no TCK with T=0 alone";
    }
    EXPECT_LE(atr.size(), 33u);
}

TEST(Atr, IccIsT0WithoutCheckByte) {
    const Bytes atr = IccProfile().atr;
    ExpectWellFormed(atr);
    EXPECT_FALSE(Walk(atr).offersOtherThanT0);
    const Bytes expected = {0x3B, 0x59, 0x11, 0x00, 0x80, 0x57, 0x53,
                            0x49, 0x4D, 0x2D, 0x49, 0x43, 0x43};
    EXPECT_EQ(atr, expected);
}

TEST(Atr, SamOffersT1AndEndsInCheckByte) {
    const Bytes atr = SamProfile().atr;
    ExpectWellFormed(atr);
    EXPECT_TRUE(Walk(atr).offersOtherThanT0);
    EXPECT_NE(atr, IccProfile().atr);
}

TEST(Atr, ComposeAddsCheckByteExactlyWhenAProtocolOtherThanT0IsOffered) {
    struct Case {
        const char *what;
        uint8_t y1;
        Bytes interfaceBytes;
        bool tck;
    };
    const Case cases[] = {
        {"no interface bytes", 0x0, {}, false},        {"TD1 says T=0", 0x8, {0x00}, false},
        {"TD1 T=0, TD2 T=1", 0x8, {0x80, 0x01}, true}, {"TD1 T=1, TA2", 0x8, {0x11, 0x05}, true},
        {"TD1 T=15 global bytes", 0x8, {0x0F}, true},
    };
    const Bytes hist = {0x80, 0x31};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes atr = ComposeAtr(c.y1, c.interfaceBytes, hist);
        ASSERT_FALSE(atr.empty());
        ExpectWellFormed(atr);
        EXPECT_EQ(atr.size(), 2 + c.interfaceBytes.size() + hist.size() + (c.tck ? 1 : 0));
    }
}

TEST(Atr, ComposeRefusesInconsistentInput) {
    // T0 holds the historical count in four bits, so 15 is the most it can express.
    const Bytes hist16(16, 0x00);
    const uint8_t one[] = {0x11};
    const uint8_t tdPromisesMore[] = {0x80}; // TD1 says TD2 follows, but nothing does
    EXPECT_TRUE(ComposeAtr(0x0, {}, hist16).empty());
    EXPECT_TRUE(ComposeAtr(0x3, one, {}).empty()); // TA1 TB1 promised, one byte given
    EXPECT_TRUE(ComposeAtr(0x0, one, {}).empty()); // a byte nobody announced
    EXPECT_TRUE(ComposeAtr(0x8, tdPromisesMore, {}).empty());
}

} // namespace
} // namespace qsim::cards
