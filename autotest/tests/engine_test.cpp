// The engine's tables, step by step: for each (test, step, outcome) the command that goes out,
// the step that follows and what is written, over the link's in-memory port.
#include "autotest/engine.h"

#include "link/connection.h"
#include "link/link.h"
#include "link/link_testing.h"
#include "link/port_memory.h"
#include "link/tests/frames.h"
#include "protocol/logtext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Kind = autotest::Test;
using linktest::Frame;
using linktest::kAck;
using linktest::kPoll;

// Records what the engine reports, one text per event.
class Recorder final : public autotest::Sink, public autotest::Inputs {
  public:
    std::vector<std::string> events;
    int countsCalls = 0;
    std::string key = "7A 3C 95 E1 D0 4B";
    int block = 4;

    void testLine(std::string_view line) override { events.push_back("line " + std::string(line)); }
    void resultLine(const char *label, int result) override {
        events.push_back("result " + std::string(label) + " " + std::to_string(result));
    }
    void hostLines(const char *command, size_t commandMax, const char *reply,
                   size_t replyMax) override {
        events.push_back("host " + logtext::LineBytesText(command, commandMax) + "|" +
                         logtext::LineBytesText(reply, replyMax));
    }
    void replyMemo(std::string_view text) override {
        events.push_back("memo " + std::string(text));
    }
    void dataField(std::string_view text) override {
        events.push_back("data " + std::string(text));
    }
    void feedSpeed(float mmPerSecond) override {
        events.push_back("speed " + std::to_string(mmPerSecond));
    }
    // A step's own exchange is seen in what was sent; a second exchange is noted where it falls
    // among the step's other events.
    void exchanged(const autotest::ExchangeRecord &e) override {
        if (e.second)
            events.push_back("second " + std::string(e.stepName) + " " + std::string(e.command) +
                             " " + std::to_string(e.result));
    }
    void counts(int, int) override { ++countsCalls; }
    void wait() override { events.push_back("wait"); }
    std::string keyText() override { return key; }
    int blockNumber() override { return block; }
    bool keyB() override { return false; }
    void readTracks(const char *, int length) override {
        events.push_back("tracks " + std::to_string(length));
    }
};

constexpr const char *kFail = nullptr; // no answer at all: the exchange fails with -2
constexpr const char *kNone = "";      // the step sends nothing

struct Row {
    Kind test;
    int step;
    const char *reply; // kFail, kNone, or the reply text
    int next;
    const char *command; // what goes out, "" for nothing
    std::vector<std::string> events;
    int errorsAdded = 0;
    const char *secondCommand = ""; // the step's second exchange, "" for none
    const char *secondReply = kFail;
};

std::string ErrorLine(const char *text) {
    return std::string("line ") + text;
}

// A feed speed reply longer than the speed query's 256-byte buffer.
const std::string kLongSpeedReply = "PU00043FA0000" + std::string(300, '0');

const std::vector<Row> kRows = {
    // Magnetic card: a failed entry halts with the step at 0.
    {Kind::Magnetic, 0, kFail, 0, "C22", {"result Continue Test MS Card Read -2"}},
    {Kind::Magnetic,
     0,
     "P2200",
     1,
     "C22",
     {"result Continue Test MS Card Read 5", "host C22|P2200"}},
    {Kind::Magnetic, 1, "P1001", 1, "C10", {"host C10|P1001"}},
    {Kind::Magnetic, 1, "P1002", 2, "C10", {"host C10|P1002"}},
    {Kind::Magnetic, 1, kFail, 1, "C10", {"host C10|"}},
    // The track read: after a reply (whatever it says) and its Host lines and tracks, the feed
    // speed query, whose answer is shown only when it carries the four bytes of the speed.
    {Kind::Magnetic,
     2,
     "P6500A",
     3,
     "C65",
     {"host C65|P6500A", "tracks 6", "second speed CU0 13", "speed 500.000000"},
     0,
     "CU0",
     "PU00043FA0000"},
    {Kind::Magnetic,
     2,
     "P6500A",
     3,
     "C65",
     {"host C65|P6500A", "tracks 6", "second speed CU0 9"},
     0,
     "CU0",
     "PU00043FA"},
    {Kind::Magnetic,
     2,
     "N6510",
     3,
     "C65",
     {"host C65|N6510", "tracks 5", "second speed CU0 5"},
     0,
     "CU0",
     "NU099"},
    {Kind::Magnetic,
     2,
     "P6500A",
     3,
     "C65",
     {"host C65|P6500A", "tracks 6", "second speed CU0 -2"},
     0,
     "CU0",
     kFail},
    {Kind::Magnetic,
     2,
     "P6500A",
     3,
     "C65",
     {"host C65|P6500A", "tracks 6", "second speed CU0 -6"},
     0,
     "CU0",
     kLongSpeedReply.c_str()},
    {Kind::Magnetic, 2, kFail, 3, "C65", {"host C65|"}},
    {Kind::Magnetic, 3, kNone, 4, "", {}},
    {Kind::Magnetic, 4, kNone, 5, "", {}},
    {Kind::Magnetic, 5, kFail, 6, "C30", {"host C30|"}},
    {Kind::Magnetic, 6, kNone, 7, "", {}},
    {Kind::Magnetic, 106, kNone, 0, "", {}},
    {Kind::Magnetic, -5, kNone, -4, "", {}},
    // ICC: the cycle number is 7 before the tick; the entry makes it 8.
    {Kind::Icc,
     0,
     kFail,
     -300,
     "C22",
     {"memo ", ErrorLine("+++Test ICC 8 : Error1(Send entry card command)!")},
     1},
    {Kind::Icc, 0, "N2201", 1, "C22", {"memo "}},
    {Kind::Icc,
     1,
     kFail,
     10,
     "C10",
     {ErrorLine("+++Test ICC 7 : Error2(Request card status)!")},
     1},
    {Kind::Icc, 1, "P1001", 1, "C10", {}},
    {Kind::Icc, 1, "N1002", 2, "C10", {}},
    {Kind::Icc, 1, "P100", 1, "C10", {}},
    {Kind::Icc,
     2,
     kFail,
     3,
     "C81",
     {ErrorLine("+++Test ICC 7 : Error3(send power on command)!"), "wait"},
     1},
    {Kind::Icc, 2, "P81003B59", 3, "C81", {"memo 3B 59 ", "line ...Test ICC 7 : OK!"}},
    {Kind::Icc,
     2,
     "N8161",
     3,
     "C81",
     {ErrorLine("+++Test ICC 7 : Error4(icc reset data)!"), "wait"},
     1},
    {Kind::Icc,
     3,
     kFail,
     10,
     "C80",
     {ErrorLine("+++Test ICC 7 : Error5(send eject card command)!")},
     1},
    {Kind::Icc, 3, "N8099", 4, "C80", {}},
    {Kind::Icc, 4, kNone, 5, "", {}},
    {Kind::Icc,
     5,
     kFail,
     10,
     "C30",
     {ErrorLine("+++Test ICC 7 : Error6(send eject card command)!")},
     1},
    {Kind::Icc, 5, "P3000", 6, "C30", {}},
    {Kind::Icc, 6, kNone, 7, "", {}},
    {Kind::Icc, -300, kNone, -299, "", {}},
    {Kind::Icc, 106, kNone, 0, "", {}},
    // RF.
    {Kind::Rf,
     0,
     kFail,
     -300,
     "C22",
     {"memo ", ErrorLine("+++Test RF 8 : Error1(Send entry card command)!")},
     1},
    {Kind::Rf, 0, "N2210", 1, "C22", {"memo "}},
    {Kind::Rf, 1, kFail, 10, "C10", {ErrorLine("+++Test RF 7 : Error2(Request card status)!")}, 1},
    {Kind::Rf, 1, "P1002", 2, "C10", {}},
    {Kind::Rf,
     2,
     kFail,
     3,
     "C881",
     {"line -----------【RF Command Start】 No.7 -----------",
      ErrorLine("+++Test RF 7 : Error3(send power on command)!"), "wait"},
     1},
    {Kind::Rf,
     2,
     "P8800",
     3,
     "C881",
     {"line -----------【RF Command Start】 No.7 -----------",
      "line ...Test RF 【POWER ON】-------No.7 : OK!"}},
    {Kind::Rf,
     2,
     "N8871",
     3,
     "C881",
     {"line -----------【RF Command Start】 No.7 -----------",
      ErrorLine("+++Test RF 【POWER ON】-------No.7 : Error4(RF reset data)!"), "wait"},
     1},
    {Kind::Rf, 3, "PQ100", 4, "CQ152", {"line ...Test RF 【Request】--------No.7 : OK!"}},
    {Kind::Rf,
     3,
     kFail,
     4,
     "CQ152",
     {ErrorLine("+++Test RF 7 : Error3(send 【Request】 on command)!"), "wait"},
     1},
    {Kind::Rf, 4, "PQ20011223344", 5, "CQ293", {"line ...Test RF 【Anticall】-------No.7 : OK!"}},
    {Kind::Rf,
     5,
     "NQ370",
     6,
     "CQ3931A2B3C4D",
     {ErrorLine("+++Test RF 【Select】---------No.7 : Error4(RF reset data)!"), "wait"},
     1},
    {Kind::Rf, 6, "PQ500", 7, "CQ57A3C95E1D04B", {"line ...Test RF 【Load Key】-------No.7 : OK!"}},
    {Kind::Rf, 7, "PQ700", 8, "CQ760041A2B3C4D", {"line ...Test RF 【Authentication】-No.7 : OK!"}},
    {Kind::Rf,
     8,
     "PQ800000102030405060708090A0B0C0D0E0F",
     9,
     "CQ80401",
     {"data 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
      "line ...Test RF 【Read】-----------No.7 : OK!"}},
    {Kind::Rf,
     9,
     kFail,
     10,
     "C880",
     {ErrorLine("+++Test RF 7 : Error5(send 【POWER OFF】 command)!")},
     1},
    {Kind::Rf,
     9,
     "P8800",
     10,
     "C880",
     {"line ...Test RF 【POWER OFF】------No.7 : OK!",
      "line -----------【RF Command End】 No.7 -----------"}},
    {Kind::Rf,
     9,
     "N8871",
     10,
     "C880",
     {ErrorLine("+++Test RF 【POWER OFF】------No.7 : Error4(RF reset data)!"), "wait",
      "line -----------【RF Command End】 No.7 -----------"},
     1},
    {Kind::Rf, 10, kNone, 11, "", {}},
    {Kind::Rf,
     11,
     kFail,
     10,
     "C30",
     {ErrorLine("+++Test RF 7 : Error6(send eject card command)!")},
     1},
    {Kind::Rf, 11, "N3010", 12, "C30", {}},
    {Kind::Rf, 12, kNone, 13, "", {}},
};

class EngineTable : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(link.CommOpen("mem", 9600), LINK_OK); }

    // Runs one tick of test at step with the reply given (and the reply to the step's second
    // exchange); the state's cycle count is 7.
    autotest::TickResult run(Kind test, int at, const char *reply,
                             const char *secondReply = kFail) {
        step = at;
        cycles = 7;
        errors = 0;
        std::memcpy(serial, "1A2B3C4D", 8);
        port.clearInput();
        port.clearWritten();
        if (reply && *reply)
            port.feed(kAck + Frame(reply));
        if (secondReply)
            port.feed(kAck + Frame(secondReply));
        recorder = Recorder{};
        recorder.key = key;
        recorder.block = block;
        autotest::Engine engine(test, {step, cycles, errors, serial}, recorder, recorder, link);
        return engine.tick();
    }

    qlink::MemoryPort port;
    qlink::Connection link{port};
    Recorder recorder;
    int step = 0, cycles = 0, errors = 0;
    char serial[8] = {};
    std::string key = "7A 3C 95 E1 D0 4B";
    int block = 4;
};

TEST_F(EngineTable, EveryStepAndOutcome) {
    for (const Row &row : kRows) {
        SCOPED_TRACE(std::string(autotest::TestName(row.test)) + " step " +
                     std::to_string(row.step) + " reply " + (row.reply ? row.reply : "(failed)"));
        const autotest::TickResult result = run(row.test, row.step, row.reply, row.secondReply);
        EXPECT_EQ(step, row.next);
        EXPECT_EQ(result.halted, row.test == Kind::Magnetic && row.step == 0 && !row.reply);
        // Every byte sent: the command, the poll after its ACK, and the same of a second
        // exchange.
        std::string sent = *row.command ? Frame(row.command) : "";
        if (row.reply && *row.reply)
            sent += kPoll;
        if (*row.secondCommand)
            sent += Frame(row.secondCommand) + (row.secondReply ? kPoll : "");
        EXPECT_EQ(port.written(), sent);
        EXPECT_EQ(recorder.events, row.events);
        EXPECT_EQ(errors, row.errorsAdded);
        EXPECT_EQ(cycles, 7 + (row.step == 0 && row.test != Kind::Magnetic ? 1 : 0));
        // The counts are shown after every tick of the ICC and RF tests that ends.
        EXPECT_EQ(recorder.countsCalls, row.test != Kind::Magnetic && !result.halted ? 1 : 0);
    }
}

TEST_F(EngineTable, AnticollisionTakesTheSerialOnlyFromAReply) {
    run(Kind::Rf, 4, "PQ20011223344");
    EXPECT_EQ(std::string(serial, 8), "11223344");
    run(Kind::Rf, 4, kFail);
    EXPECT_EQ(std::string(serial, 8), "1A2B3C4D");
}

// A key or block the command cannot carry halts the RF test: the input error lines, nothing
// sent, the step and the counts left as they were.
TEST_F(EngineTable, UnusableKeyOrBlockHaltsTheRfTest) {
    struct Case {
        int step;
        const char *key;
        int block;
    } cases[] = {{6, "7A 3C 95 E1 D0", 4},
                 {6, "", 4},
                 {7, "7A 3C 95 E1 D0 4B", 100},
                 {8, "7A 3C 95 E1 D0 4B", -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        key = c.key;
        block = c.block;
        const autotest::TickResult result = run(Kind::Rf, c.step, "PQ000");
        EXPECT_TRUE(result.halted);
        EXPECT_EQ(step, c.step);
        EXPECT_EQ(port.written(), "");
        EXPECT_EQ(recorder.events, std::vector<std::string>{"host Data Error|Input Error!"});
        EXPECT_EQ(recorder.countsCalls, 0);
    }
}

// Start clears the counts of the RF test only; stop sets the shared step to 0.
TEST_F(EngineTable, StartAndStop) {
    for (Kind test : {Kind::Magnetic, Kind::Icc, Kind::Rf}) {
        step = 5, cycles = 3, errors = 2;
        autotest::Engine engine(test, {step, cycles, errors, serial}, recorder, recorder, link);
        engine.start();
        EXPECT_EQ(cycles, test == Kind::Rf ? 0 : 3);
        EXPECT_EQ(errors, test == Kind::Rf ? 0 : 2);
        EXPECT_EQ(step, 5);
        engine.stop();
        EXPECT_EQ(step, 0);
    }
}

// The names the runner and the soak take are the ones TestName gives, and nothing else.
TEST(TestNames, EachNameLeadsBackToItsTest) {
    for (Kind test : {Kind::Magnetic, Kind::Icc, Kind::Rf})
        EXPECT_EQ(autotest::TestFromName(autotest::TestName(test)), test);
    for (const char *other : {"", "MAG", "icc ", "magnetic", "r"})
        EXPECT_EQ(autotest::TestFromName(other), std::nullopt) << other;
}

// Only an APDU's reply that passes the card's response on carries a status word: its last four
// hex digits, as the card sent them.
TEST(StatusWords, OnlyAnApdusPassedOnReplyCarriesOne) {
    const struct {
        const char *command, *reply, *word;
    } cases[] = {
        {"C9000B09F0002", "P90006A82", "6A82"},                 // the IC card, no data
        {"C900084000008", "P90000123456789ABCDEF9000", "9000"}, // data before the word
        {"C9100200000", "P910063c3", "63c3"},                   // the SAM, as the card spelt it
        {"C9000A4040005A000000003", "N9063", ""},               // the reader refused it
        {"C9000A4040005A000000003", "P9000", ""},               // no room for a word
        {"C9000A4040005A000000003", "P91006A82", ""},           // the reply to another command
        {"C9000A4040005A000000003", "P90006A8G", ""},           // not hex
        {"C10", "P10016A82", ""},                               // no APDU
        {"C81", "P8100 3B6A82", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.reply);
        EXPECT_EQ(autotest::StatusWordOf(c.command, c.reply, int(std::strlen(c.reply))), c.word);
    }
    EXPECT_TRUE(autotest::StatusWordMatches("61xx", "6113"));
    EXPECT_TRUE(autotest::StatusWordMatches("63Cx", "63c2"));
    EXPECT_FALSE(autotest::StatusWordMatches("9000", "6A82"));
    EXPECT_FALSE(autotest::StatusWordMatches("900", "900"));
}

} // namespace
