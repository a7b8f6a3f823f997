// The ICC and SAM slots, command text in and reply text out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/cards/cards.h"
#include "sim/cards/hexutil.h"

namespace qsim {
namespace {

struct Row {
    std::string command;
    std::string reply;
};

class IccStation : public ::testing::Test {
  protected:
    std::string send(std::string_view command) {
        auto reply = station->handle(command, context);
        EXPECT_TRUE(reply.has_value()) << command;
        return reply.value_or("");
    }
    std::string control(std::vector<std::string> words) {
        return station->control(words).value_or("<unknown>");
    }
    // Runs the rows in order in one session; every reply must match exactly.
    void run(const std::vector<Row> &rows) {
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE("row " + std::to_string(i) + ": " + rows[i].command);
            EXPECT_EQ(send(rows[i].command), rows[i].reply);
        }
    }
    void powerOn() { ASSERT_EQ(send("C81").substr(0, 5), "P8100"); }

    std::unique_ptr<Station> station = MakeIccStation();
    StationContext context{.cardInReader = true};
};

// A record of the ICC's record EF as the card sets it up: its number, then fifteen zeros.
std::string Record(uint8_t number) {
    std::vector<uint8_t> bytes(16, 0);
    bytes[0] = number;
    return cards::ToHex(bytes);
}

constexpr const char *kSelectApp = "C9000A4040C08F053494D41505001"; // by AID, no answer
constexpr const char *kSelectScratch = "C9000A4020C020016";         // EF 0016, 300 bytes

TEST_F(IccStation, PowerOnAnswersTheAtrAsData) {
    EXPECT_EQ(send("C81"), "P81003B59110080"
                           "57534"
                           "94D2D494343");
    EXPECT_EQ(send("C80"), "P8000");
    EXPECT_EQ(send("C80"), "P8000") << "power down is always carried out";
}

TEST_F(IccStation, TemplatesAsTheyStandGetASensibleStatusWord) {
    powerOn();
    run({
        {"C9000C00000", "P90006700"}, // GET RESPONSE without Le
        {"C9000820000", "P90006700"}, // EXTERNAL AUTHENTICATE without data
        {"C9000880000", "P90006700"}, // INTERNAL AUTHENTICATE without data
        {"C9000A4", "P90006700"},     // SELECT, header incomplete
        {"C9000B0", "P90006700"},     // READ BINARY
        {"C9000B2", "P90006700"},     // READ RECORD
        {"C9000D6", "P90006700"},     // UPDATE BINARY
        {"C9000DC", "P90006700"},     // UPDATE RECORD
        {"C9000200000", "P900063C3"}, // VERIFY without data: the retry query
        {"C90841E0000", "P90006982"}, // APPLICATION BLOCK needs secure messaging
        {"C9084180000", "P90006982"}, // APPLICATION UNBLOCK
        {"C9084160000", "P90006982"}, // CARD BLOCK
        {"C9084240000", "P90006982"}, // PIN CHANGE
        {"C9084240001", "P90006982"}, // PIN UNBLOCK
        {"C90841E00000411223344", "P90006982"},
    });
}

TEST_F(IccStation, GetChallengeReturnsLeFreshRandomBytes) {
    powerOn();
    const std::string first = send("C900084000008");
    const std::string second = send("C900084000008");
    ASSERT_EQ(first.size(), 5u + 16 + 4);
    EXPECT_EQ(first.substr(0, 5), "P9000");
    EXPECT_EQ(first.substr(21), "9000");
    EXPECT_NE(first, second);
    EXPECT_EQ(send("C900084000004").size(), 5u + 8 + 4);
    EXPECT_EQ(send("C900084000000").size(), 5u + 512 + 4) << "Le 00 asks for 256";
    EXPECT_EQ(send("C900084000108"), "P90006A86");
    EXPECT_EQ(send("C90008400000111"), "P90006700") << "data where none belongs";
}

TEST_F(IccStation, SelectAnswersWithFciWaitingForGetResponse) {
    powerOn();
    run({
        {"C9000A40000023F00", "P90006109"},
        {"C9000C0000009", "P90006F078201388302"
                          "3F009000"},
        {"C9000A4040008F053494D41505001", "P90006113"},
        {"C9000C0000005", "P90006F11820138610E"}, // part of it, the rest still waiting
        {"C9000C000000E", "P900083021001"
                          "8408F053494D41505001"
                          "9000"},
        {"C9000C0000001", "P90006985"}, // nothing waiting any more
        {"C9000A40000023F00", "P90006109"},
        {"C9000C0000020", "P90006C09"}, // wrong Le: told the right one
        {"C9000C0000009", "P90006F078201388302"
                          "3F009000"},
    });
}

TEST_F(IccStation, ResponseWaitingIsDroppedByAnyOtherCommand) {
    powerOn();
    run({
        {"C9000A40000023F00", "P90006109"},
        {"C9000200000", "P900063C3"},
        {"C9000C0000009", "P90006985"},
    });
}

TEST_F(IccStation, SelectFailures) {
    powerOn();
    run({
        {"C9000A40000020099", "P90006A82"},   // no such file
        {"C9000A4040003F05349", "P90006113"}, // a truncated name finds the DF
        {"C9000A4040002AABB", "P90006A82"},   // no such name
        {"C9000A40800023F00", "P90006A86"},   // P1 not served
        {"C9000A40002023F00", "P90006A86"},   // P2 "next occurrence"
        {"C9000A4000003123456", "P90006700"}, // three bytes of FID
        {"C9000A40000023F", "P90006700"},     // Lc 2, one byte
        {"C9000A40000", "P90006109"},         // no FID at all: the MF
    });
}

TEST_F(IccStation, ReadAndUpdateBinary) {
    powerOn();
    run({
        {"C9000B0000004", "P90006986"}, // the MF is selected, no EF
        {kSelectApp, "P90009000"},
        {kSelectScratch, "P90009000"},
        {"C9000B0000004", "P9000000102039000"},
        {"C9000B0012C01", "P90006B00"},   // offset 300 is the end of the file
        {"C9000B0012B00", "P90002B9000"}, // Le 00 reads what is left
        {"C9000B0012A05", "P90006C02"},   // only two bytes left
        {"C9000D6000002AABB", "P90009000"},
        {"C9000B0000003", "P9000AABB029000"},
        {"C9000D6012B020102", "P90006700"},   // would run past the end
        {"C9000D6000002AABB02", "P90006700"}, // Le where none belongs
        {"C9000B0950002", "P900053499000"},   // EF 0015 by short identifier
        {"C9000D6950001FF", "P90006982"},     // its update needs the PIN
        {"C9000B0A00002", "P90006A86"},       // bits 6-7 of P1 set
        {"C9000B09F0002", "P90006A82"},       // no EF with SFI 31
        {"C9000B201C400", "P9000" + Record(0x01) + "9000"},
        {"C9000B0000002", "P90006981"}, // the record EF is current now
    });
    std::string all = "P9000";
    for (int i = 0; i < 256; ++i)
        all += cards::ToHex(std::vector<uint8_t>{static_cast<uint8_t>(i)});
    all.replace(5, 4, "AABB"); // the update above
    EXPECT_EQ(send(kSelectScratch), "P90009000");
    EXPECT_EQ(send("C9000B0000000"), all + "9000") << "Le 00 reads 256 bytes";
}

TEST_F(IccStation, ReadAndUpdateRecord) {
    powerOn();
    run({
        {kSelectApp, "P90009000"},
        {"C9000B201C400", "P9000" + Record(0x01) + "9000"},
        {"C9000B205C410", "P9000" + Record(0x05) + "9000"},
        {"C9000B206C400", "P90006A83"},
        {"C9000B200C400", "P90006A83"},
        {"C9000B201C405", "P90006C10"},
        {"C9000B201C000", "P90006A86"},                     // only "record number in P1"
        {"C9000B2010400", "P9000" + Record(0x01) + "9000"}, // current EF
        {"C9000DC01C410"
         "11111111111111111111111111111111",
         "P90006982"},
        {"C900020000003123456", "P90009000"},
        {"C9000DC01C402"
         "1111",
         "P90006700"}, // not the record length
        {"C9000DC01C410"
         "11111111111111111111111111111111",
         "P90009000"},
        {"C9000B201C400", "P9000" + std::string(32, '1') + "9000"},
    });
}

TEST_F(IccStation, VerifyCountsDownToBlocked) {
    powerOn();
    run({
        {"C9000200000", "P900063C3"},
        {"C9000200000031111", "P90006700"}, // Lc 3 with two bytes: malformed, not counted
        {"C900020000003111111", "P900063C2"},
        {"C9000200000", "P900063C2"},
        {"C900020000003111111", "P900063C1"},
        {"C900020000003123456", "P90009000"}, // a right PIN restores the counter
        {"C9000200000", "P90009000"},         // verified: nothing to ask
        {"C900020010003123456", "P90006A86"},
        {"C900020000103123456", "P90006A88"},
        {"C900020000003111111", "P900063C2"},
        {"C9000200000", "P900063C2"},
        {"C900020000003111111", "P900063C1"},
        {"C9000200000021234", "P900063C0"},   // a short PIN is a wrong PIN
        {"C900020000003123456", "P90006983"}, // blocked, even for the right PIN
        {"C9000200000", "P90006983"},
        {"C80", "P8000"},
    });
    powerOn();
    EXPECT_EQ(send("C9000200000"), "P90006983") << "the counter outlives a power cycle";
    EXPECT_EQ(control({"default"}), "OK icc default");
    powerOn();
    EXPECT_EQ(send("C9000200000"), "P900063C3") << "a factory-fresh card";
}

TEST_F(IccStation, ClassesAndInstructions) {
    powerOn();
    run({
        {"C90FF84000008", "P90006E00"},
        {"C9040A4000000", "P90006E00"},
        {"C9001A4000000", "P90006881"}, // logical channel
        {"C900CA4000000", "P90006882"}, // secure messaging
        {"C9080A4000000", "P90006D00"}, // proprietary class, no such command
        {"C90841E000008", "P90006982"},
        {"C90001E0000", "P90006D00"}, // block command without its class
        {"C900010000000", "P90006D00"},
        {"C9000", "P90006700"},           // one byte
        {"C9000A400", "P90006700"},       // three
        {"C9000A400000000", "P90006700"}, // Lc 0 is no short APDU
    });
}

TEST_F(IccStation, AuthenticationStandIns) {
    powerOn();
    EXPECT_EQ(send("C9000820000081122334455667788"), "P90006985") << "no challenge";
    const std::string challenge = send("C900084000008");
    ASSERT_EQ(challenge.size(), 25u);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(cards::ParseHex(challenge.substr(5, 16), 8, bytes));
    for (size_t i = 0; i < 8; ++i)
        bytes[i] ^= static_cast<uint8_t>(0x40 + i);
    const std::string answer = "C9000820000"
                               "08" +
                               cards::ToHex(bytes);
    EXPECT_EQ(send(answer), "P90009000");
    EXPECT_EQ(send(answer), "P90006985") << "a challenge serves once";
    send("C900084000008");
    EXPECT_EQ(send(answer), "P90006300") << "answer to another challenge";
    EXPECT_EQ(send("C9000880000080001020304050607"), "P90006108");
    EXPECT_EQ(send("C9000C0000008"), "P90004040404040404040"
                                     "9000");
}

TEST_F(IccStation, LongApdusAreHandledToTheLimit) {
    powerOn();
    send(kSelectApp);
    send(kSelectScratch);
    std::string data;
    for (int i = 0; i < 255; ++i)
        data += "5A";
    EXPECT_EQ(send("C9000D60000FF" + data), "P90009000") << "260 bytes";
    EXPECT_EQ(send("C9000B00000FF"), "P9000" + data + "9000");
    EXPECT_EQ(send("C9000D60000FF" + data + "00"), "P90006700") << "261 bytes, case 4";
    EXPECT_EQ(send("C9000D60000FF" + data + "0000"), "N9064") << "262 bytes";
    EXPECT_EQ(send("C90" + std::string(4096, 'A')), "N9064");
}

TEST_F(IccStation, RefusesMalformedApduText) {
    powerOn();
    for (const char *text :
         {"C90", "C900", "C90008", "C9000G4", "C90 00A4", "C9000A4\n", "C9000A4\x01"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(send(text), "N9064");
    }
    EXPECT_EQ(send(std::string_view("C9000\0A4", 8)), "N9064");
    EXPECT_EQ(send("C9000a40000"), "P90006109") << "lower-case digits are hex too";
}

TEST_F(IccStation, PowerAndPresence) {
    EXPECT_EQ(send("C900084000008"), "N9062") << "not powered";
    EXPECT_EQ(send("C81X"), "N8165");
    EXPECT_EQ(send("C80 "), "N8065");
    powerOn();
    station->cardRemoved();
    EXPECT_EQ(send("C900084000008"), "N9062") << "removal drops power";

    powerOn();
    context.cardInReader = false;
    EXPECT_EQ(send("C900084000008"), "N9060");
    EXPECT_EQ(send("C81"), "N8160");
    context.cardInReader = true;
    EXPECT_EQ(send("C900084000008"), "N9062") << "the card came back unpowered";

    EXPECT_EQ(control({"card", "none"}), "OK icc card none");
    EXPECT_EQ(send("C81"), "N8160");
    EXPECT_EQ(control({"card", "present"}), "OK icc card present");
    powerOn();
}

TEST_F(IccStation, WarmResetStartsANewSession) {
    powerOn();
    run({
        {"C900020000003123456", "P90009000"},
        {kSelectApp, "P90009000"},
        {"C9000A40000023F00", "P90006109"},
    });
    powerOn();
    run({
        {"C9000C0000009", "P90006985"}, // the waiting FCI is gone
        {"C9000200000", "P900063C3"},   // the PIN must be given again
        {"C9000B201C400", "P90006A82"}, // the MF is selected, the record EF is not under it
    });
}

TEST_F(IccStation, FaultsOnDemand) {
    EXPECT_EQ(control({"mute", "on"}), "OK icc mute on");
    EXPECT_EQ(send("C81"), "N8161");
    EXPECT_EQ(send("C900084000008"), "N9062");
    EXPECT_EQ(control({"mute", "off"}), "OK icc mute off");
    powerOn();

    EXPECT_EQ(control({"refuse", "once"}), "OK icc refuse once");
    EXPECT_EQ(send("C900084000004").substr(0, 5), "N9063");
    EXPECT_EQ(send("C900084000004").substr(0, 5), "P9000");
    EXPECT_EQ(control({"refuse", "always"}), "OK icc refuse always");
    EXPECT_EQ(send("C900084000004"), "N9063");
    EXPECT_EQ(send("C900084000004"), "N9063");
    EXPECT_EQ(send("C90"), "N9064") << "a malformed text is still told as such";
    EXPECT_EQ(control({"refuse", "off"}), "OK icc refuse off");
    EXPECT_EQ(send("C900084000004").substr(0, 5), "P9000");
}

TEST_F(IccStation, ControlGrammar) {
    const std::vector<std::vector<std::string>> badArguments = {
        {"card"},          {"card", "maybe"},   {"mute", "yes"},
        {"refuse"},        {"refuse", "twice"}, {"card", "none", "extra"},
        {"default", "now"}};
    for (const auto &words : badArguments)
        EXPECT_EQ(control(words).rfind("ERR usage: icc ", 0), 0u) << words[0];
    EXPECT_EQ(control({"bogus"}), "<unknown>");
    EXPECT_EQ(control({}), "<unknown>");
    control({"refuse", "once"});
    EXPECT_EQ(station->describe(), "card present, unpowered, mute off, refuse once, PIN tries 3");
}

TEST_F(IccStation, OwnsOnlyItsCommands) {
    for (const char *text :
         {"C30", "C85", "C84", "C91008400", "C881", "C880", "CQ152", "C8", "C9", ""})
        EXPECT_FALSE(station->handle(text, context).has_value()) << text;
}

TEST(SamStation, HasItsOwnCardAndCommands) {
    auto sam = MakeSamStation();
    const StationContext noCard{.cardInReader = false};
    EXPECT_EQ(sam->name(), "sam");
    EXPECT_FALSE(sam->handle("C81", noCard).has_value());
    EXPECT_FALSE(sam->handle("C900084000008", noCard).has_value());

    EXPECT_EQ(sam->handle("C910084000008", noCard), "N9162");
    const auto atr = sam->handle("C85", noCard);
    ASSERT_TRUE(atr.has_value());
    EXPECT_EQ(atr->substr(0, 7), "P85003B") << "seated whether or not a card is in the reader";
    const auto iccAtr = MakeIccStation()->handle("C81", StationContext{.cardInReader = true});
    EXPECT_NE(atr->substr(5), iccAtr.value_or("").substr(5));
    EXPECT_EQ(sam->handle("C9100A4040008F053494D53414D01", noCard), "P91006113");
    EXPECT_EQ(sam->handle("C910020000008"
                          "3132333435363738",
                          noCard),
              "P91009000");
    sam->cardRemoved();
    EXPECT_EQ(sam->handle("C9100B0910002", noCard), "P9100A0A19000")
        << "a card leaving the reader does not touch the SAM";

    const std::vector<std::string> none = {"card", "none"};
    EXPECT_EQ(sam->control(none), "OK sam card none");
    EXPECT_EQ(sam->handle("C85", noCard), "N8560");
    EXPECT_EQ(sam->handle("C910084000008", noCard), "N9160");
    EXPECT_EQ(sam->handle("C84", noCard), "P8400");
}

} // namespace
} // namespace qsim
