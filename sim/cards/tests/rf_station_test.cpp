// The contactless station, command text in and reply text out.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sim/cards/cards.h"
#include "sim/cards/mifare_dump.h"
#include "testing/scratch_dir.h"

namespace qsim {
namespace {

using qmtest::ScratchDir;

using namespace std::string_literals;

// One exchange: the command text sent and the exact reply text expected.
struct Row {
    std::string command;
    std::string reply;
};

// The chain up to a selected card, as the console's RF auto test runs it.
const std::vector<Row> kSelected = {
    {"C881", "P8800"},
    {"CQ152", "PQ1000400"},
    {"CQ293", "PQ2001A2B3C4D"},
    {"CQ3931A2B3C4D", "PQ30008"},
};

// Block 4 of the default card as a read returns it, in upper-case hex.
const std::string kBlock4 = "000102030405060708090A0B0C0D0E0F";

// gtest builds a new fixture for each test, so each starts with a new station, the default card in
// the reader and the field off.
class RfStation : public ::testing::Test {
  protected:
    // A command the station does not claim is recorded as a failure, and the empty string returned
    // lets the remaining rows still run.
    std::string send(std::string_view command) {
        auto reply = station->handle(command, context);
        EXPECT_TRUE(reply.has_value()) << command;
        return reply.value_or("");
    }
    // A control verb the station does not know yields no value; the marker text lets tests compare
    // that case like any other answer.
    std::string control(std::vector<std::string> words) {
        return station->control(words).value_or("<unknown>");
    }
    void run(const std::vector<Row> &rows) {
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE("row " + std::to_string(i) + ": " + rows[i].command);
            EXPECT_EQ(send(rows[i].command), rows[i].reply);
        }
    }
    // Turns the field on, then requests, runs anticollision and selects. The request is the
    // wake-all form, so this also brings back a card that was halted or that dropped out after a
    // failed authentication. The reader's key register survives it.
    void select() { run(kSelected); }

    std::unique_ptr<Station> station = MakeRfStation();
    StationContext context{.cardInReader = true};
};

// CQ5 loads a key into the reader, CQ7 authenticates (60 for key A, then the block number and the
// UID), and CQ8 reads. CQ760041A2B3C4D is therefore key A, block 04, UID 1A2B3C4D. The order
// matters: the key must be loaded before CQ7 and the sector opened before CQ8.
TEST_F(RfStation, TheConsolesAutoTestChainPassesOnTheDefaultCard) {
    select();
    run({
        {"CQ57A3C95E1D04B", "PQ500"},
        {"CQ760041A2B3C4D", "PQ700"},
        {"CQ80401", "PQ800" + kBlock4},
        {"C880", "P8800"},
    });
}

// One authentication on block 5 opens its whole sector, 5 / 4 = 1, so blocks 4, 5 and 6 need no
// further CQ7. Lower-case data is accepted and read back in upper case, and block 4 shows that the
// writes stayed in their own blocks.
TEST_F(RfStation, WriteThenRead) {
    select();
    run({
        {"CQ57A3C95E1D04B", "PQ500"},
        {"CQ760051A2B3C4D", "PQ700"},
        // As the console sends it: 39 characters and a NUL.
        {"CQ90501FFEEDDCCBBAA99887766554433221100\0"s, "PQ900"},
        {"CQ80501", "PQ800FFEEDDCCBBAA99887766554433221100"},
        // Typed as a free command: no NUL.
        {"CQ90601a1a2a3a4a5a6a7a8a9aaabacadaeafb0", "PQ900"},
        {"CQ80601", "PQ800A1A2A3A4A5A6A7A8A9AAABACADAEAFB0"},
        {"CQ80401", "PQ800" + kBlock4},
    });
}

// Each sequence starts from a fresh station with the default card in the reader.
TEST_F(RfStation, StatesAndRefusals) {
    struct Case {
        const char *what;
        std::vector<Row> rows;
        // True when the rows presume a selected card; otherwise they begin with the field off.
        bool selectFirst;
    };
    // In a refusal the last digit gives the reason. In these rows 0 means no answer from the card,
    // 1 the field is off, 2 the card is in the wrong state, 3 authentication failed, 4 the access
    // conditions forbid it and 5 the block's sector is not authenticated. After a failed
    // authentication a read gives 2 and not 5, because the card has dropped out. Key B
    // authenticates but can neither read nor write, since these access bits make it readable data.
    const Case cases[] = {
        {"field off",
         {{"CQ152", "NQ171"},
          {"CQ57A3C95E1D04B", "PQ500"},
          {"C881", "P8800"},
          {"CQ152", "PQ1000400"},
          {"C880", "P8800"},
          {"CQ293", "NQ271"},
          {"C881", "P8800"},
          {"CQ293", "NQ272"},
          {"CQ152", "PQ1000400"},
          {"CQ293", "PQ2001A2B3C4D"}},
         false},
        {"request idle from idle",
         {{"C881", "P8800"}, {"CQ?", "PQ?000400"}, {"CQ126", "PQ1000400"}},
         false},
        {"select without anticollision",
         {{"C881", "P8800"},
          {"CQ152", "PQ1000400"},
          {"CQ39311223344", "NQ370"},
          {"CQ3931a2b3c4d", "PQ30008"}},
         false},
        {"halt, then request idle is not answered and request all wakes",
         {{"CQ4", "PQ400"},
          {"CQ?", "NQ?70"},
          {"CQ293", "NQ272"},
          {"CQ152", "PQ1000400"},
          {"CQ293", "PQ2001A2B3C4D"}},
         true},
        {"authentication with a wrong key drops the card",
         {{"CQ5000000000000", "PQ500"}, {"CQ760041A2B3C4D", "NQ773"}, {"CQ80401", "NQ872"}},
         true},
        {"authentication with another serial number",
         {{"CQ57A3C95E1D04B", "PQ500"}, {"CQ7600411223344", "NQ773"}},
         true},
        {"no key loaded yet", {{"CQ760041A2B3C4D", "NQ773"}}, true},
        {"key B readable in the transport configuration",
         {{"CQ5FFFFFFFFFFFF", "PQ500"}, {"CQ761041A2B3C4D", "PQ700"}, {"CQ80401", "NQ874"}},
         true},
        {"key B cannot write either",
         {{"CQ5FFFFFFFFFFFF", "PQ500"},
          {"CQ761041A2B3C4D", "PQ700"},
          {"CQ90401" + std::string(32, '0'), "NQ974"}},
         true},
        {"block 0 is read-only",
         {{"CQ57A3C95E1D04B", "PQ500"},
          {"CQ760001A2B3C4D", "PQ700"},
          {"CQ90001" + std::string(32, '0') + '\0', "NQ974"}},
         true},
        {"read before authentication", {{"CQ80401", "NQ875"}}, true},
        {"read in another sector",
         {{"CQ57A3C95E1D04B", "PQ500"}, {"CQ760041A2B3C4D", "PQ700"}, {"CQ80801", "NQ875"}},
         true},
        {"key from the key memory",
         {{"CQ6", "PQ600"}, {"CQ760041A2B3C4D", "PQ700"}, {"CQ80401", "PQ800" + kBlock4}},
         true},
        {"key memory slot by number", {{"CQ615", "PQ600"}, {"CQ760041A2B3C4D", "NQ773"}}, true},
        {"anticollision after select", {{"CQ293", "NQ272"}}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Halted states, loaded keys and open sectors must not carry over from the case before.
        station = MakeRfStation();
        if (c.selectFirst)
            select();
        run(c.rows);
    }
}

// The same format error is expected with the field off and with a card selected. A well-formed
// CQ152 with the field off gives NQ171, so the text has to be checked before the station looks at
// the field or the card.
TEST_F(RfStation, MalformedCommandsAreRefusedBeforeAnythingElse) {
    const std::string uid = "1A2B3C4D";
    const std::string data(32, 'A');
    // Entries holding NULs need the s suffix, as a plain literal would be cut at the first NUL.
    // Eight NULs in place of a UID have the right length but are not hex. A write may end in one
    // NUL but not two, and a read in none.
    const std::vector<std::string> texts = {"CQ",
                                            "CQ1",
                                            "CQ153",
                                            "CQ1521",
                                            "CQ2",
                                            "CQ292",
                                            "CQ2930",
                                            "CQ393",
                                            "CQ3931A2B3C4",
                                            "CQ3931A2B3C4D0",
                                            "CQ3941A2B3C4D",
                                            "CQ393\0\0\0\0\0\0\0\0"s,
                                            "CQ393ZZZZZZZZ",
                                            "CQ41",
                                            "CQ?1",
                                            "CQ5",
                                            "CQ57A3C95E1D04",
                                            "CQ57A3C95E1D04B0",
                                            "CQ5GGGGGGGGGGGG",
                                            "CQ61",
                                            "CQ616",
                                            "CQ62a",
                                            "CQ600x",
                                            "CQ76204" + uid,
                                            "CQ76064" + uid,
                                            "CQ76-1" + uid,
                                            "CQ760 4" + uid,
                                            "CQ76004\0\0\0\0\0\0\0\0"s,
                                            "CQ7600",
                                            "CQ8",
                                            "CQ80402",
                                            "CQ86401",
                                            "CQ8 401",
                                            "CQ80401\0"s,
                                            "CQ9",
                                            "CQ90401" + data.substr(1),
                                            "CQ90401" + data + "A",
                                            "CQ90401" + data + "\0\0"s,
                                            "CQ90402" + data,
                                            "CQ96401" + data,
                                            "CQ90401" + data.substr(1) + "G",
                                            "CQ0",
                                            "CQA",
                                            "CQ\0"s,
                                            "C88",
                                            "C882",
                                            "C8811",
                                            "C88\0"s};
    // The texts run one after another on the same station, so a refused command must not change
    // what the next one gets.
    for (bool fieldOn : {false, true}) {
        station = MakeRfStation();
        if (fieldOn)
            select();
        for (const std::string &text : texts) {
            // PrintToString escapes the NULs, which keeps the failing text readable in the trace.
            SCOPED_TRACE(testing::PrintToString(text));
            EXPECT_EQ(send(text), NegativeReply(text, card_error::kRfBadFormat));
        }
    }
}

TEST_F(RfStation, CardPresence) {
    select();
    // The station learns of the absence from the context of the next command it handles. It
    // answers NQ170, no card, rather than NQ171, since the field is still on.
    context.cardInReader = false;
    EXPECT_EQ(send("CQ152"), "NQ170");
    context.cardInReader = true;
    EXPECT_EQ(send("CQ293"), "NQ272") << "the card left the field and came back idle";

    select();
    // Here the context says throughout that the card is present, so the call alone has to reset
    // the card's state.
    station->cardRemoved();
    EXPECT_EQ(send("CQ293"), "NQ272");

    // The control setting wins over the context, which still has cardInReader true.
    EXPECT_EQ(control({"card", "none"}), "OK rf card none");
    EXPECT_EQ(send("CQ152"), "NQ170");
    EXPECT_EQ(send("CQ57A3C95E1D04B"), "PQ500") << "the key register is the reader's";
    EXPECT_EQ(control({"card", "present"}), "OK rf card present");
    // The field stayed on all along, so the returning card answers a request without another C881.
    EXPECT_EQ(send("CQ152"), "PQ1000400");
}

TEST_F(RfStation, AuthenticationFaults) {
    EXPECT_EQ(control({"auth-fail", "once"}), "OK rf auth-fail once");
    select();
    // The key is the right one, so the refusal comes from the injected fault. It drops the card
    // just as a wrong key does, which is why a new select() follows.
    run({{"CQ57A3C95E1D04B", "PQ500"}, {"CQ760041A2B3C4D", "NQ773"}, {"CQ80401", "NQ872"}});
    select();
    // No CQ5 is sent again: the key register kept its key through the failure and the new
    // selection, and the single fault is used up.
    run({{"CQ760041A2B3C4D", "PQ700"}});
    // Two attempts are needed to tell "always" from "once".
    EXPECT_EQ(control({"auth-fail", "always"}), "OK rf auth-fail always");
    select();
    run({{"CQ760041A2B3C4D", "NQ773"}});
    select();
    run({{"CQ760041A2B3C4D", "NQ773"}});
    EXPECT_EQ(control({"auth-fail", "off"}), "OK rf auth-fail off");
    select();
    run({{"CQ760041A2B3C4D", "PQ700"}});
}

// CQ6 without a number loads slot 0, and CQ603 loads slot 3. Once slot 0 is overwritten the
// default CQ6 can no longer open the sector, while slot 3 now holds key B, used with mode 61.
TEST_F(RfStation, KeyMemory) {
    EXPECT_EQ(control({"keymem", "3", "ffffffffffff"}), "OK rf keymem 3 FFFFFFFFFFFF");
    EXPECT_EQ(control({"keymem", "0", "112233445566"}), "OK rf keymem 0 112233445566");
    select();
    run({{"CQ6", "PQ600"}, {"CQ760041A2B3C4D", "NQ773"}});
    select();
    run({{"CQ603", "PQ600"}, {"CQ761041A2B3C4D", "PQ700"}}); // key B FF..FF
    // Slots run from 0 to 15, a key is exactly twelve hex digits, and extra words are refused.
    for (const auto &words :
         std::vector<std::vector<std::string>>{{"keymem"},
                                               {"keymem", "16", "112233445566"},
                                               {"keymem", "-1", "112233445566"},
                                               {"keymem", "x", "112233445566"},
                                               {"keymem", "1", "1122334455"},
                                               {"keymem", "1", "11223344556G"},
                                               {"keymem", "1", "112233445566", "7"}})
        EXPECT_EQ(control(words).rfind("ERR usage: rf keymem", 0), 0u) << words.size();
}

TEST_F(RfStation, LoadAndSaveThroughControl) {
    qmtest::ScratchDir dir;
    select();
    run({{"CQ57A3C95E1D04B", "PQ500"},
         {"CQ760621A2B3C4D", "PQ700"},
         {"CQ96201CAFEBABE0000000000000000DEADBEEF", "PQ900"}});
    // The default card replaces the written one between save and load, so the data read from block
    // 62 can only have come from the file. No CQ5 is needed afterwards, as swapping the card
    // leaves the reader's key register alone.
    for (const char *name : {"card.eml", "card.mfd"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        EXPECT_EQ(control({"save", path}), "OK rf saved " + path);
        EXPECT_EQ(control({"default"}), "OK rf default");
        EXPECT_EQ(control({"load", path}), "OK rf loaded " + path + ", UID 1A2B3C4D");
        select();
        run({{"CQ760621A2B3C4D", "PQ700"}, {"CQ86201", "PQ800CAFEBABE0000000000000000DEADBEEF"}});
    }

    // Another card from a dump: a new UID, with its BCC, and one broken sector.
    auto image = cards::MifareClassic::DefaultImage();
    image[0] = 0x04;
    // The BCC has to follow the changed UID byte or the dump would be refused: 04 ^ 2B ^ 3C ^ 4D =
    // 5E.
    image[4] = 0x04 ^ 0x2B ^ 0x3C ^ 0x4D;
    // A sector is 64 bytes and its trailer starts at 48, so this is offset 375, the second access
    // byte, 07 by default. Access bits are stored along with their complements, and zero breaks
    // that pairing. The load still succeeds and only reports the sector.
    image[5 * 64 + 48 + 7] = 0x00; // sector 5's access bits no longer agree
    const std::string other = dir.write("other.bin", std::string(image.begin(), image.end()));
    EXPECT_EQ(control({"load", other}),
              "OK rf loaded " + other + ", UID 042B3C4D; blocked sectors (bad access bits): 5");
    run({{"CQ152", "PQ1000400"}, {"CQ293", "PQ200042B3C4D"}});

    // A path with a space arrives as two words.
    const std::string spaced = dir.file("my card.eml");
    // The words after the verb are joined again with a space to form the path.
    EXPECT_EQ(control({"save", dir.file("my"), "card.eml"}), "OK rf saved " + spaced);
    EXPECT_TRUE(std::filesystem::exists(spaced));
}

TEST_F(RfStation, ABadDumpLeavesTheCardAsItWas) {
    qmtest::ScratchDir dir;
    const std::string goodEml =
        cards::FormatDump(cards::MifareClassic::DefaultImage(), cards::DumpFormat::Eml);
    std::string badBcc = goodEml;
    // Character 8 is the first BCC digit, so 40 becomes F0.
    badBcc[8] = 'F';
    const std::vector<std::pair<std::string, std::string>> files = {
        {dir.write("short.mfd", std::string(1000, '\0')), "wrong size: 1000 bytes"},
        {dir.write("bcc.eml", badBcc), "BCC"},
        {dir.write("hex.eml", "Z" + goodEml.substr(1)), "line 1: expected 32 hex digits"},
        {dir.file("absent.mfd"), "No such file"},
    };
    select();
    // Authenticating first gives a failed load something to disturb: the card's state as well as
    // its content.
    run({{"CQ57A3C95E1D04B", "PQ500"}, {"CQ760041A2B3C4D", "PQ700"}});
    const std::string before = station->describe();
    for (const auto &[path, reason] : files) {
        const std::string answer = control({"load", path});
        // rfind with position 0 tests only the start of the string, so this checks the prefix and
        // the next line looks for the reason anywhere.
        EXPECT_EQ(answer.rfind("ERR rf load: " + path + ": ", 0), 0u) << answer;
        EXPECT_NE(answer.find(reason), std::string::npos) << answer;
    }
    EXPECT_EQ(station->describe(), before);
    run({{"CQ80401", "PQ800" + kBlock4}}); // still authenticated to the same card
    EXPECT_EQ(control({"load"}), "ERR usage: rf load PATH");
    EXPECT_EQ(control({"save"}), "ERR usage: rf save PATH");
    EXPECT_EQ(control({"save", dir.file("none/x.mfd")}).rfind("ERR rf save: ", 0), 0u);
}

TEST_F(RfStation, ControlGrammarAndState) {
    EXPECT_EQ(station->describe(),
              "field off, card present, UID 1A2B3C4D, state idle, no key, auth-fail off");
    select();
    // Block numbers are decimal: 63 / 4 = 15, the sector that describe() then reports.
    run({{"CQ57A3C95E1D04B", "PQ500"}, {"CQ760631A2B3C4D", "PQ700"}});
    EXPECT_EQ(station->describe(), "field on, card present, UID 1A2B3C4D, state authenticated "
                                   "(sector 15), key 7A3C95E1D04B, auth-fail off");
    // A known verb with bad arguments gets a usage error, whereas an unknown verb or no words at
    // all gets no answer.
    for (const auto &words : std::vector<std::vector<std::string>>{
             {"card"}, {"card", "gone"}, {"auth-fail", "twice"}, {"default", "x"}})
        EXPECT_EQ(control(words).rfind("ERR usage: rf ", 0), 0u) << words[0];
    EXPECT_EQ(control({"bogus"}), "<unknown>");
    EXPECT_EQ(control({}), "<unknown>");
}

// No value means the command is not this station's, which differs from a refusal. "C8" is left
// alone, while "C88" and "CQ" are claimed and answered with a format error.
TEST_F(RfStation, OwnsOnlyItsCommands) {
    for (const char *text : {"C81", "C80", "C30", "C10", "C8", "C9000", "Q1", "", "CR1"})
        EXPECT_FALSE(station->handle(text, context).has_value()) << text;
}

// Arbitrary command texts to every card station: always a reply of bounded size, no crash.
TEST(CardStations, ArbitraryCommandsAreAnsweredSafely) {
    std::vector<std::unique_ptr<Station>> stations;
    stations.push_back(MakeIccStation());
    stations.push_back(MakeSamStation());
    stations.push_back(MakeRfStation());
    const StationContext context{.cardInReader = true};
    const char *prefixes[] = {"C81", "C85", "C90", "C91", "C881", "CQ1", "CQ3",
                              "CQ5", "CQ6", "CQ7", "CQ8", "CQ9",  "C88", "CQ"};
    const char alphabet[] = "0123456789ABCDEFabcdefGQ?\0 \xFF";
    std::mt19937 random(7);
    // Each station gets all three commands and ignores those it does not own. C881 turns the RF
    // field on, so random CQ texts can get past the field-off refusal.
    for (const auto &s : stations) {
        s->handle("C81", context);
        s->handle("C85", context);
        s->handle("C881", context);
    }
    for (int round = 0; round < 20000; ++round) {
        std::string text = prefixes[random() % std::size(prefixes)];
        // About a quarter of the texts may have up to 699 added characters, the rest at most 39.
        const size_t length = random() % 4 == 0 ? random() % 700 : random() % 40;
        // sizeof minus one leaves out the terminating NUL but keeps the one inside the alphabet,
        // which strlen would stop at.
        for (size_t i = 0; i < length; ++i)
            text += alphabet[random() % (sizeof alphabet - 1)];
        for (const auto &s : stations) {
            const auto reply = s->handle(text, context);
            if (!reply)
                continue;
            // The size is asserted first because the next line reads the first character.
            ASSERT_GE(reply->size(), 5u);
            ASSERT_TRUE((*reply)[0] == 'P' || (*reply)[0] == 'N') << *reply;
            // The bound is 5 leading characters plus 258 bytes as hex pairs, 521 in all.
            ASSERT_LE(reply->size(), 5u + 2 * 258);
        }
    }
}

} // namespace
} // namespace qsim
