// The device model: command text in, reply text out. Transport, sensors and magnetic head as
// tables of steps; control commands start with '!'.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <unistd.h>

#include "sim/device.h"
#include "sim/magnetic.h"
#include "sim/reader.h"
#include "sim/words.h"

using namespace qsim;

namespace {

// The steps of one table share a single reader, so an expected reply holds only after the steps
// above it. Moving or dropping a step can change what later ones should answer.
struct Step {
    std::string in;     // a command text, or "!" and a control line
    std::string expect; // the reply, or the start of the control answer
};

// Feeds the steps in order to the control language or the command interpreter. An empty text is a
// legal step: element 0 of an empty string is a NUL, not '!', so it goes to the device as a
// command. Mismatches are reported with the step's number and the run goes on.
void RunSteps(const std::vector<Step> &steps, Reader &reader) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step &step = steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i << ": " << Printable(step.in));
        if (step.in[0] == '!') {
            // The '!' is cut off before the line is passed on. The answer is compared only over
            // the length of expect, so "ERR" stands for any refusal; a shorter answer is a
            // mismatch, as substr stops at its end.
            std::string answer = reader.control(step.in.substr(1));
            EXPECT_EQ(answer.substr(0, step.expect.size()), step.expect) << answer;
        } else {
            // A device reply must match as a whole, unlike a control answer.
            EXPECT_EQ(Printable(reader.device().execute(step.in), 400),
                      Printable(step.expect, 400));
        }
    }
}

// The tail of a track reply: a NUL follows each track, the third included, so an empty track still
// takes up one byte. The NULs are built as one-character strings because a "\0" literal would be
// taken as an empty C string and add nothing.
std::string Tracks(const std::string &t1, const std::string &t2, const std::string &t3) {
    return t1 + std::string(1, '\0') + t2 + std::string(1, '\0') + t3 + std::string(1, '\0');
}

// kRead is built from kDefault and must stay below it: globals of one source file are initialised
// in the order they are defined.
const std::array<std::string, 3> kDefault = DefaultTracks();
const std::string kRead = "P6500" + Tracks(kDefault[0], kDefault[1], kDefault[2]);

} // namespace

// Reply position 3 of C10: '1' while an entry waits or draws a card in. Position 4: '0' no card,
// '1' a card in a mouth, '2' in place inside, '3' held at an exit.
TEST(Transport, StateMachine) {
    struct Scenario {
        const char *name;
        std::vector<Step> steps;
    };
    // With two polls per entry, C22 is followed by P1011 twice (entry waiting, card in a mouth)
    // and then P1002 (no entry, card inside). A poll count set after C20 does not shorten the
    // entry already begun, as the no-card scenario shows. Refusals are N, two characters of the
    // command and two digits: N6510 is C65 without a card, and C5 is padded to N5001. The literal
    // "\x9E" is kept apart from "0" because a hex escape takes in every hex digit after it.
    const Scenario scenarios[] = {
        {"entry, polls, read, eject, re-entry with the card handed back",
         {{"C10", "P1001"},
          {"C22", "P2200"},
          {"C10", "P1011"},
          {"C10", "P1011"},
          {"C10", "P1002"},
          {"C10", "P1002"},
          {"C65", kRead},
          {"C30", "P3000"},
          {"C10", "P1001"},
          {"C65", "N6510"},
          {"C22", "P2200"},
          {"C10", "P1011"},
          {"C10", "P1011"},
          {"C10", "P1002"}}},
        {"no polls: in place at the first poll",
         {{"!polls 0", "OK"}, {"C20", "P2000"}, {"C10", "P1002"}}},
        {"a command other than a status query lets the card arrive first",
         {{"C20", "P2000"},
          {"C11", "P1111"},
          {"C<1", "P<1\x9E"
                  "0"},
          {"C65", kRead},
          {"C10", "P1002"}}},
        {"without re-insert an ejected card stays in the mouth until the operator pushes it",
         {{"!reinsert off", "OK"},
          {"C22", "P2200"},
          {"C65", kRead},
          {"C31", "P3100"},
          {"C22", "P2200"},
          {"C10", "P1011"},
          {"C10", "P1011"},
          {"C10", "P1011"},
          {"!card insert", "OK"},
          {"C10", "P1011"},
          {"C10", "P1011"},
          {"C10", "P1002"}}},
        {"no card at all",
         {{"!card remove", "OK"},
          {"C10", "P1000"},
          {"C22", "P2200"},
          {"C10", "P1010"},
          {"C65", "N6510"},
          {"C30", "N3010"},
          {"C52", "N5210"},
          {"C10", "P1000"},
          {"!card insert", "OK"},
          {"C20", "P2000"},
          {"!polls 0", "OK"},
          {"C10", "P1011"},
          {"C10", "P1011"},
          {"C10", "P1002"}}},
        {"parking moves the card, and entry with a card inside is at once",
         {{"C53", "P5300"},
          {"C10", "P1002"},
          {"C51", "P5100"},
          {"C10", "P1003"},
          {"C54", "P5400"},
          {"C10", "P1003"},
          {"C55", "P5500"},
          {"C10", "P1001"},
          {"C52", "P5200"},
          {"C22", "P2200"},
          {"C10", "P1002"},
          {"C50", "P5000"},
          {"C10", "P1001"}}},
        {"a card in the reader cannot be inserted again",
         {{"C53", "P5300"},
          {"!card insert", "ERR"},
          {"!card at rear-held", "OK card at rear-held"},
          {"C10", "P1003"},
          {"!card at nowhere", "ERR"}}},
        {"set-up commands and unknown texts",
         {{"C0032403000000", "P0000"},
          {"C01", "P0100"},
          {"C77", "N7701"},
          {"C5", "N5001"},
          {"C56", "N5601"},
          {"C100", "N1001"},
          {"X", "N0001"},
          {"", "N0001"}}},
    };
    for (const Scenario &scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // A new reader for each scenario: they count on the starting state, a card at the front
        // gate, two polls and re-insertion on.
        Reader reader;
        RunSteps(scenario.steps, reader);
    }
}

// The expected numbers are running totals. The first C30 puts the card out and makes 1; the second
// finds nothing to put out and leaves it at 1. C51 takes the card back in without a call, so C55
// can make 2.
TEST(Transport, CardLeavingTheReaderIsAnnouncedOnce) {
    Transport transport;
    int left = 0;
    transport.setCardLeftListener([&] { ++left; });
    const std::pair<const char *, int> steps[] = {
        {"C53", 0}, {"C52", 0}, {"C30", 1}, {"C30", 1}, {"C51", 1}, {"C55", 2},
        {"C22", 2}, {"C10", 2}, {"C10", 2}, {"C10", 2}, {"C31", 3},
    };
    for (const auto &[command, expected] : steps) {
        // With no Reader around the transport, the test itself calls beforeCommand ahead of handle
        // for every command.
        transport.beforeCommand(command);
        ASSERT_TRUE(transport.handle(command)) << command;
        EXPECT_EQ(left, expected) << command;
    }
    // The card lies outside after C31. Putting it inside and then removing it adds one
    // announcement, so a card taken out by the operator counts like an ejected one.
    ASSERT_TRUE(transport.control(SplitWords("card at inside")));
    ASSERT_TRUE(transport.control(SplitWords("card remove")));
    EXPECT_EQ(left, 4);
}

// The sensors as the console reads them: PT1..PT5 and UT1 seen when their bit is 0, UT2 and
// ST1 when it is 1.
TEST(Sensors, FollowTheCard) {
    // Turns a C<1 reply into the names of the sensors that see a card. For 9E 30, bits 0 and 6 of
    // 9E are clear, which gives PT1 and UT1; bit 5 is clear, so no UT2; bit 1 of 30 is clear, so
    // no ST1. That is the card at the front gate.
    auto seen = [](const std::string &reply) {
        std::set<std::string> names;
        auto path = static_cast<uint8_t>(reply.at(3));
        auto other = static_cast<uint8_t>(reply.at(4));
        // PT1 to PT5 are bits 0 to 4, so n = 1 tests 0x01 and n = 5 tests 0x10.
        for (int n = 1; n <= 5; ++n)
            if (!(path & (1 << (n - 1))))
                names.insert("PT" + std::to_string(n));
        // UT2 and UT1 sit next to each other in the same byte with opposite senses, so the two
        // tests must not be merged.
        if (path & 0x20)
            names.insert("UT2");
        if (!(path & 0x40))
            names.insert("UT1");
        if (other & 0x02)
            names.insert("ST1");
        return names;
    };
    const std::pair<const char *, std::set<std::string>> cases[] = {
        {"none", {}},
        {"front-gate", {"UT1", "PT1"}},
        {"front-held", {"UT1", "PT1", "PT2"}},
        {"inside", {"PT2", "PT3"}},
        {"ic", {"PT3", "PT4", "ST1"}},
        {"rear-held", {"PT4", "PT5"}},
        {"rear-gate", {"PT5", "UT2"}},
    };
    // One reader serves all positions: "card at" places the card directly, whatever came before.
    Reader reader;
    for (const auto &[position, expected] : cases) {
        ASSERT_EQ(reader.control(std::string("card at ") + position).substr(0, 2), "OK");
        std::string reply = reader.device().execute("C<1");
        // Must come before seen(), whose at(3) and at(4) throw on a shorter reply.
        ASSERT_EQ(reply.size(), 5u);
        EXPECT_EQ(reply.substr(0, 3), "P<1");
        EXPECT_EQ(seen(reply), expected) << position;
        for (char c : reply) // never a control character of the frame
            EXPECT_TRUE(c != 0x02 && c != 0x03 && c != 0x0D) << position;
    }
}

TEST(Sensors, ForcedRawValues) {
    Reader reader;
    // Both bytes are needed, in hex. 02 is accepted as the second byte, but 03, the ETX that
    // closes a frame's text, is refused. The two-NUL reply is built with an explicit length of 5,
    // since a plain literal would end at the first NUL. After "auto" the bytes follow the card
    // again.
    RunSteps({{"!sensors raw 7F 02", "OK sensors raw 7F 02"},
              {"C<1", "P<1\x7F\x02"},
              {"!sensors raw 00 00", "OK"},
              {"C<1", std::string("P<1\0\0", 5)},
              {"!sensors raw 03 00", "ERR"},
              {"!sensors raw 80", "ERR"},
              {"!sensors raw G0 00", "ERR"},
              {"!sensors auto", "OK"},
              {"C<1", "P<1\x9E"
                      "0"}},
             reader);
}

TEST(MagHead, TrackFaultsAndSpeed) {
    Reader reader;
    const std::string t1 = kDefault[0], t2 = kDefault[1], t3 = kDefault[2];
    // A faulty track is replaced by one byte: E0 empty, E1 start, E2 end, E3 lrc, E4 parity, E5
    // blank. The field fault leaves nothing but the track's NUL. With "once" the fault is gone at
    // the second C65. Data set under a fault is kept and shows after "ok"; "default" brings the
    // built-in track back. CU0 reports the speed as the hex of a 32-bit float: 43FA0000 is 500,
    // 437A0000 is 250 and 3F800000 is 1.
    RunSteps({{"C53", "P5300"},
              {"!mag track 1 fault empty", "OK"},
              {"!mag track 2 fault start", "OK"},
              {"!mag track 3 fault end once", "OK"},
              {"C65", "P6500" + Tracks("\xE0", "\xE1", "\xE2")},
              {"C65", "P6500" + Tracks("\xE0", "\xE1", t3)},
              {"!mag track 1 fault lrc", "OK"},
              {"!mag track 2 fault parity", "OK"},
              {"!mag track 3 fault blank", "OK"},
              {"C65", "P6500" + Tracks("\xE3", "\xE4", "\xE5")},
              {"!mag track 1 fault field", "OK"},
              {"!mag track 2 ok", "OK"},
              {"!mag track 3 data ;123?", "OK"},
              {"C65", "P6500" + Tracks("", t2, "\xE5")}, // the fault hides the data
              {"!mag track 3 ok", "OK"},
              {"C65", "P6500" + Tracks("", t2, ";123?")},
              {"!mag track 3 default", "OK"},
              {"!mag track 1 ok", "OK"},
              {"C65", kRead},
              {"!mag track 4 ok", "ERR"},
              {"!mag track 2 fault bogus", "ERR"},
              {"!mag track 2 data " + std::string(41, '1'), "ERR"},
              {"C66", "P6600"},
              {"CU0", "PU00043FA0000"},
              {"!mag speed 250", "OK speed 437A0000"},
              {"CU0", "PU000437A0000"},
              {"!mag speed raw 3F800000", "OK"},
              {"CU0", "PU0003F800000"},
              {"!mag speed fast", "ERR"},
              {"!mag speed inf", "ERR"},
              {"!mag speed raw 3F80000", "ERR"},
              {"!mag reset", "OK"},
              {"CU0", "PU00043FA0000"},
              {"C30", "P3000"},
              {"C65", "N6510"}},
             reader);
}

TEST(MagHead, DefaultTracksFollowIso7811) {
    ASSERT_EQ(kDefault.size(), 3u);
    // CheckTrack numbers tracks from 1 and returns an empty string for a valid one.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(CheckTrack(i + 1, kDefault[i]), "") << i;
        EXPECT_EQ(kDefault[i].back(), '?');
    }
    EXPECT_EQ(kDefault[0][0], '%');
    EXPECT_EQ(kDefault[1][0], ';');
    EXPECT_EQ(kDefault[2][0], ';');
    // Tracks 2 and 3 without their first and last characters: only digits and the '=' separator
    // may remain.
    for (int i = 1; i < 3; ++i)
        for (char c : kDefault[i].substr(1, kDefault[i].size() - 2))
            EXPECT_TRUE((c >= '0' && c <= '9') || c == '=') << kDefault[i];
}

TEST(MagHead, TracksFile) {
    std::string path = testing::TempDir() + "qm_sim_tracks.txt";
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the file is loaded. Binary mode keeps \r\n and \n as written.
    auto write = [&](const std::string &content) {
        std::ofstream(path, std::ios::binary) << content;
    };
    std::array<std::string, 3> tracks = {"a", "b", "c"};

    // Either line ending is accepted, and the \r does not become part of the track.
    write("%ONE?\r\n;2?\n;3?\n");
    EXPECT_EQ(LoadTracksFile(path, tracks), "");
    EXPECT_EQ(tracks, (std::array<std::string, 3>{"%ONE?", ";2?", ";3?"}));

    write("%ONE?\n\n"); // a missing line is an empty track
    EXPECT_EQ(LoadTracksFile(path, tracks), "");
    EXPECT_EQ(tracks, (std::array<std::string, 3>{"%ONE?", "", ""}));

    // The literal with \x03 is split because 'b' is a hex digit and would be read as part of the
    // escape.
    const std::string bad[] = {
        "a\nb\nc\nd\n",                       // a fourth line
        std::string(80, 'x') + "\n",          // track 1 too long
        "ok\n" + std::string(41, '1') + "\n", // track 2 too long
        std::string("a\x03"
                    "b\n"),      // a control character
        std::string(5000, '\n'), // larger than a tracks file can be
    };
    for (const std::string &content : bad) {
        tracks = {"a", "b", "c"};
        write(content);
        EXPECT_NE(LoadTracksFile(path, tracks), "");
        EXPECT_EQ(tracks, (std::array<std::string, 3>{"a", "b", "c"})) << "left unchanged";
    }
    EXPECT_NE(LoadTracksFile(path + ".missing", tracks), "");

    // Only a regular file is read: a directory is no set of empty tracks, a link is not
    // followed, a device is not read.
    write("%L?\n");
    // The link leads to a file that would load by its own name, so the refusal is due to the link.
    const std::string link = path + ".link";
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    for (const std::string &other : {testing::TempDir(), link, std::string("/dev/null")}) {
        tracks = {"a", "b", "c"};
        EXPECT_NE(LoadTracksFile(other, tracks), "") << other;
        EXPECT_EQ(tracks, (std::array<std::string, 3>{"a", "b", "c"})) << other;
    }
    std::remove(link.c_str());
    std::remove(path.c_str());

    Reader reader;
    write("%X?\n;1?\n;2?\n");
    EXPECT_EQ(reader.control("mag tracks " + path).substr(0, 2), "OK");
    // C22 only starts the entry. C65 is no status query, so the card arrives before the read and
    // no polls are needed.
    reader.device().execute("C22");
    EXPECT_EQ(reader.device().execute("C65"), "P6500" + Tracks("%X?", ";1?", ";2?"));
    std::remove(path.c_str());
}

// All lines go to one reader in order, and "reset" has to stay last for the status check below. A
// leading "transport" is optional: "transport card remove" works like "card remove".
TEST(Control, Grammar) {
    Reader reader;
    const std::pair<const char *, const char *> cases[] = {
        {"help", "OK status"},
        {"status", "OK transport:"},
        {"", "ERR"},
        {"   ", "ERR"},
        {"bogus", "ERR unknown command"},
        {"polls x", "ERR"},
        {"polls 1000001", "ERR"},
        {"reinsert maybe", "ERR"},
        {"card", "ERR"},
        {"transport card remove", "OK no card"},
        {"transport polls 5", "OK polls 5"},
        {"sensors", "ERR"},
        {"mag", "ERR"},
        {"reset", "OK reset"},
    };
    for (const auto &[line, expect] : cases) {
        std::string answer = reader.control(line);
        EXPECT_EQ(answer.substr(0, std::string_view(expect).size()), expect) << line;
    }
    // One character over the limit is answered with an error.
    EXPECT_EQ(reader.control(std::string(Reader::kControlLineMax + 1, 'x')).substr(0, 3), "ERR");
    // The table removed the card and set polls to 5; the status shows the offered card and two
    // polls again, so "reset" has undone both.
    std::string status = reader.control("status");
    EXPECT_NE(status.find("transport: card=front-gate(offered) entry=none polls=2 reinsert=on"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("faults: none"), std::string::npos) << status;
}
