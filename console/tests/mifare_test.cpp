// The Mifare command builders, the reply readers and the RF auto test's line texts, without the
// window.
#include "console/rftest.h"
#include "protocol/mifare.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

using namespace mifare;

namespace {

// Takes the stored length and not the first NUL as the end, since a command may contain NUL bytes,
// as with the empty serial below.
std::string sent(const Command &command) {
    return std::string(command.text, command.length);
}

// A reply in a heap block of exactly its length (no NUL after it), so a read past its end is
// caught by the address sanitizer.
std::vector<char> exactReply(const std::string &text) {
    return std::vector<char>(text.begin(), text.end());
}

const char kNoSerial[kSerialLength] = {};
// The array also holds a closing NUL, but a command takes just the eight characters.
const char kSerial[] = "1A2B3C4D";

} // namespace

TEST(MifareBlockField, TwoDigitsForZeroToNinetyNineAndRefusalOutside) {
    const struct {
        int block;
        const char *field; // null: refused
    } cases[] = {
        {0, "00"},     {4, "04"},          {7, "07"},          {9, "09"},      {10, "10"},
        {63, "63"},    {99, "99"},         {100, nullptr},     {999, nullptr}, {-1, nullptr},
        {-5, nullptr}, {INT_MAX, nullptr}, {INT_MIN, nullptr},
    };
    for (const auto &c : cases) {
        // The marks show whether a refusal left the field alone. The NUL is put in beforehand so
        // that either outcome can be compared as a string.
        char field[3] = {'#', '#', '\0'};
        EXPECT_EQ(BlockField(c.block, field), c.field != nullptr) << c.block;
        EXPECT_STREQ(field, c.field ? c.field : "##") << c.block;
    }
}

TEST(MifareKeyDigits, SeparatorsCaseAndLengthOfTheKeyText) {
    const struct {
        const char *text;
        const char *digits; // null: too short
    } cases[] = {
        {"7A 3C 95 E1 D0 4B", "7A3C95E1D04B"},
        {"7A,3C,95,E1,D0,4B", "7A3C95E1D04B"},
        {"7A3C95E1D04B", "7A3C95E1D04B"},
        {"7a 3c 95 e1 d0 4b", "7A3C95E1D04B"},
        {" 7A, 3C 95E1 ,D04B ", "7A3C95E1D04B"},
        {"7A 3C 95 E1 D0 4B 11", "7A3C95E1D04B"}, // seven bytes: the first six
        {"7A 3C 95 E1 D0 4B x", "7A3C95E1D04B"},  // junk after the sixth byte
        {"7A 3C 95 E1 D0", nullptr},              // five bytes
        {"7A 3C 95 E1 D0 4", nullptr},            // five and a half
        {"7A 3C 95 x E1 D0 4B", nullptr},         // stops at the x
        {"", nullptr},
        {"\xE2\x80\x83"
         "7A3C95E1D04B",
         nullptr}, // a character that is not a separator first
    };
    for (const auto &c : cases) {
        // Several rows differ only in separators or in their tail, so the row number, taken from
        // the element's position in the array, identifies a failure.
        SCOPED_TRACE(testing::Message() << "row " << (&c - std::data(cases)));
        char digits[2 * kKeyBytes + 1];
        // The whole buffer is marked, the place of the closing NUL included. A refusal must leave
        // every mark, so the digits read before the text ran short may not show up in it.
        std::memset(digits, '#', sizeof digits);
        const bool ok = KeyDigits(c.text, digits);
        EXPECT_EQ(ok, c.digits != nullptr) << c.text;
        if (ok)
            EXPECT_STREQ(digits, c.digits) << c.text;
        else
            EXPECT_EQ(std::string(digits, sizeof digits), std::string(sizeof digits, '#'));
    }
    char digits[2 * kKeyBytes + 1];
    EXPECT_FALSE(KeyDigits(nullptr, digits));
}

TEST(MifareBlockData, SixteenBytesOrRefusal) {
    char digits[kBlockDigits + 1];
    // Asserted, because after a refusal the buffer would be uninitialised and the string
    // comparison would read past what was written.
    ASSERT_TRUE(BlockDataDigits("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F", digits));
    EXPECT_STREQ(digits, "000102030405060708090A0B0C0D0E0F");
    // Lower case is raised, and whatever follows the sixteenth byte is ignored. Fifteen bytes, as
    // below, are refused and not filled up.
    ASSERT_TRUE(BlockDataDigits("ff ee dd cc bb aa 99 88 77 66 55 44 33 22 11 00 ; x", digits));
    EXPECT_STREQ(digits, "FFEEDDCCBBAA99887766554433221100");
    EXPECT_FALSE(BlockDataDigits("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E", digits));
    EXPECT_FALSE(BlockDataDigits("", digits));
}

TEST(MifareCommands, TextsAndLengthsOnTheWire) {
    // Just two characters without a closing NUL, so the builders may not treat the field as a C
    // string.
    const char field[2] = {'0', '4'};
    EXPECT_EQ(sent(SelectCommand(kSerial)), "CQ3931A2B3C4D");
    EXPECT_EQ(sent(SelectCommand(kNoSerial)), std::string("CQ393") + std::string(8, '\0'));
    EXPECT_EQ(sent(LoadKeyCommand("7A3C95E1D04B")), "CQ57A3C95E1D04B");
    // The flag sets one digit, 0 for false and 1 for true, between "CQ76" and the block field; the
    // serial follows.
    EXPECT_EQ(sent(AuthCommand(false, field, kSerial)), "CQ760041A2B3C4D");
    EXPECT_EQ(sent(AuthCommand(true, field, kSerial)), "CQ761041A2B3C4D");
    EXPECT_EQ(sent(AuthCommand(false, field, kNoSerial)),
              std::string("CQ76004") + std::string(8, '\0'));
    EXPECT_EQ(sent(ReadCommand(field)), "CQ80401");
    const Command write = WriteCommand(field, "000102030405060708090A0B0C0D0E0F");
    EXPECT_EQ(sent(write), std::string("CQ90401000102030405060708090A0B0C0D0E0F") + '\0');
    // "CQ9", the field, "01" and 32 data digits make 39 characters. The closing NUL belongs to the
    // command and counts as the fortieth, so strlen gives one less than the length sent.
    EXPECT_EQ(write.length, 40u);
    EXPECT_EQ(std::strlen(write.text), 39u);
    // The same length as the load key command itself: "CQ5" and twelve digits.
    EXPECT_EQ(std::strlen(kLoadKeyLogText), 15u);
}

TEST(MifareTakeSerial, CopiesOnlyThePositionsTheReplyHas) {
    const std::string full = "P2900AABBCCDDEEFF";
    for (int length = 0; length <= static_cast<int>(full.size()); ++length) {
        char serial[kSerialLength + 2];
        // Exactly ten bytes are copied, without the literal's NUL. The digits stand for an earlier
        // serial, and the two marks behind them reveal a write past the eighth character.
        std::memcpy(serial, "12345678##", sizeof serial);
        const std::vector<char> reply = exactReply(full.substr(0, static_cast<size_t>(length)));
        const size_t copied = TakeSerial(reply.data(), length, serial);
        // The serial starts at position 5. A reply of 8 characters gives 3, so "AAB" is followed
        // by the old "45678"; from 13 characters on all eight are replaced.
        const size_t expected =
            length > 5 ? std::min<size_t>(8, static_cast<size_t>(length) - 5) : 0;
        EXPECT_EQ(copied, expected) << length;
        const std::string want = std::string("AABBCCDD").substr(0, expected) +
                                 std::string("12345678").substr(expected) + "##";
        EXPECT_EQ(std::string(serial, sizeof serial), want) << length;
    }
    char serial[kSerialLength] = {'x'};
    // A null reply or a negative length copies nothing and reads nothing.
    EXPECT_EQ(TakeSerial(nullptr, 13, serial), 0u);
    EXPECT_EQ(TakeSerial("P2900", -2, serial), 0u);
    // The characters go in as they stand, NUL bytes included.
    const std::string withNul("P2900AB\0CDEFG", 13);
    // The reply is 13 bytes long, five in front and eight of serial, so the NUL in the middle must
    // not end the copy.
    EXPECT_EQ(TakeSerial(withNul.data(), 13, serial), 8u);
    EXPECT_EQ(std::string(serial, 8), std::string("AB\0CDEFG", 8));
}

// A space follows each full pair but the sixteenth. "AABBCCDD" therefore ends with a space,
// "AABBCCD" ends with the single "D", and a whole block has none at its end. The characters are
// not checked for being hex digits.
TEST(MifareReadData, SpacedPairsFromPositionFiveBoundedByTheReply) {
    const std::string block = "000102030405060708090A0B0C0D0E0F";
    const struct {
        std::string reply;
        std::string shown;
    } cases[] = {
        {"P8000" + block, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
        {"P8000" + block + "FFFF", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
        {"P8000AABBCCDD", "AA BB CC DD "}, // the end of the reply ends the text
        {"P8000AABBCCD", "AA BB CC D"},
        {"P8000" + block.substr(0, 31), "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0"},
        {"P8000A", "A"},
        {"P8000", ""},
        {"NQ874", ""},
        {"P8", ""},
        {std::string("P8000AB\0CD", 10), "AB "}, // a NUL ends the text
        {"P8000a;b c", "a; b  c"},               // characters as they stand
    };
    for (const auto &c : cases) {
        // The block ends where the reply does, so the short rows also prove that no character is
        // read beyond the given length.
        const std::vector<char> reply = exactReply(c.reply);
        const std::string shown = ReadDataText(reply.data(), static_cast<int>(reply.size()));
        EXPECT_EQ(shown, c.shown) << c.reply;
    }
    EXPECT_EQ(ReadDataText(nullptr, 40), "");
    EXPECT_EQ(ReadDataText("P8000", -3), "");
    // 37 characters are five in front and 32 digits; 16 pairs with 15 spaces between them make 47.
    EXPECT_EQ(ReadDataText(("P8000" + block).c_str(), 37).size(), 47u);
}

TEST(RfTestLines, NoStandsInOneColumnInEveryOkAndError4Line) {
    qsizetype column = -1;
    // Steps 2 to 9 are the ones that write a line for both a positive and a negative reply.
    for (int step = 2; step <= 9; ++step) {
        for (RfOutcome outcome : {RfOutcome::Positive, RfOutcome::Negative}) {
            const QString line = RfStepLine(step, outcome, 7);
            ASSERT_FALSE(line.isEmpty()) << step;
            const qsizetype at = line.indexOf(QStringLiteral("No.7 : "));
            ASSERT_GT(at, 0) << line.toStdString();
            // The first line sets the column that all later ones must match; -1 means that none
            // has been seen yet.
            if (column < 0)
                column = at;
            // Hyphens make up for the length of the name: "POWER ON" has 8 characters and 7
            // hyphens, "Authentication" has 14 and one. The 2 subtracted below stands for the two
            // brackets.
            EXPECT_EQ(at, column) << line.toStdString();
            // The name in brackets and its hyphens take 15 characters.
            EXPECT_EQ(at - line.indexOf(QChar(0x3010)) - 2, 15) << line.toStdString();
        }
    }
}

TEST(RfTestLines, TextsByStepAndOutcome) {
    // A positive reply starts with dots, the other outcomes with plus signs. Positive and negative
    // lines carry the test number after "No.", while a failed step has it right after "Test RF".
    EXPECT_EQ(RfStepLine(2, RfOutcome::Positive, 1),
              QString::fromUtf8("...Test RF \u3010POWER ON\u3011-------No.1 : OK!"));
    EXPECT_EQ(
        RfStepLine(7, RfOutcome::Negative, 12),
        QString::fromUtf8("+++Test RF \u3010Authentication\u3011-No.12 : Error4(RF reset data)!"));
    // For a failed step the error number depends on the step: 0 gives Error1, 1 gives Error2, 3
    // gives Error3, 9 gives Error5 and 11 gives Error6. Error4 belongs to the negative reply.
    EXPECT_EQ(RfStepLine(3, RfOutcome::Failed, 3),
              QString::fromUtf8("+++Test RF 3 : Error3(send \u3010Request\u3011 on command)!"));
    EXPECT_EQ(RfStepLine(0, RfOutcome::Failed, 2),
              "+++Test RF 2 : Error1(Send entry card command)!");
    EXPECT_EQ(RfStepLine(1, RfOutcome::Failed, 2), "+++Test RF 2 : Error2(Request card status)!");
    EXPECT_EQ(RfStepLine(9, RfOutcome::Failed, 4),
              QString::fromUtf8("+++Test RF 4 : Error5(send \u3010POWER OFF\u3011 command)!"));
    EXPECT_EQ(RfStepLine(11, RfOutcome::Failed, 5),
              "+++Test RF 5 : Error6(send eject card command)!");
    EXPECT_EQ(RfStartLine(1),
              QString::fromUtf8("-----------\u3010RF Command Start\u3011 No.1 -----------"));
    EXPECT_EQ(RfEndLine(1),
              QString::fromUtf8("-----------\u3010RF Command End\u3011 No.1 -----------"));
    // Outcomes that write nothing.
    for (int step : {0, 1, 10, 11})
        EXPECT_TRUE(RfStepLine(step, RfOutcome::Positive, 1).isEmpty()) << step;
    // A failure in step 10 writes nothing, and neither does a step number outside the sequence, so
    // a caller has to expect an empty line.
    EXPECT_TRUE(RfStepLine(10, RfOutcome::Failed, 1).isEmpty());
    EXPECT_TRUE(RfStepLine(12, RfOutcome::Failed, 1).isEmpty());
    EXPECT_TRUE(RfStepLine(-1, RfOutcome::Failed, 1).isEmpty());
}
