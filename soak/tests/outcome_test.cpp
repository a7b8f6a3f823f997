// The soak's outcome model against the link's result-code table: each injected fault gives the
// code the table names for what the link then reads.
#include "link/link.h"
#include "soak/outcome.h"

#include <gtest/gtest.h>

namespace {

using qsim::FaultKind;

// Lies between the 4 ms and 1000 ms delays in the rows below, so one arrives in time and the other
// does not.
constexpr uint32_t kWaitMs = 100;

// What the link records of a clean exchange whose reply text is text.
Exchange Clean(const std::string &text) {
    // The acknowledgement is 0x06 and CR; the reply is STX, text, ETX, a check character and CR.
    // The check character is a fixed "?", not computed, so the outcome must not depend on its
    // value.
    Exchange e;
    e.command = "C30";
    e.ack = "\x06\r";
    e.polled = true;
    e.response = "\x02" + text + "\x03" + "?\r";
    return e;
}

TEST(ExpectedOutcome, EachFaultGivesTheCodeOfTheTable) {
    struct Row {
        const char *name;
        std::vector<Fault> faults;
        size_t capacity;
        int result;
    };
    // A positive result is the length of the reply text, 5 for "P3000". A delay equal to the wait
    // still counts as in time, while 101 ms is too late. Acknowledgement faults win wherever they
    // stand in the list, since that part is read first; among response faults the first one listed
    // wins.
    const Row rows[] = {
        {"no fault", {}, 512, 5},
        {"noack", {{FaultKind::NoAck, 0}}, 512, LINK_ERR_READ},
        {"nak", {{FaultKind::Nak, 0}}, 512, LINK_ERR_FRAME},
        {"badack", {{FaultKind::BadAck, 0}}, 512, LINK_ERR_FRAME},
        {"ack fault before a response fault",
         {{FaultKind::BadBcc, 0}, {FaultKind::NoAck, 0}},
         512,
         LINK_ERR_READ},
        {"delay-ack within the wait", {{FaultKind::DelayAck, kWaitMs}}, 512, 5},
        {"delay-ack past the wait", {{FaultKind::DelayAck, kWaitMs + 1}}, 512, LINK_ERR_READ},
        {"delay-resp within the wait", {{FaultKind::DelayResp, 4}}, 512, 5},
        {"delay-resp past the wait", {{FaultKind::DelayResp, 1000}}, 512, LINK_ERR_READ},
        {"badbcc", {{FaultKind::BadBcc, 0}}, 512, LINK_ERR_BCC},
        {"nocr", {{FaultKind::NoCr, 0}}, 512, LINK_ERR_READ},
        {"cut", {{FaultKind::Cut, 0}}, 512, LINK_ERR_READ},
        {"badcr", {{FaultKind::BadCr, 0}}, 512, LINK_ERR_WRITE},
        {"empty", {{FaultKind::Empty, 0}}, 512, LINK_ERR_WRITE},
        {"garbage", {{FaultKind::Garbage, 0}}, 512, LINK_ERR_FRAME},
        {"long past the buffer", {{FaultKind::Long, 512}}, 512, LINK_ERR_OVERFLOW},
        {"slow", {{FaultKind::Slow, 1}}, 512, 5},
        {"first response fault wins",
         {{FaultKind::Garbage, 0}, {FaultKind::BadBcc, 0}},
         512,
         LINK_ERR_FRAME},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string why;
        // Every row gets the same clean exchange, so differing results come from the faults and
        // not from the bytes.
        const auto o = ExpectedOutcome(row.faults, row.capacity, kWaitMs, Clean("P3000"), &why);
        // Must stop the test here, because the lines below dereference o.
        ASSERT_TRUE(o.has_value()) << why;
        EXPECT_EQ(o->result, row.result);
        // Error results carry no reply text to compare.
        if (row.result > 0) {
            EXPECT_EQ(o->reply, "P3000");
        }
    }
}

TEST(ExpectedOutcome, LongReplyThatFitsMustBePaddedToItsLength) {
    // 3 + 297 characters make the 300 the fault asks for, which fits the capacity of 512.
    const std::string padded = "P30" + std::string(297, '0');
    std::string why;
    auto o = ExpectedOutcome({{FaultKind::Long, 300}}, 512, kWaitMs, Clean(padded), &why);
    ASSERT_TRUE(o.has_value()) << why;
    EXPECT_EQ(o->result, 300);

    // The same fault with only 5 characters contradicts the recorded bytes, so no outcome may be
    // given, and the reason must mention the padding.
    o = ExpectedOutcome({{FaultKind::Long, 300}}, 512, kWaitMs, Clean("P3000"), &why);
    EXPECT_FALSE(o.has_value());
    EXPECT_NE(why.find("padded"), std::string::npos);
}

TEST(ExpectedOutcome, BytesThatDoNotFitTheFaultsAreReported) {
    struct Row {
        const char *name;
        std::vector<Fault> faults;
        Exchange exchange;
    };
    // Each exchange breaks one thing a clean one must have; the last row instead pairs an intact
    // reply with a fault that rules it out.
    Exchange unpolled = Clean("P3000");
    unpolled.polled = false;
    Exchange noStx = Clean("P3000");
    noStx.response[0] = 'X';
    Exchange noText = Clean("");
    const Row rows[] = {
        {"a clean exchange that was never polled", {}, unpolled},
        {"a clean reply without STX", {}, noStx},
        {"a clean reply without text", {}, noText},
        {"a refusal injected, a positive reply read", {{FaultKind::Refuse, 99}}, Clean("P3000")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string why;
        // An empty result alone is not enough: the reason must be filled in, as the soak prints
        // it.
        EXPECT_FALSE(ExpectedOutcome(row.faults, 512, kWaitMs, row.exchange, &why).has_value());
        EXPECT_FALSE(why.empty());
    }
}

} // namespace
