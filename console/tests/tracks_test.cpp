// The magnetic stripe decoders (track fields, error rate, feed speed) and the sensor bits, on
// replies given with explicit lengths.
#include "protocol/sensors.h"
#include "protocol/tracks.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using tracks::TrackState;

namespace {

using namespace std::string_literals;

// What one field should decode to. For a status byte, text holds the message for that code, not
// the raw bytes of the reply.
struct Expected {
    TrackState state;
    std::string text;
};

// One reply and the three fields expected from it. The replies are std::string literals with the s
// suffix because they hold NULs; a plain C string would end at the first one and pass too short a
// length.
struct TrackCase {
    const char *name;
    std::string reply; // the whole reply; its size() is the length passed in
    Expected t1, t2, t3;
};

constexpr auto D = TrackState::Data;
constexpr auto S = TrackState::Status;
constexpr auto M = TrackState::Missing;

TEST(DecodeTrackReply, SplitsTheThreeFieldsBoundedByTheLength) {
    // A field exists when its start lies below the length, even if it has no bytes. "P6500\0\0\0"
    // has 8 bytes, so its fields start at 5, 6 and 7 and all three are good empty reads.
    // "P6500a\0b\0" has 9 bytes, and a third field would start at 9, so that track is missing.
    const TrackCase cases[] = {
        {"three tracks, each ending in its NUL",
         "P6500%B123^X?\0;123=45?\0;0123?\0"s,
         {D, "%B123^X?"},
         {D, ";123=45?"},
         {D, ";0123?"}},
        {"last field ends with the reply", "P6500a\0b\0c"s, {D, "a"}, {D, "b"}, {D, "c"}},
        {"empty fields are good reads", "P6500\0\0\0"s, {D, ""}, {D, ""}, {D, ""}},
        {"empty middle field", "P6500a\0\0c\0"s, {D, "a"}, {D, ""}, {D, "c"}},
        {"status codes E0..E2",
         "P6500\xE0\0\xE1\0\xE2\0"s,
         {S, "Empty"},
         {S, "Start Sentinel Error!"},
         {S, "End Sentinel Error!"}},
        {"status codes E3, E4, and E5 counted good",
         "P6500\xE3\0\xE4\0\xE5\0"s,
         {S, "LRC Error!"},
         {S, "Parity Error!"},
         {D, "Empty"}},
        {"bytes after a status byte are skipped up to its NUL",
         "P6500\xE3junk\0b\0\xE5xy"s,
         {S, "LRC Error!"},
         {D, "b"},
         {D, "Empty"}},
        {"E6 and DF are data", "P6500\xE6\0\xDF\0x\0"s, {D, "\xE6"}, {D, "\xDF"}, {D, "x"}},
        {"status byte later in a field is data",
         "P6500a\xE0\0b\0c\0"s,
         {D, "a\xE0"},
         {D, "b"},
         {D, "c"}},
        {"refusal: no field at all", "N6510"s, {M, ""}, {M, ""}, {M, ""}},
        {"reply shorter than the header", "P6"s, {M, ""}, {M, ""}, {M, ""}},
        {"one field running to the end", "P6500abc"s, {D, "abc"}, {M, ""}, {M, ""}},
        {"reply ends after the second field's NUL", "P6500a\0b\0"s, {D, "a"}, {D, "b"}, {M, ""}},
        {"reply ends after the first NUL", "P6500a\0"s, {D, "a"}, {M, ""}, {M, ""}},
        {"status field at the very end",
         "P6500a\0b\0\xE4"s,
         {D, "a"},
         {D, "b"},
         {S, "Parity Error!"}},
        {"a fourth field is ignored", "P6500a\0b\0c\0d\0"s, {D, "a"}, {D, "b"}, {D, "c"}},
        {"header bytes are not read",
         "\xE0\xE0\xE0\xE0\xE0x\0y\0z\0"s,
         {D, "x"},
         {D, "y"},
         {D, "z"}},
    };
    for (const TrackCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The decode must not read past the length: copy into a buffer of exactly that size so
        // the sanitizer sees any overrun.
        std::vector<char> exact(c.reply.begin(), c.reply.end());
        const auto got = tracks::DecodeTrackReply(exact.data(), exact.size());
        // Pointers let the loop below pair t1, t2 and t3 with the decoder's results by index
        // without copying them.
        const Expected *want[] = {&c.t1, &c.t2, &c.t3};
        for (size_t n = 0; n < 3; ++n) {
            SCOPED_TRACE("track " + std::to_string(n + 1));
            EXPECT_EQ(got[n].state, want[n]->state);
            EXPECT_EQ(got[n].text, want[n]->text);
            // Both a status message and a missing track count as errors. The E5 rows have the text
            // "Empty" but the state Data, so isError() must follow the state and not the text.
            EXPECT_EQ(got[n].isError(), want[n]->state != TrackState::Data);
        }
    }
}

// A reply cut at every length: the decode never reads past the cut, and every track that lies
// beyond it is missing, not shown with stale or neighbouring bytes.
TEST(DecodeTrackReply, EveryTruncationStaysInsideTheReply) {
    // The bytes sit at these offsets: header 0 to 4, "abc" 5 to 7, NUL 8, status byte 9, "zz" 10
    // and 11, NUL 12, "de" 13 and 14, NUL 15. The limits 5, 9 and 13 below are the starts of the
    // three fields.
    const std::string full = "P6500abc\0\xE2zz\0de\0"s;
    for (size_t length = 0; length <= full.size(); ++length) {
        SCOPED_TRACE(length);
        std::vector<char> exact(full.begin(), full.begin() + static_cast<long>(length));
        const auto got = tracks::DecodeTrackReply(exact.data(), exact.size());
        EXPECT_EQ(got[0].state, length > 5 ? D : M);
        // A cut inside the field keeps the part before it: length 7 gives "ab". The length test
        // comes first because length - 5 is unsigned and would wrap to a huge value for shorter
        // replies.
        EXPECT_EQ(got[0].text, length > 5 ? full.substr(5, std::min<size_t>(length - 5, 3)) : "");
        EXPECT_EQ(got[1].state, length > 9 ? S : M);
        EXPECT_EQ(got[2].state, length > 13 ? D : M);
        EXPECT_EQ(got[2].text,
                  length > 13 ? full.substr(13, std::min<size_t>(length - 13, 2)) : "");
    }
    // A null pointer gives three missing tracks even when the length passed with it is not zero.
    const auto none = tracks::DecodeTrackReply(nullptr, 100);
    for (const auto &track : none)
        EXPECT_EQ(track.state, M);
}

// A field as long as the whole 512-byte reply buffer allows, with every byte value but NUL.
TEST(DecodeTrackReply, KeepsEveryByteOfALongField) {
    std::string reply = "P6500";
    // The values run from 1 to 255 and then start again, so NUL never occurs. With the header the
    // reply has 511 bytes. The bytes E0 to E5 turn up too, but inside the field, where they are
    // data.
    for (int i = 0; i < 506; ++i)
        reply += static_cast<char>(1 + i % 255);
    reply[5] = 'x'; // not a status code
    const auto got = tracks::DecodeTrackReply(reply.data(), reply.size());
    EXPECT_EQ(got[0].state, D);
    EXPECT_EQ(got[0].text, reply.substr(5));
    // Without a NUL the first field takes the whole rest of the reply, which leaves no start for a
    // second one.
    EXPECT_EQ(got[1].state, M);
}

// E0 and E5 share one text, so the text alone cannot tell the error from the code that counts as
// good. Any code outside the range gives a null pointer, which callers must check for; DF and E6
// are the nearest neighbours on either side.
TEST(TrackStatusText, OnlyE0ToE5) {
    EXPECT_STREQ(tracks::TrackStatusText(0xE0), "Empty");
    EXPECT_STREQ(tracks::TrackStatusText(0xE5), "Empty");
    EXPECT_STREQ(tracks::TrackStatusText(0xE4), "Parity Error!");
    for (unsigned code : {0x00u, 0x41u, 0xDFu, 0xE6u, 0xFFu})
        EXPECT_EQ(tracks::TrackStatusText(static_cast<unsigned char>(code)), nullptr) << code;
}

// The rate is the second count divided by the sum of both, so (2, 1) gives 1/3.
TEST(TrackErrorRate, IsASinglePrecisionFraction) {
    EXPECT_EQ(tracks::TrackErrorRate(1, 0), 0.0f);
    EXPECT_EQ(tracks::TrackErrorRate(0, 1), 1.0f);
    EXPECT_EQ(tracks::TrackErrorRate(1, 1), 0.5f);
    EXPECT_EQ(tracks::TrackErrorRate(2, 1), 1.0f / 3.0f);
    // One third rounded to float and then widened to double. A result computed and returned in
    // double precision would differ from this value.
    EXPECT_EQ(static_cast<double>(tracks::TrackErrorRate(2, 1)), 0.3333333432674408);
    // With nothing counted the rate is 0, not the NaN that dividing zero by zero would give.
    EXPECT_EQ(tracks::TrackErrorRate(0, 0), 0.0f);
    // The two counts add up to 4294967294, which does not fit a signed 32-bit integer, so the sum
    // must be formed in a wider type.
    EXPECT_EQ(tracks::TrackErrorRate(2147483647LL, 2147483647LL), 0.5f);
}

// One speed reply. The speed field is compared only when ok is true.
struct SpeedCase {
    const char *name;
    std::string reply;
    bool ok;
    float speed;
};

TEST(DecodeSpeedReply, BigEndianSingleFromTheDigitsAtFiveToTwelve) {
    // The eight hex digits are the bits of an IEEE 754 single, highest first. 43FA0000 has
    // exponent 135 and significand 1.953125, so it is 1.953125 * 256 = 500. The row with the NUL
    // has the full 13 characters, so it is refused for its content and not its length.
    const SpeedCase cases[] = {
        {"500 mm/s", "PU00043FA0000"s, true, 500.0f},
        {"lower case digits", "PU00043fa0000"s, true, 500.0f},
        {"12.5", "PU00041480000"s, true, 12.5f},
        {"negative", "PU000C1200000"s, true, -10.0f},
        {"digits beyond position 12 are not read", "PU0003F800000FFFF"s, true, 1.0f},
        {"four characters or fewer", "PU00"s, false, 0},
        {"refusal of five characters", "NU099"s, false, 0},
        {"six digits only", "PU00043FA00"s, false, 0},
        {"a NUL among the digits", "PU00043\0A0000"s, false, 0},
        {"a letter that is no digit", "PU00043FG0000"s, false, 0},
    };
    for (const SpeedCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> exact(c.reply.begin(), c.reply.end());
        // No accepted row decodes to -1, so this start value shows whether a refused reply wrote
        // to the output.
        float speed = -1;
        EXPECT_EQ(tracks::DecodeSpeedReply(exact.data(), exact.size(), &speed), c.ok);
        if (c.ok)
            EXPECT_EQ(speed, c.speed);
        else
            EXPECT_EQ(speed, -1.0f) << "left unchanged";
    }
}

TEST(DecodeSensorBytes, EachSensorWithItsOwnSense) {
    using namespace sensors;
    // The two status bytes and the boxes they should give, in the order of the array.
    struct Case {
        uint8_t path, other;
        std::array<bool, kSensorCount> checked; // PT1..PT5, UT2, UT1, ST1
    };
    // Bits 0 to 4 of path clear PT1 to PT5 when set, and bit 6 clears UT1, while bit 5 checks UT2
    // when set. Bit 7 has no effect. In the other byte only bit 1 counts, and it checks ST1: 0x32
    // contains it, 0xFD does not. So 0x14, bits 2 and 4, clears PT3 and PT5.
    const Case cases[] = {
        {0x00, 0x00, {true, true, true, true, true, false, true, false}},
        {0x7F, 0x02, {false, false, false, false, false, true, false, true}},
        {0x80, 0x00, {true, true, true, true, true, false, true, false}},
        {0xFF, 0xFD, {false, false, false, false, false, true, false, false}},
        {0x01, 0x00, {false, true, true, true, true, false, true, false}},
        {0x14, 0x00, {true, true, false, true, false, false, true, false}},
        {0x20, 0x00, {true, true, true, true, true, true, true, false}},
        {0x40, 0x00, {true, true, true, true, true, false, false, false}},
        {0x00, 0x32, {true, true, true, true, true, false, true, true}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DecodeSensorBytes(c.path, c.other), c.checked)
            << std::hex << int(c.path) << " " << int(c.other);
}

} // namespace
