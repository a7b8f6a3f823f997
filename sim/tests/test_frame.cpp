// The frame collector: whole frames in every chunking, a flipped bit at every position, stray
// bytes, polls, overlong frames and frames left unfinished.
#include <gtest/gtest.h>

#include "sim/frame.h"

using namespace qsim;
using Kind = FrameCollector::EventKind;

namespace {

// Makes one feed call and returns just the events that call produced. The collector is the
// caller's and keeps unfinished input, so a test can feed it again or call expire to see how that
// input is judged.
std::vector<FrameCollector::Event> Collect(FrameCollector &collector, std::string_view bytes) {
    std::vector<FrameCollector::Event> events;
    collector.feed(bytes, events);
    return events;
}

// With withDropped false the Dropped events are skipped, for tests that check frames and polls but
// not how stray bytes are grouped around them.
std::vector<Kind> Kinds(const std::vector<FrameCollector::Event> &events, bool withDropped) {
    std::vector<Kind> kinds;
    for (const auto &event : events)
        if (withDropped || event.kind != Kind::Dropped)
            kinds.push_back(event.kind);
    return kinds;
}

} // namespace

TEST(Frame, EncodesTheDocumentedExamples) {
    // The BCC is the XOR of the text and ETX, without the STX: 0x43 ^ 0x33 ^ 0x30 ^ 0x03 = 0x43.
    // For the empty text below only ETX is left, so the BCC is 0x03. The literal is split after
    // \x02 because C, 3 and 0 are hex digits and would be read as part of the escape.
    EXPECT_EQ(EncodeFrame("C30"), std::string("\x02"
                                              "C30\x03\x43\x0D"));
    std::string init = EncodeFrame("C0032403000000");
    EXPECT_EQ(init.substr(init.size() - 3), std::string("\x03\x76\x0D"));
    EXPECT_EQ(EncodeFrame(""), std::string("\x02\x03\x03\x0D"));
}

TEST(FrameCollector, GoodFrameInEveryChunking) {
    // The length is given because a string built from the bare literal would end at the NUL.
    const std::string text("C9\x00"
                           "1<",
                           5); // NUL and '<' are plain text bytes
    const std::string frame = EncodeFrame(text);
    // The frame is 5 text bytes plus STX, ETX, BCC and CR, 9 bytes, which makes 55 pairs of cuts.
    // Cuts at 0, at 9 or at the same place give empty chunks, which must add no event.
    for (size_t cut1 = 0; cut1 <= frame.size(); ++cut1) {
        for (size_t cut2 = cut1; cut2 <= frame.size(); ++cut2) {
            FrameCollector collector;
            std::vector<FrameCollector::Event> events;
            collector.feed(std::string_view(frame).substr(0, cut1), events);
            collector.feed(std::string_view(frame).substr(cut1, cut2 - cut1), events);
            collector.feed(std::string_view(frame).substr(cut2), events);
            ASSERT_EQ(events.size(), 1u) << cut1 << "/" << cut2;
            EXPECT_EQ(events[0].kind, Kind::Frame);
            EXPECT_EQ(events[0].text, text);
            EXPECT_FALSE(collector.busy());
        }
    }
}

// One flipped bit in the text or the BCC changes one bit of the XOR comparison, so it cannot
// cancel out.
TEST(FrameCollector, FlippedBitIsNeverTakenForAGoodFrame) {
    const std::string frame = EncodeFrame("C0032403000000");
    for (size_t pos = 0; pos < frame.size(); ++pos) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string bad = frame;
            bad[pos] = static_cast<char>(bad[pos] ^ (1 << bit));
            FrameCollector collector;
            std::vector<FrameCollector::Event> events = Collect(collector, bad);
            // A damaged ETX or CR can leave the collector waiting for more bytes; expire forces a
            // verdict, so a wrongly accepted frame would show up here too.
            collector.expire(events);
            SCOPED_TRACE(testing::Message() << "byte " << pos << " bit " << bit);
            for (const auto &event : events)
                EXPECT_NE(event.kind, Kind::Frame);
            auto changed = static_cast<uint8_t>(bad[pos]);
            bool inText = pos > 0 && pos < frame.size() - 3;
            bool bccByte = pos == frame.size() - 2;
            // A text byte that turns into a control byte moves the frame's limits, so its exact
            // events are left open: 'C' (0x43) with bit 6 flipped is 0x03, an ETX that ends the
            // text at once.
            if ((inText && changed != kStx && changed != kEtx) || bccByte) {
                EXPECT_EQ(Kinds(events, true), std::vector<Kind>{Kind::BadBcc});
            } else if (pos == frame.size() - 1) {
                // Good BCC, something else than CR.
                ASSERT_FALSE(events.empty());
                // Just the first event is fixed, because the byte in the CR's place may start
                // something of its own: 0x0D with bit 3 flipped is 0x05, an ENQ.
                EXPECT_EQ(events[0].kind, Kind::NoCr);
            }
        }
    }
}

TEST(FrameCollector, StrayBytesAreDroppedAndCounted) {
    FrameCollector collector;
    // One chunk, yet the events keep the stream's order: the stray run is reported before the
    // frame that ends it, and the last run is reported at the end of the feed without an expire.
    auto events = Collect(collector, std::string("xy\x06\r") + EncodeFrame("C10") + "\r\n");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, Kind::Dropped);
    EXPECT_EQ(events[0].text, "xy\x06\r");
    EXPECT_EQ(events[0].count, 4u);
    EXPECT_EQ(events[1].kind, Kind::Frame);
    EXPECT_EQ(events[1].text, "C10");
    EXPECT_EQ(events[2].kind, Kind::Dropped);
    EXPECT_EQ(events[2].count, 2u);
}

TEST(FrameCollector, EnqPolls) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<Kind> kinds; // Dropped left out
    };
    const Case cases[] = {
        {{"\x05\r"}, {Kind::Enq}},
        {{"\x05", "\r"}, {Kind::Enq}},
        {{"\x05\x05\r"}, {Kind::Enq}}, // the first ENQ lacks its CR and is dropped
        {{"\x05x\r"}, {}},             // an ENQ with a wrong terminator is no poll
        {{"\x05\r\x05\r"}, {Kind::Enq, Kind::Enq}},
        {{"\x05" + EncodeFrame("C10")}, {Kind::Frame}}, // a frame right after a broken poll
    };
    for (const Case &c : cases) {
        FrameCollector collector;
        std::vector<FrameCollector::Event> events;
        // The collector lives across the chunks of a case, so an ENQ at the end of one chunk must
        // still find its CR in the next.
        for (const std::string &chunk : c.chunks)
            collector.feed(chunk, events);
        EXPECT_EQ(Kinds(events, false), c.kinds) << testing::PrintToString(c.chunks);
    }
}

TEST(FrameCollector, BadEndings) {
    std::string frame = EncodeFrame("C30");
    struct Case {
        std::string bytes;
        std::vector<Kind> kinds;
    };
    std::string wrongBcc = frame;
    wrongBcc[wrongBcc.size() - 2] ^= 0x10;
    // The CR is cut off, so the second frame's STX stands in its place. It has to serve twice, as
    // the proof of the missing CR and as the start of the next frame.
    std::string noCrThenFrame = frame.substr(0, frame.size() - 1) + frame;
    // The BCC is judged before the byte after it, so two errors in one frame still give a single
    // BadBcc.
    std::string bothWrong = wrongBcc.substr(0, wrongBcc.size() - 1) + "x";
    const Case cases[] = {
        {wrongBcc, {Kind::BadBcc}},
        {noCrThenFrame, {Kind::NoCr, Kind::Frame}}, // the STX in place of the CR opens a frame
        {bothWrong, {Kind::BadBcc}},
        // An STX inside a text starts the frame again: the host gave up on the first one.
        {"\x02"
         "C3" +
             frame,
         {Kind::Frame}},
    };
    for (const Case &c : cases) {
        FrameCollector collector;
        EXPECT_EQ(Kinds(Collect(collector, c.bytes), false), c.kinds);
    }
}

TEST(FrameCollector, OverlongFrameIsReportedAndTheNextOneIsRead) {
    // A text of exactly kMaxText bytes is still a frame; one byte more is an overflow. The same
    // collector serves the whole test, so state left over from one input would spoil the next.
    std::string longest(FrameCollector::kMaxText, 'A');
    FrameCollector collector;
    auto events = Collect(collector, EncodeFrame(longest));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Frame);
    EXPECT_EQ(events[0].text.size(), FrameCollector::kMaxText);

    std::string tooLong(FrameCollector::kMaxText + 1, 'A');
    events = Collect(collector, EncodeFrame(tooLong) + EncodeFrame("C10"));
    // Dropped events are included here: the rest of the overlong frame, its ETX, BCC and CR, must
    // not come out as stray bytes.
    EXPECT_EQ(Kinds(events, true), (std::vector<Kind>{Kind::Overflow, Kind::Frame}));
    EXPECT_EQ(events[1].text, "C10");

    // Cut off by a new frame before its end.
    events = Collect(collector, "\x02" + tooLong + EncodeFrame("C11"));
    EXPECT_EQ(Kinds(events, true), (std::vector<Kind>{Kind::Overflow, Kind::Frame}));
    EXPECT_EQ(events[1].text, "C11");
}

TEST(FrameCollector, ExpireJudgesUnfinishedInput) {
    std::string frame = EncodeFrame("C30");
    struct Case {
        std::string bytes;
        std::vector<Kind> kinds;
    };
    // With the CR cut off the last byte is the BCC, which goes from 0x43 to 0x42.
    std::string badBccNoCr = frame.substr(0, frame.size() - 1);
    badBccNoCr.back() ^= 1;
    const Case cases[] = {
        {frame.substr(0, frame.size() - 1), {Kind::NoCr}}, // waited for the CR in vain
        {badBccNoCr, {Kind::BadBcc}},
        {"\x02"
         "C3",
         {Kind::Dropped}},
        {"\x02"
         "C30\x03",
         {Kind::Dropped}},
        {"\x05", {Kind::Dropped}},
        {"\x02" + std::string(FrameCollector::kMaxText + 5, 'A'), {Kind::Overflow}},
        {"", {}},
    };
    for (const Case &c : cases) {
        FrameCollector collector;
        std::vector<FrameCollector::Event> events = Collect(collector, c.bytes);
        // What feed reported is thrown away, so the kinds compared below come from expire alone.
        // An overlong text must therefore be reported when it ends or expires, not when it passes
        // the limit.
        events.clear();
        EXPECT_EQ(collector.busy(), !c.bytes.empty());
        collector.expire(events);
        EXPECT_EQ(Kinds(events, true), c.kinds) << testing::PrintToString(c.bytes.substr(0, 8));
        EXPECT_FALSE(collector.busy());
        // The collector is clean afterwards.
        EXPECT_EQ(Kinds(Collect(collector, frame), true), std::vector<Kind>{Kind::Frame});
    }
}

TEST(FrameCollector, DroppedBytesKeepOnlyABoundedSample) {
    FrameCollector collector;
    std::string noise(100000, 'z');
    auto events = Collect(collector, noise);
    ASSERT_EQ(events.size(), 1u);
    // The count covers the whole run of 100000 bytes, while the text kept with it stops at
    // kDroppedKept.
    EXPECT_EQ(events[0].count, noise.size());
    EXPECT_EQ(events[0].text.size(), FrameCollector::kDroppedKept);
}
