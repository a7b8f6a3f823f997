// The reader's side of the protocol without a port: ACK, NAK, polls, and what each fault does to
// the bytes that go out.
#include <gtest/gtest.h>

#include "sim/reader.h"
#include "sim/words.h"

using namespace qsim;

namespace {

const std::string kAckCr("\x06\r");
const std::string kNakCr("\x15\r");
const std::string kEnqCr("\x05\r");

// Feeds bytes and returns what went out for them (steps without output are left out).
std::vector<Output> Send(Reader &reader, const std::string &bytes) {
    // The vector's size tells how many steps had output. A lost command therefore gives an empty
    // vector, and callers that index the result rely on there being an answer.
    std::vector<ReaderStep> steps;
    reader.feed(bytes, steps);
    std::vector<Output> outputs;
    for (const ReaderStep &step : steps)
        if (step.output)
            outputs.push_back(*step.output);
    return outputs;
}

// The bytes that go out for one command frame and one poll after it ("-" when nothing does).
std::pair<std::string, std::string> Exchange(Reader &reader, const std::string &command) {
    // Feeds the frame and the poll separately, so that the first output of each can be told apart.
    // An unanswered frame does not stop the poll, which may still fetch an older reply.
    auto ack = Send(reader, EncodeFrame(command));
    auto response = Send(reader, kEnqCr);
    return {ack.empty() ? "-" : ack[0].bytes, response.empty() ? "-" : response[0].bytes};
}

} // namespace

TEST(Reader, CleanExchangeAndRepeatedPoll) {
    Reader reader;
    EXPECT_EQ(Send(reader, kEnqCr)[0].bytes, kNakCr) << "nothing to answer yet";
    auto [ack, response] = Exchange(reader, "C30");
    EXPECT_EQ(ack, kAckCr);
    EXPECT_EQ(response, EncodeFrame("P3000"));
    EXPECT_EQ(Send(reader, kEnqCr)[0].bytes, EncodeFrame("P3000")) << "a second poll repeats";
    EXPECT_EQ(reader.receivedCommands(), std::vector<std::string>{"C30"});

    // Flipping the lowest bit of the BCC leaves the text intact. The reader must answer NAK and
    // keep both its last reply and its history as they were.
    std::string bad = EncodeFrame("C31");
    bad[bad.size() - 2] ^= 1;
    EXPECT_EQ(Send(reader, bad)[0].bytes, kNakCr);
    EXPECT_EQ(Send(reader, kEnqCr)[0].bytes, EncodeFrame("P3000")) << "the bad frame did nothing";
    EXPECT_EQ(reader.receivedCommands().size(), 1u);
    reader.clearReceivedCommands();
    EXPECT_TRUE(reader.receivedCommands().empty());

    // Several frames in one chunk are answered in order.
    auto outputs = Send(reader, EncodeFrame("C10") + kEnqCr + EncodeFrame("C11") + kEnqCr);
    // Each frame gives an ACK and each poll a response, so the responses are at 1 and 3.
    ASSERT_EQ(outputs.size(), 4u);
    EXPECT_EQ(outputs[1].bytes, EncodeFrame("P1001"));
    EXPECT_EQ(outputs[3].bytes, EncodeFrame("P1101"));

    // An overlong frame is refused.
    EXPECT_EQ(Send(reader, EncodeFrame(std::string(5000, 'C')))[0].bytes, kNakCr);
}

// The history of received commands stays bounded however long the commands, and "reset"
// clears it.
TEST(Reader, ReceivedCommandsAreBounded) {
    Reader reader;
    const std::string longest(FrameCollector::kMaxText, 'C');
    const std::string frame = EncodeFrame(longest);
    std::vector<ReaderStep> steps;
    // Sends about twice as many bytes as the limit allows, so old commands must have been
    // discarded by the end.
    for (size_t i = 0; i < 2 * Reader::kReceivedBytesLimit / longest.size(); ++i) {
        steps.clear();
        reader.feed(frame, steps);
    }
    const auto kept = reader.receivedCommands();
    size_t bytes = 0;
    for (const std::string &command : kept)
        bytes += command.size();
    EXPECT_LE(bytes, Reader::kReceivedBytesLimit);
    // Commands are discarded whole, so the total may fall short of the limit, but by no more than
    // one command's length.
    EXPECT_GE(bytes, Reader::kReceivedBytesLimit - longest.size()) << "the newest are kept";
    EXPECT_EQ(kept.back(), longest);

    reader.feed(EncodeFrame("C10"), steps);
    EXPECT_EQ(reader.receivedCommands().back(), "C10");
    EXPECT_EQ(reader.control("reset"), "OK reset");
    EXPECT_TRUE(reader.receivedCommands().empty());
}

// Each case uses a new reader that has already answered one clean C30. It then sets a fault, sends
// C30 again and polls, and compares bytes and timing for the ACK and the response separately.
// Fields left out of a case expect no delay and no gap.
TEST(Reader, EachFaultShapesTheBytes) {
    const std::string reply = "P3000";
    const std::string frame = EncodeFrame(reply);
    std::string badBcc = frame;
    badBcc[badBcc.size() - 2] ^= 0xFF;
    struct Case {
        std::string fault;
        std::string ack;
        std::string response;
        uint32_t ackDelay = 0, responseDelay = 0, gap = 0;
        // The default copies the gap just before it: "slow 15" expects 15 for both ACK and
        // response, while "drip 400" gives 0 and 400 because only its response is slowed.
        uint32_t responseGap = gap; // the gap between the response's bytes when it differs
    };
    // The padded replies count the 5 characters of "P3000": 5 + 2995 = 3000 for "long 3000", and
    // kMaxLong in total for "drip". The garbage bytes carry an explicit length because one of them
    // is NUL.
    const Case cases[] = {
        {"noack", "-", frame}, // the lost command was not carried out: the poll gets the old reply
        {"nak", kNakCr, frame},
        {"badack", "\x06\n", frame},
        {"badbcc", kAckCr, badBcc},
        {"nocr", kAckCr, frame.substr(0, frame.size() - 1)},
        {"badcr", kAckCr, frame.substr(0, frame.size() - 1) + "\n"},
        {"cut", kAckCr, "\x02P3"},
        {"garbage", kAckCr, std::string("\xFF\x00\x55", 3) + frame},
        {"empty", kAckCr, std::string("\x02\x03\x03\x0D")},
        {"long 3000", kAckCr, EncodeFrame(reply + std::string(2995, '0'))},
        {"refuse", kAckCr, EncodeFrame("N3099")},
        {"refuse 42", kAckCr, EncodeFrame("N3042")},
        {"delay-ack 250", kAckCr, frame, 250},
        {"delay-resp 300", kAckCr, frame, 0, 300},
        {"delay-ack", kAckCr, frame, 200},
        {"slow 15", kAckCr, frame, 0, 0, 15},
        {"drip 400", kAckCr, EncodeFrame(reply + std::string(FaultPlan::kMaxLong - 5, '0')), 0, 0,
         0, 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        Reader reader;
        // The previous command leaves "P3000" as the last reply, for the lost-frame cases.
        ASSERT_EQ(Exchange(reader, "C30").second, frame);
        // No schedule is named, so the fault applies to one command; the clean exchange at the end
        // of the case depends on that.
        ASSERT_EQ(reader.control("fault " + c.fault).substr(0, 2), "OK");
        auto acks = Send(reader, EncodeFrame("C30"));
        auto responses = Send(reader, kEnqCr);
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(acks.empty() ? "-" : acks[0].bytes, c.ack);
        EXPECT_EQ(Printable(responses[0].bytes, 100), Printable(c.response, 100));
        // After "noack" there is no output that could carry a delay or a gap.
        if (!acks.empty()) {
            EXPECT_EQ(acks[0].delayMs, c.ackDelay);
            EXPECT_EQ(acks[0].gapMs, c.gap);
        }
        EXPECT_EQ(responses[0].delayMs, c.responseDelay);
        EXPECT_EQ(responses[0].gapMs, c.responseGap);
        // Once: the next poll and the next command are clean again (a refusal is the reply
        // itself, so a second poll repeats it).
        EXPECT_EQ(Send(reader, kEnqCr)[0].bytes,
                  c.fault.starts_with("refuse") ? c.response : frame);
        EXPECT_EQ(Exchange(reader, "C30"), std::make_pair(kAckCr, frame));
        std::string counts = reader.control("faults");
        // The kind is the first word without its number, so "delay-ack 250" is looked up as "
        // delay-ack=1". The space in front keeps a longer name with the same ending from matching.
        std::string kind = SplitWords(c.fault)[0];
        EXPECT_NE(counts.find(" " + kind + "=1"), std::string::npos) << counts;
    }
}

TEST(Reader, LostFramesAreNotCarriedOut) {
    Reader reader;
    ASSERT_EQ(reader.control("fault noack once").substr(0, 2), "OK");
    EXPECT_TRUE(Send(reader, EncodeFrame("C31")).empty());
    ASSERT_EQ(reader.control("fault nak once").substr(0, 2), "OK");
    EXPECT_EQ(Send(reader, EncodeFrame("C31"))[0].bytes, kNakCr);
    // A C31 that is carried out moves the card to the rear gate, so a card still at the front
    // shows that neither lost frame had an effect. The refused C31 must leave it there as well,
    // and only the last, clean one moves it.
    EXPECT_EQ(reader.device().transport().position(), CardPosition::FrontGate);
    EXPECT_EQ(reader.receivedCommands().size(), 2u) << "both arrived in good frames";
    ASSERT_EQ(reader.control("fault refuse once").substr(0, 2), "OK");
    EXPECT_EQ(Exchange(reader, "C31").second, EncodeFrame("N3199"));
    EXPECT_EQ(reader.device().transport().position(), CardPosition::FrontGate);
    EXPECT_EQ(Exchange(reader, "C31").second, EncodeFrame("P3100"));
    EXPECT_EQ(reader.device().transport().position(), CardPosition::RearGate);
}

TEST(Reader, Schedules) {
    struct Case {
        std::vector<std::string> rules;
        std::vector<std::string> commands;
        std::string hits; // per command: 'x' when its response was faulty, '.' when clean
    };
    // Only commands that match the prefix are counted: with "cmd C1 every 2" the C65 is skipped,
    // so C11 is the second match and the last C11 the fourth, giving "..x.x". Two "once" rules are
    // both used up by the first command, hence "x..". A rule with cmd but no schedule stays in
    // force.
    const Case cases[] = {
        {{"fault badbcc every 3"}, {"C10", "C10", "C10", "C10", "C10", "C10", "C10"}, "..x..x."},
        {{"fault badbcc cmd C65"}, {"C10", "C65", "C10", "C65", "C66"}, ".x.x."},
        {{"fault badbcc cmd C6 once"}, {"C10", "C66", "C65", "C66"}, ".x.."},
        {{"fault badbcc cmd C1 every 2"}, {"C10", "C65", "C11", "C10", "C11"}, "..x.x"},
        {{"fault badbcc always"}, {"C10", "C11"}, "xx"},
        {{"fault badbcc"}, {"C10", "C11"}, "x."}, // once by default
        {{"fault badbcc once", "fault badbcc once"}, {"C10", "C11", "C10"}, "x.."},
        {{"fault badbcc always", "fault clear"}, {"C10"}, "."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.rules));
        Reader reader;
        for (const std::string &rule : c.rules)
            ASSERT_EQ(reader.control(rule).substr(0, 2), "OK") << rule;
        std::string hits;
        for (const std::string &command : c.commands) {
            std::string response = Exchange(reader, command).second;
            // A frame has four bytes around its text; this check keeps the subtraction below from
            // wrapping when no response came.
            ASSERT_GE(response.size(), 4u);
            std::string text = response.substr(1, response.size() - 4);
            // The fault damages only the BCC, so encoding the extracted text again gives the clean
            // frame to compare with.
            hits += EncodeFrame(text) == response ? '.' : 'x';
        }
        EXPECT_EQ(hits, c.hits);
    }
}

TEST(Reader, RandomFaultsAreReproducibleAndCounted) {
    // Every run starts with a new reader, so the outcome depends on the rule and the number of
    // commands alone. It returns the log and the counts.
    auto run = [](const std::string &rule, int commands) {
        Reader reader;
        EXPECT_EQ(reader.control(rule).substr(0, 2), "OK") << rule;
        for (int i = 0; i < commands; ++i)
            Exchange(reader, "C10");
        return std::make_pair(reader.control("faults log"), reader.control("faults"));
    };
    auto first = run("fault random 7 0.3", 200);
    auto again = run("fault random 7 0.3", 200);
    auto other = run("fault random 8 0.3", 200);
    EXPECT_EQ(first, again);
    EXPECT_NE(first.first, other.first);

    // The log has one entry per injected fault, and the counts add up to it.
    std::vector<std::string> log = SplitWords(first.first);
    // The answer's first word is OK, and the rest are log entries.
    size_t injected = log.size() - 1;
    // 200 commands at a rate of 0.3 make 60 faults on average; the bounds allow 30 either way.
    EXPECT_GT(injected, 30u);
    EXPECT_LT(injected, 90u);
    std::string expectTotal = "total=" + std::to_string(injected);
    EXPECT_NE(first.second.find(expectTotal), std::string::npos) << first.second;
    EXPECT_NE(first.second.find("commands=200"), std::string::npos) << first.second;

    // The ends of the range are exact: rate 0 injects nothing, and 100% limited to nak hits all 50
    // commands.
    EXPECT_NE(run("fault random 1 0", 50).second.find("total=0"), std::string::npos);
    EXPECT_NE(run("fault random 1 100% nak", 50).second.find("nak=50"), std::string::npos);
}

TEST(Reader, FaultGrammar) {
    // The lines run in order on one reader and build on each other. "fault list" shows just the
    // two accepted rules, so the refused lines before it must have added none, and after "fault
    // clear" the list is empty.
    const std::pair<const char *, const char *> cases[] = {
        {"fault", "ERR usage"},
        {"fault bogus", "ERR unknown fault kind"},
        {"fault nak twice", "ERR unexpected"},
        {"fault nak every", "ERR usage: every N"},
        {"fault nak every 0", "ERR usage: every N"},
        {"fault nak once always", "ERR more than one schedule"},
        {"fault nak cmd", "ERR usage: cmd PREFIX"},
        {"fault delay-ack 60001", "ERR delay-ack takes a number"},
        {"fault long 0", "ERR long takes a number from 1"},
        {"fault refuse 100", "ERR refuse takes a number"},
        {"fault delay-resp 5000 every 2 cmd C65", "OK fault delay-resp 5000 every 2 cmd C65"},
        {"fault refuse cmd C65", "OK fault refuse 99 always cmd C65"},
        {"fault list", "OK delay-resp 5000 every 2 cmd C65, refuse 99 always cmd C65"},
        {"fault random x 0.1", "ERR bad seed"},
        {"fault random 1 1.5", "ERR rate"},
        {"fault random 1 -1", "ERR rate"},
        {"fault random 1 0.1 bogus", "ERR unknown fault kind"},
        {"fault random off", "OK"},
        {"fault clear", "OK faults cleared"},
        {"fault list", "OK none"},
        {"faults bogus", "ERR usage"},
        {"faults reset", "OK faults reset"},
        {"faults", "OK commands=0 total=0"},
    };
    Reader reader;
    for (const auto &[line, expect] : cases) {
        std::string answer = reader.control(line);
        // Only the start is compared, so an entry such as "OK" or "ERR rate" accepts whatever
        // follows.
        EXPECT_EQ(answer.substr(0, std::string_view(expect).size()), expect) << line;
    }
    // The table ends with no rules set, so all 64 places are free and the 65th rule is the first
    // to be refused.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(reader.control("fault nak always").substr(0, 2), "OK");
    EXPECT_EQ(reader.control("fault nak always").substr(0, 3), "ERR") << "rules are bounded";
}
