// The link against a real pseudo-terminal: the link on the slave, a scripted reader on the
// master in a thread of its own.
#include "link/cancel.h"
#include "link/connection.h"
#include "link/link.h"
#include "link/link_testing.h"
#include "link/port_posix_baud.h"
#include "link/tests/pty_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using linktest::ElapsedMs;
using linktest::Frame;
using linktest::kAck;
using linktest::kPoll;
using linktest::PtyPeer;
using Clock = std::chrono::steady_clock;

// Short exchange waits so a silent reader costs little; the interval between bytes stays 100 ms.
constexpr LinkExchangeTimeouts kShort{150, 150};

// Opens the link on the slave end of a fresh pseudo-terminal at 115200 baud, while a script run by
// play() acts as the device on the master end. The usual path is a command frame read by the
// script, an ACK back, the two-byte poll, then the reply. Because the link calls block, the script
// needs its own thread, and it must be started before the call it answers. A test that plays a
// second script has to join() the first, and joining also makes the values a script stored ready
// to be read.
class LinkPty : public ::testing::Test {
  protected:
    void SetUp() override {
        LinkUsePort(nullptr);
        LinkSetExchangeTimeouts(kShort);
        ASSERT_EQ(CommOpen(peer.path().c_str(), 115200), LINK_OK);
    }
    void TearDown() override {
        CommClose();
        LinkSetExchangeTimeouts(LinkExchangeTimeouts{});
        // Also reached after a failed ASSERT, when the script may still be running; a joinable
        // thread must not be destroyed.
        if (reader.joinable())
            reader.join();
    }

    // Runs the reader's side in a thread; TearDown (or join()) waits for it.
    template <typename F> void play(F script) { reader = std::thread(script); }
    void join() {
        if (reader.joinable())
            reader.join();
    }

    PtyPeer peer;
    std::thread reader;
};

TEST_F(LinkPty, CommandFramesOnTheWire) {
    struct Case {
        std::string text;
        std::string wire;
    };
    // The BCC is the XOR of the text and ETX, without STX. For C30: 43 ^ 33 ^ 30 ^ 03 = 43 hex.
    // The empty text leaves ETX alone, so its BCC is 03. The last row shows that NUL, STX and ETX
    // inside a command are sent unescaped. Literals are split after \x02 because the C that
    // follows would be taken as another hex digit.
    const std::vector<Case> cases = {
        {"C30", std::string("\x02\x43\x33\x30\x03\x43\x0D", 7)},
        {"C0032403000000", "\x02"
                           "C0032403000000"
                           "\x03\x76\x0D"},
        {"", std::string("\x02\x03\x03\x0D", 4)},
        {std::string("C\0\x02\x03", 4), std::string("\x02"
                                                    "C\0\x02\x03"
                                                    "\x03\x41\x0D",
                                                    8)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string seen;
        play([&] {
            // Reads exactly the expected number of bytes, so that any surplus is still there for
            // the drain after the exchange.
            seen = peer.read(c.wire.size());
            peer.send(kAck);
        });
        EXPECT_EQ(SendCommand(static_cast<uint32_t>(c.text.size()), c.text.data()), LINK_OK);
        join();
        EXPECT_EQ(seen, c.wire);
        EXPECT_EQ(peer.drain(), "") << "nothing after the frame";
    }
}

TEST_F(LinkPty, FullExchange) {
    std::string frame, poll;
    play([&] {
        frame = peer.readFrame();
        peer.send(kAck);
        poll = peer.read(2);
        peer.send(Frame("P3000"));
    });
    ASSERT_EQ(SendCommand(3, "C30"), LINK_OK);
    char reply[256];
    EXPECT_EQ(ReceiveResponse(reply), 5);
    join();
    EXPECT_EQ(frame, Frame("C30"));
    EXPECT_EQ(poll, kPoll);
    EXPECT_STREQ(reply, "P3000");
}

// One row per way an exchange can end. The reader answers the command frame with ack and the poll
// with response (each in one write); "" means it stays silent.
struct ExchangeCase {
    // Shown in failure messages by PrintTo and turned into the test name, so it has to stay unique
    // after punctuation has become underscores.
    const char *name;
    std::string ack;
    std::string response;
    int sendResult;
    int receiveResult;
    std::string reply = {}; // the reply text, on success
    size_t leftUnread = 0;  // bytes of the response the link must not read
};

// GoogleTest finds this overload by the type's namespace; without it a failing row would be
// printed as raw bytes.
void PrintTo(const ExchangeCase &c, std::ostream *os) {
    *os << c.name;
}

// Works on its own copy of the frame, so calls can be nested to damage two bytes. The index must
// lie inside the frame.
std::string Corrupt(std::string frame, size_t index, char value) {
    frame[index] = value;
    return frame;
}

class LinkPtyCodes : public LinkPty, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(LinkPtyCodes, ResultCode) {
    const ExchangeCase &c = GetParam();
    play([&] {
        if (peer.readFrame().empty())
            return;
        // An empty ACK stands for silence: the script ends without closing the terminal, so the
        // link meets a timeout and not a hang-up.
        if (c.ack.empty())
            return;
        peer.send(c.ack);
        // When the command is meant to fail, no poll will follow, so the script leaves instead of
        // waiting for one.
        if (c.sendResult != LINK_OK || peer.read(2) != kPoll)
            return;
        if (!c.response.empty())
            peer.send(c.response);
    });
    ASSERT_EQ(SendCommand(3, "C10"), c.sendResult);
    // ReceiveResponse would send a poll that nobody answers. The script is joined by TearDown.
    if (c.sendResult != LINK_OK)
        return;
    char reply[256];
    const int result = ReceiveResponse(reply);
    ASSERT_EQ(result, c.receiveResult);
    join();
    if (result > 0) {
        // Compared by length and including the closing NUL, so that texts with NUL bytes inside
        // are checked to their end.
        EXPECT_EQ(std::string(reply, static_cast<size_t>(result) + 1), c.reply + '\0');
    }
    // Counts what is still queued on the slave end, which shows that the link stopped reading
    // exactly where the row says.
    EXPECT_EQ(peer.slavePending(), c.leftUnread);
}

// Nine bytes: STX at 0, the text at 1 to 5, ETX at 6, BCC at 7 and CR at 8. The rows damage or cut
// the frame by these indexes.
const std::string kGood = Frame("P1020");

// Some rows fix the order of checks. With both BCC and CR wrong the result is LINK_ERR_BCC, so the
// BCC is judged first. An intact frame with no text still yields LINK_ERR_WRITE. In the last row
// the BCC of P is 50 ^ 03 = 53 hex, the frame ends at the first CR, and the three bytes behind it
// stay unread.
INSTANTIATE_TEST_SUITE_P(
    Rows, LinkPtyCodes,
    ::testing::Values(
        ExchangeCase{"good", kAck, kGood, LINK_OK, 5, "P1020"},
        ExchangeCase{"one character", kAck, Frame("P"), LINK_OK, 1, "P"},
        ExchangeCase{"text with NUL bytes", kAck, Frame(std::string("P\0a\0", 4)), LINK_OK, 4,
                     std::string("P\0a\0", 4)},
        ExchangeCase{"ack then not CR", "\x06X", kGood, LINK_ERR_FRAME, 0},
        ExchangeCase{"nak", "\x15\r", kGood, LINK_ERR_FRAME, 0},
        ExchangeCase{"ack without CR in time", "\x06", kGood, LINK_ERR_READ, 0},
        ExchangeCase{"no ack", "", kGood, LINK_ERR_READ, 0},
        ExchangeCase{"no response", kAck, "", LINK_OK, LINK_ERR_READ},
        ExchangeCase{"response not STX", kAck, "X" + kGood, LINK_OK, LINK_ERR_FRAME, "",
                     kGood.size()},
        ExchangeCase{"empty text", kAck, Frame(""), LINK_OK, LINK_ERR_WRITE},
        ExchangeCase{"empty text, bad BCC", kAck, Corrupt(Frame(""), 2, 0), LINK_OK, LINK_ERR_BCC},
        ExchangeCase{"bad BCC", kAck, Corrupt(kGood, 7, 0x7F), LINK_OK, LINK_ERR_BCC},
        ExchangeCase{"bad CR", kAck, Corrupt(kGood, 8, '\n'), LINK_OK, LINK_ERR_WRITE},
        ExchangeCase{"bad BCC and bad CR", kAck, Corrupt(Corrupt(kGood, 7, 0x7F), 8, '\n'), LINK_OK,
                     LINK_ERR_BCC},
        ExchangeCase{"stops in the text", kAck, "\x02P10", LINK_OK, LINK_ERR_READ},
        ExchangeCase{"stops before the CR", kAck, kGood.substr(0, 8), LINK_OK, LINK_ERR_READ},
        ExchangeCase{"first ETX ends the text", kAck, "\x02P\x03\x53\r\x03\x03\r", LINK_OK, 1, "P",
                     3}),
    [](const ::testing::TestParamInfo<ExchangeCase> &info) {
        // GoogleTest accepts only letters, digits and underscores here, so "ack then not CR"
        // becomes ack_then_not_CR. The cast is needed because isalnum is undefined for negative
        // char values.
        std::string name;
        for (const char *p = info.param.name; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST_F(LinkPty, AckWaitIsTheExchangeTimeoutAndTheIntervalEndsAHalfAck) {
    // Nothing at all: the whole ACK wait (ackMs + 2 ms for two bytes).
    LinkSetExchangeTimeouts({200, 150});
    play([&] { peer.readFrame(); });
    auto start = Clock::now();
    EXPECT_EQ(SendCommand(3, "C30"), LINK_ERR_READ);
    // 200 ms plus 1 ms for each of the two bytes asked for.
    EXPECT_GE(ElapsedMs(start), 202);
    join();

    // ACK alone: 100 ms after it the interval between bytes gives up, long before ackMs.
    LinkSetExchangeTimeouts({5000, 150});
    play([&] {
        peer.readFrame();
        peer.send("\x06");
    });
    start = Clock::now();
    EXPECT_EQ(SendCommand(3, "C30"), LINK_ERR_READ);
    const int64_t elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 100);
    // The upper bound is loose for slow machines, yet well below the 5000 ms that a wait ignoring
    // the interval would take.
    EXPECT_LT(elapsed, 2000);
}

TEST_F(LinkPty, StaleBytesArePurgedBeforeEachWrite) {
    // Left over before the first exchange.
    peer.send("old reply\r");
    // The ten bytes must already be in the slave's queue; if they arrived after the purge, they
    // would be read as the ACK.
    ASSERT_TRUE(peer.waitSlavePending(10));
    play([&] {
        EXPECT_EQ(peer.readFrame(), Frame("C30"));
        // The ACK and the extra bytes go out in one write, so "late" follows directly behind the
        // two bytes SendCommand reads.
        peer.send(kAck + "late");
        EXPECT_EQ(peer.read(2), kPoll);
        peer.send(Frame("P3000") + "echo");
        EXPECT_EQ(peer.readFrame(), Frame("C10"));
        peer.send(kAck);
    });
    ASSERT_EQ(SendCommand(3, "C30"), LINK_OK);
    // The bytes after the ACK wait in the queue; the poll must not find them.
    EXPECT_TRUE(peer.waitSlavePending(4));
    char reply[256];
    ASSERT_EQ(ReceiveResponse(reply), 5);
    EXPECT_STREQ(reply, "P3000");
    // Waits until "echo" has arrived, so that the purge in the next SendCommand really has
    // something to drop.
    EXPECT_TRUE(peer.waitSlavePending(4));
    EXPECT_EQ(SendCommand(3, "C10"), LINK_OK);
}

TEST_F(LinkPty, OversizedResponseLeavesTheLineClean) {
    // 45 characters against a capacity of 16: 15 are stored with a NUL, and the other 30 have to
    // be read and thrown away.
    const std::string text = "P0000" + std::string(40, 'x');
    play([&] {
        peer.readFrame();
        peer.send(kAck);
        peer.read(2);
        peer.send(Frame(text));
        peer.readFrame();
        peer.send(kAck);
        peer.read(2);
        peer.send(Frame("P10"));
    });
    ASSERT_EQ(SendCommand(3, "C65"), LINK_OK);
    char reply[16 + 8];
    std::memset(reply, 0x5A, sizeof reply);
    // The capacity is passed explicitly, because the array is eight bytes larger to reveal a store
    // past it.
    EXPECT_EQ(ReceiveResponse(reply, 16), LINK_ERR_OVERFLOW);
    EXPECT_EQ(std::string(reply, 16), text.substr(0, 15) + '\0');
    for (size_t i = 16; i < sizeof reply; ++i)
        ASSERT_EQ(reply[i], 0x5A) << "stored past the capacity at " << i;
    // Checked before the next command, whose purge would hide any bytes left behind.
    EXPECT_EQ(peer.slavePending(), 0u) << "the rest of the frame was read";

    ASSERT_EQ(SendCommand(3, "C10"), LINK_OK);
    EXPECT_EQ(ReceiveResponse(reply, 16), 3);
    EXPECT_STREQ(reply, "P10");
}

TEST_F(LinkPty, EndlessResponseIsGivenUpWithinTheBound) {
    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0};
    play([&] {
        peer.readFrame();
        peer.send(kAck);
        peer.read(2);
        peer.send("\x02");
        const std::string chunk(512, 'A');
        // Sends without an ETX until the test sets stop, so the link has to end the call by its
        // own limits.
        while (!stop) {
            const ssize_t n = ::write(peer.master(), chunk.data(), chunk.size());
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            // When the terminal's queue is full, this waits for room, but at most 10 ms, so that
            // stop is noticed soon after the link has ceased reading.
            pollfd p{peer.master(), POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    });
    ASSERT_EQ(SendCommand(3, "C65"), LINK_OK);
    char reply[64];
    const auto start = Clock::now();
    EXPECT_EQ(ReceiveResponse(reply), LINK_ERR_OVERFLOW);
    // Cut off by the frame's deadline or the discard bound, whichever comes first.
    EXPECT_LT(ElapsedMs(start), qlink::ResponseDeadlineMs(kShort.replyMs, 115200) + 1000);
    stop = true;
    join();
    EXPECT_GE(sent.load(), sizeof reply);
    // An overflowing reply still leaves the first 63 characters and a NUL in the buffer.
    EXPECT_STREQ(reply, std::string(sizeof reply - 1, 'A').c_str());
}

// The whole-frame deadline comes from the reader's longest frame, whatever the caller's buffer,
// so a dripping reply holds a caller seconds, not minutes, at every rate the reader offers.
TEST(LinkDeadline, FromTheLongestFrameAtTheBaudRate) {
    const struct {
        int32_t baud;
        uint32_t ms;
    } cases[] = {{9600, 7142},   {19200, 6071},   {38400, 5536},   {57600, 5357},
                 {115200, 5179}, {0, UINT32_MAX}, {-5, UINT32_MAX}};
    for (const auto &c : cases) {
        // The expected numbers are the 5000 ms reply wait plus twice the time of 1028 bytes at ten
        // bits each, rounded up. At 9600 baud that is 20,560,000 / 9600 = 2141.7, so 5000 + 2142 =
        // 7142. A rate of zero or less is counted as 1 baud, which avoids a division by zero.
        const uint32_t expected = c.baud > 0 ? c.ms : uint32_t(5000 + 2 * 10 * 1000 * 1028);
        EXPECT_EQ(qlink::ResponseDeadlineMs(5000, c.baud), expected) << c.baud;
    }
    EXPECT_LE(qlink::ResponseDeadlineMs(5000, 9600), 10000u);
}

// A reply that trickles in, each byte within the per-byte wait but never ending, is given up at
// the whole frame's deadline.
TEST_F(LinkPty, DrippingResponseEndsAtTheFrameDeadline) {
    LinkExchangeTimeouts timeouts = kShort;
    // Sets the frame deadline directly to 400 ms in place of the one worked out from the baud
    // rate.
    timeouts.frameMs = 400;
    LinkSetExchangeTimeouts(timeouts);
    std::atomic<bool> stop{false};
    play([&] {
        peer.readFrame();
        peer.send(kAck);
        peer.read(2);
        peer.send("\x02");
        // A byte every 50 ms stays within the 100 ms interval, so no single wait runs out. Only
        // about eight arrive in 400 ms, too few to overflow the 64-byte buffer first. The count of
        // 100 ends the thread after some five seconds even without stop.
        for (int i = 0; i < 100 && !stop; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            peer.send("P");
        }
    });
    ASSERT_EQ(SendCommand(3, "C65"), LINK_OK);
    char reply[64];
    const auto start = Clock::now();
    EXPECT_EQ(ReceiveResponse(reply), LINK_ERR_READ);
    // Taken before the join, which can add another 50 ms sleep of the script.
    const int64_t elapsed = ElapsedMs(start);
    const LinkFailure failure = LinkLastFailure();
    EXPECT_TRUE(failure.deadline);
    EXPECT_GE(failure.bytes, 2u) << "STX and the P bytes that came";
    stop = true;
    join();
    EXPECT_GE(elapsed, 400);
    EXPECT_LT(elapsed, 1000);
}

// A stop request ends a wait at once: the reply wait, the ACK wait, and a call made while it
// stands, which sends nothing. Withdrawn, the next exchange works.
TEST_F(LinkPty, StopRequestEndsTheWaitAtOnce) {
    LinkSetExchangeTimeouts(LinkExchangeTimeouts{}); // production waits: only the request ends them
    qlink::Cancel cancel;
    LinkSetCancel(&cancel);
    // Clears the link's pointer to cancel on every way out of the test, a failed ASSERT included.
    // Being declared after cancel, it is destroyed before it.
    struct Unset {
        ~Unset() { LinkSetCancel(nullptr); }
    } unset;
    std::thread stopper;
    // Requests the stop from another thread, since the test itself is blocked in the link call.
    // The stopper must be joined before the next use.
    auto requestIn = [&](int ms) {
        stopper = std::thread([&cancel, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            cancel.request();
        });
    };

    // The reply drips and never ends.
    std::atomic<bool> stop{false};
    play([&] {
        peer.readFrame();
        peer.send(kAck);
        peer.read(2);
        peer.send("\x02");
        while (!stop) {
            peer.send("P");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    ASSERT_EQ(SendCommand(3, "C65"), LINK_OK);
    char reply[256];
    auto start = Clock::now();
    requestIn(50);
    EXPECT_EQ(ReceiveResponse(reply), LINK_ERR_READ);
    // The request comes after 50 ms, so the link has about 100 ms to react, far less than the
    // production reply wait of 5000 ms.
    EXPECT_LT(ElapsedMs(start), 150);
    // The result code is the same as for a timeout; the kind is what tells a cancelled wait apart.
    EXPECT_EQ(LinkLastFailure().kind, LinkFailureKind::Cancelled);
    stopper.join();
    // Set before the join, because the dripping loop has no other end.
    stop = true;
    join();

    // Standing: nothing is written.
    peer.drain();
    EXPECT_EQ(SendCommand(3, "C30"), LINK_ERR_READ);
    EXPECT_EQ(ReceiveResponse(reply), LINK_ERR_READ);
    EXPECT_EQ(LinkLastFailure().kind, LinkFailureKind::Cancelled);
    EXPECT_EQ(peer.drain(), "");

    // The ACK wait.
    cancel.reset();
    play([&] { peer.readFrame(); });
    start = Clock::now();
    requestIn(50);
    EXPECT_EQ(SendCommand(3, "C30"), LINK_ERR_READ);
    EXPECT_LT(ElapsedMs(start), 150);
    stopper.join();
    join();

    cancel.reset();
    play([&] {
        peer.readFrame();
        peer.send(kAck);
        peer.read(2);
        peer.send(Frame("P30"));
    });
    EXPECT_EQ(SendCommand(3, "C30"), LINK_OK);
    EXPECT_EQ(ReceiveResponse(reply), 3);
}

TEST_F(LinkPty, TooLongCommandSendsNothing) {
    peer.send("stale");
    ASSERT_TRUE(peer.waitSlavePending(5));
    // One character over the limit. The same string serves the longest valid command further down,
    // where the length passed leaves the last character out.
    const std::string text(LINK_MAX_COMMAND + 1, 'C');
    EXPECT_EQ(SendCommand(static_cast<uint32_t>(text.size()), text.data()), LINK_ERR_TOO_LONG);
    EXPECT_EQ(peer.drain(), "");
    // The five stale bytes are still there, so the length was refused before the purge that begins
    // an exchange.
    EXPECT_EQ(peer.slavePending(), 5u) << "not even a purge";

    // The longest text that fits goes out whole.
    std::string frame;
    play([&] {
        frame = peer.readFrame();
        peer.send(kAck);
    });
    EXPECT_EQ(SendCommand(LINK_MAX_COMMAND, text.data()), LINK_OK);
    join();
    EXPECT_EQ(frame, Frame(text.substr(0, LINK_MAX_COMMAND)));
}

TEST_F(LinkPty, ReaderHangingUpEndsTheExchangeAtOnce) {
    // Production waits: only the hang-up may end these calls early.
    LinkSetExchangeTimeouts(LinkExchangeTimeouts{});
    play([&] {
        peer.readFrame();
        peer.send(kAck);
        peer.read(2);
        // A frame cut off before its ETX: the link is still waiting for text when the master
        // closes.
        peer.send("\x02P30");
        peer.closeMaster();
    });
    ASSERT_EQ(SendCommand(3, "C30"), LINK_OK);
    char reply[256];
    auto start = Clock::now();
    EXPECT_EQ(ReceiveResponse(reply), LINK_ERR_READ);
    // The production reply wait is 5000 ms, so a result within one second must come from the
    // hang-up.
    EXPECT_LT(ElapsedMs(start), 1000);
    join();

    start = Clock::now();
    EXPECT_EQ(SendCommand(3, "C30"), LINK_ERR_WRITE);
    // The poll is the first thing written, so on a dead terminal this call fails in its write,
    // like SendCommand.
    EXPECT_EQ(ReceiveResponse(reply), LINK_ERR_WRITE);
    EXPECT_LT(ElapsedMs(start), 1000);
    EXPECT_EQ(CommClose(), LINK_OK);
}

TEST_F(LinkPty, ReaderHangingUpDuringTheAckWait) {
    LinkSetExchangeTimeouts(LinkExchangeTimeouts{});
    play([&] {
        peer.readFrame();
        peer.closeMaster();
    });
    const auto start = Clock::now();
    EXPECT_EQ(SendCommand(3, "C30"), LINK_ERR_READ);
    EXPECT_LT(ElapsedMs(start), 1000);
}

TEST_F(LinkPty, LineSettingsAsConfigured) {
    termios t{};
    // The settings belong to the terminal and not to a descriptor, so the peer's own slave
    // descriptor shows what the link has set.
    ASSERT_EQ(::tcgetattr(peer.slave(), &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // These input flags would alter the data: ICRNL turns the closing CR into a line feed, ISTRIP
    // cuts the eighth bit, and IXON and IXOFF give two byte values to flow control.
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // ICANON would hold bytes back until a line ends, ECHO would send the reply back to the
    // device, and ISIG would let control bytes such as 03, the usual interrupt character and also
    // ETX, raise signals.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);

    for (int32_t baud : {9600, 19200, 38400, 57600}) {
        // Opens again without CommClose, which works because CommOpen first releases the port it
        // holds.
        ASSERT_EQ(CommOpen(peer.path().c_str(), baud), LINK_OK) << baud;
        uint32_t held = 0, heldInput = 0;
        ASSERT_EQ(qlink::posix::GetBaudRateByNumber(peer.slave(), &held, &heldInput), 0);
        EXPECT_EQ(held, static_cast<uint32_t>(baud));
        EXPECT_EQ(heldInput, static_cast<uint32_t>(baud)) << "input rate follows";
    }
}

TEST_F(LinkPty, NonStandardBaudRateIsSetByNumber) {
    // A pseudo-terminal takes any rate; a real UART driver may refuse or round it, and a rate it
    // rounds by more than 2 % fails CommOpen.
    for (int32_t baud : {250000, 31250, 12345, 9600}) {
        ASSERT_EQ(CommOpen(peer.path().c_str(), baud), LINK_OK) << baud;
        uint32_t held = 0, heldInput = 0;
        ASSERT_EQ(qlink::posix::GetBaudRateByNumber(peer.slave(), &held, &heldInput), 0);
        EXPECT_EQ(held, static_cast<uint32_t>(baud));
        EXPECT_EQ(heldInput, static_cast<uint32_t>(baud)) << "input rate follows";
    }
}

TEST_F(LinkPty, ImpossibleBaudRateFailsWithThePortLeftOpen) {
    for (int32_t baud : {0, -9600}) {
        SCOPED_TRACE(baud);
        EXPECT_EQ(CommOpen(peer.path().c_str(), baud), LINK_ERR_PORT);
        // Setting a timeout needs an open port, so its result is used to tell whether one is open;
        // after CommClose the same call gives LINK_ERR_PORT.
        EXPECT_EQ(CommSetReadTimeout(100), LINK_OK) << "the port stays open";
    }
    EXPECT_EQ(CommClose(), LINK_OK);
    EXPECT_EQ(CommSetReadTimeout(100), LINK_ERR_PORT);
}

TEST_F(LinkPty, OpeningAgainReleasesThePortFirst) {
    // The port is held exclusively; a second CommOpen without CommClose must not lock itself out.
    EXPECT_EQ(CommOpen(peer.path().c_str(), 9600), LINK_OK);
    play([&] {
        peer.readFrame();
        peer.send(kAck);
    });
    EXPECT_EQ(SendCommand(3, "C30"), LINK_OK);
}

TEST(LinkNoPort, MissingPortAndClosedPort) {
    // Selects the platform port explicitly, as these tests run without the fixture.
    LinkUsePort(nullptr);
    EXPECT_EQ(CommClose(), LINK_OK);
    EXPECT_EQ(CommClose(), LINK_OK);
    EXPECT_EQ(CommOpen("/dev/no-such-port-here", 9600), LINK_ERR_PORT);
    EXPECT_EQ(CommOpen(nullptr, 9600), LINK_ERR_PORT);
    EXPECT_EQ(CommSetReadTimeout(3000), LINK_ERR_PORT);
    EXPECT_EQ(SendCommand(3, "C30"), LINK_ERR_WRITE);
    char reply[16];
    // With no port open the poll cannot be written, so the result is LINK_ERR_WRITE, while opening
    // and setting timeouts report LINK_ERR_PORT.
    EXPECT_EQ(ReceiveResponse(reply), LINK_ERR_WRITE);
    EXPECT_EQ(CommClose(), LINK_OK);
}

TEST(LinkNoPort, NotASerialPortFailsWithThePortLeftOpen) {
    LinkUsePort(nullptr);
    linktest::TempFile notATerminal;
    // A regular file can be opened but has no line settings, so the failure comes in the
    // configuration step, after the open has succeeded.
    EXPECT_EQ(CommOpen(notATerminal.path(), 9600), LINK_ERR_PORT);
    EXPECT_EQ(CommSetReadTimeout(100), LINK_OK) << "the port stays open until CommClose";
    EXPECT_EQ(CommClose(), LINK_OK);
    EXPECT_EQ(CommSetReadTimeout(100), LINK_ERR_PORT);
}

} // namespace
