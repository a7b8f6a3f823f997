// The framing over the in-memory port: the exact order of purges, writes, timeouts and reads,
// the production timeouts, and the bounds of ReceiveResponse, without any waiting.
#include "link/link.h"
#include "link/link_testing.h"
#include "link/port_memory.h"
#include "link/tests/frames.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using linktest::Frame;
using linktest::kAck;
using linktest::kPoll;
using qlink::MemoryPort;
using qlink::PortStatus;
using Trace = std::vector<std::string>;

// Runs the link over a MemoryPort that the test fills beforehand, so an exchange needs no second
// thread and no waiting. A test feeds the ACK and the reply, calls SendCommand and
// ReceiveResponse, then checks the result, the bytes written and the trace of port calls. Bytes
// given to feed survive the link's purges, while those given to feedArrived count as already
// received and are dropped by them. SetUp opens the port and clears the trace, so a test sees just
// its own calls.
class LinkMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        LinkSetExchangeTimeouts(LinkExchangeTimeouts{});
        LinkUsePort(&port);
        ASSERT_EQ(CommOpen("mem", 9600), LINK_OK);
        port.clearTrace();
    }
    // The link keeps a pointer to the port member, so it is closed and detached here, before the
    // fixture and its port are destroyed.
    void TearDown() override {
        CommClose();
        LinkUsePort(nullptr);
    }

    MemoryPort port;
};

TEST_F(LinkMemory, OpenSequenceAndTimeouts) {
    CommClose();
    port.clearTrace();
    ASSERT_EQ(CommOpen("/dev/ttyS0", 19200), LINK_OK);
    EXPECT_EQ(port.trace(),
              (Trace{"open /dev/ttyS0", "configure 19200", "timeouts 100 1 100 100 100"}));
    // Only the third of the five timeout numbers follows CommSetReadTimeout (100 becomes 1234);
    // the others stay as CommOpen set them.
    port.clearTrace();
    EXPECT_EQ(CommSetReadTimeout(1234), LINK_OK);
    EXPECT_EQ(port.trace(), (Trace{"timeouts 100 1 1234 100 100"}));
    port.clearTrace();
    EXPECT_EQ(CommClose(), LINK_OK);
    // Closing twice is allowed and the second call does not reach the port, which is why the trace
    // below holds a single "close".
    EXPECT_EQ(CommClose(), LINK_OK);
    EXPECT_EQ(port.trace(), (Trace{"close"}));
}

TEST_F(LinkMemory, ExchangeInTheProductionOrderAndTimeouts) {
    // ACK and reply are both queued up front; the purges of the two calls leave fed bytes alone.
    port.feed(kAck + Frame("P30"));
    ASSERT_EQ(SendCommand(3, "C30"), LINK_OK);
    // The seven bytes are STX, three of text, ETX, BCC and CR. The purges come before the write so
    // that they cannot drop the answer to it, and the 3000 ms ACK wait is set before the two-byte
    // read.
    EXPECT_EQ(port.trace(), (Trace{"purge output", "purge input", "write 7",
                                   "timeouts 100 1 3000 100 100", "read 2 got 2"}));
    EXPECT_EQ(port.written(), Frame("C30"));
    port.clearTrace();
    port.clearWritten();

    char reply[256];
    ASSERT_EQ(ReceiveResponse(reply), 3);
    // The text length is unknown in advance, so the reply is read byte by byte up to ETX: STX, P,
    // 3, 0 and ETX make five single reads. BCC and CR always follow, so they are fetched together.
    EXPECT_EQ(port.trace(),
              (Trace{"purge output", "purge input", "write 2", "timeouts 100 1 5000 100 100",
                     "read 1 got 1", "read 1 got 1", "read 1 got 1", "read 1 got 1", "read 1 got 1",
                     "read 2 got 2"}));
    EXPECT_EQ(port.written(), kPoll);
    EXPECT_STREQ(reply, "P30");
}

TEST_F(LinkMemory, NotStxReadsNothingMore) {
    // The stray N stands where STX belongs. The link gives up after that one byte, so all seven
    // bytes of the good frame stay pending.
    port.feed(kAck + "N" + Frame("P30"));
    ASSERT_EQ(SendCommand(3, "C30"), LINK_OK);
    port.clearTrace();
    char reply[256];
    EXPECT_EQ(ReceiveResponse(reply), LINK_ERR_FRAME);
    EXPECT_EQ(port.trace().back(), "read 1 got 1");
    EXPECT_EQ(port.pending(), Frame("P30").size());
}

TEST_F(LinkMemory, PurgeDropsWhatArrivedBeforeTheExchange) {
    // Left in the queue, "junk" would be read in place of the ACK and the command would fail.
    port.feedArrived("junk");
    port.feed(kAck);
    EXPECT_EQ(SendCommand(3, "C30"), LINK_OK);
    // A second ACK that arrives late. If the purge before the poll missed it, its first byte would
    // be taken for the start of the reply and rejected as not STX.
    port.feedArrived("\x06\r");
    port.feed(Frame("P"));
    char reply[8];
    EXPECT_EQ(ReceiveResponse(reply), 1);
}

TEST_F(LinkMemory, TooLongCommandTouchesNothing) {
    const std::string text(LINK_MAX_COMMAND + 1, 'C');
    EXPECT_EQ(SendCommand(static_cast<uint32_t>(text.size()), text.data()), LINK_ERR_TOO_LONG);
    // The text is far shorter than this length, so the limit must be checked before a byte of it
    // is read.
    EXPECT_EQ(SendCommand(UINT32_MAX, text.data()), LINK_ERR_TOO_LONG);
    EXPECT_TRUE(port.trace().empty());
    EXPECT_EQ(port.written(), "");
    // A null text with a length is refused before the port is touched; with length 0, further
    // down, it is valid and sends an empty frame of STX, ETX, BCC and CR.
    EXPECT_EQ(SendCommand(5, nullptr), LINK_ERR_WRITE);
    EXPECT_TRUE(port.trace().empty());
    port.feed(kAck);
    EXPECT_EQ(SendCommand(0, nullptr), LINK_OK);
    EXPECT_EQ(port.written(), std::string("\x02\x03\x03\x0D", 4));
}

TEST_F(LinkMemory, FailuresOfThePort) {
    port.failWrites(PortStatus::Gone);
    EXPECT_EQ(SendCommand(3, "C30"), LINK_ERR_WRITE);
    char reply[16];
    // ReceiveResponse starts by writing the poll, so a port that cannot write gives it
    // LINK_ERR_WRITE as well, not LINK_ERR_READ.
    EXPECT_EQ(ReceiveResponse(reply), LINK_ERR_WRITE);
    port.failWrites(PortStatus::Ok);

    CommClose();
    port.failOpen(PortStatus::NoDevice);
    EXPECT_EQ(CommOpen("mem", 9600), LINK_ERR_PORT);
    EXPECT_FALSE(port.isOpen());
    // The open must succeed again, or the configuration failure set next would never be reached.
    port.failOpen(PortStatus::Ok);
    port.failConfigure(PortStatus::Unsupported);
    EXPECT_EQ(CommOpen("mem", 9600), LINK_ERR_PORT);
    EXPECT_TRUE(port.isOpen()) << "a configuration failure leaves the port open";
    EXPECT_EQ(CommClose(), LINK_OK);
    EXPECT_FALSE(port.isOpen());
}

// Every capacity from 0 up around a 6-character reply: fits exactly when text + NUL fit, never a
// byte stored past the capacity, and an overflow consumes exactly its frame.
TEST_F(LinkMemory, EveryCapacityAroundTheReply) {
    const std::string text = "P12345";
    const std::string next = Frame("Pnext");
    // Capacities 0 to 9 for a text of six: 7 is the first that fits. At 6 the buffer gets "P1234"
    // and a NUL, at 1 just the NUL, and at 0 nothing can be stored, so a null pointer is passed.
    for (size_t capacity = 0; capacity <= text.size() + 3; ++capacity) {
        SCOPED_TRACE(capacity);
        port.feed(kAck + Frame(text));
        ASSERT_EQ(SendCommand(3, "C30"), LINK_OK);
        // Eight extra '#' bytes behind the capacity show a store that runs past it.
        std::vector<char> buffer(capacity + 8, '#');
        const int result = ReceiveResponse(capacity ? buffer.data() : nullptr, capacity);
        if (text.size() + 1 <= capacity) {
            ASSERT_EQ(result, static_cast<int>(text.size()));
            // The NUL is part of the comparison: adding '\0' to the string appends one character,
            // and the length on the left counts it too.
            EXPECT_EQ(std::string(buffer.data(), text.size() + 1), text + '\0');
        } else {
            ASSERT_EQ(result, LINK_ERR_OVERFLOW);
            if (capacity > 0) {
                EXPECT_EQ(std::string(buffer.data(), capacity),
                          text.substr(0, capacity - 1) + '\0');
            }
        }
        for (size_t i = capacity; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], '#') << "stored past the capacity at " << i;
        EXPECT_EQ(port.pending(), 0u) << "the whole frame was read";
    }
}

TEST_F(LinkMemory, OverflowStopsAtItsFrameAndTheNextExchangeWorks) {
    // Of the 300 characters 15 fit. The rest must be consumed up to the frame's CR, because fed
    // bytes are not purged and would otherwise be read as the ACK of the next command.
    port.feed(kAck + Frame(std::string(300, 'x')));
    ASSERT_EQ(SendCommand(3, "C65"), LINK_OK);
    char small[16];
    EXPECT_EQ(ReceiveResponse(small), LINK_ERR_OVERFLOW);
    port.feed(kAck + Frame("P10"));
    ASSERT_EQ(SendCommand(3, "C10"), LINK_OK);
    EXPECT_EQ(ReceiveResponse(small), 3);
    EXPECT_STREQ(small, "P10");
}

TEST_F(LinkMemory, EndlessResponseReadsNoMoreThanTheBound) {
    // The reply is read one byte at a time, so a trace would gain an entry for each byte of the
    // stream.
    port.setTracing(false);
    const size_t streamed = LINK_MAX_DISCARD * 2;
    port.feed(kAck + "\x02" + std::string(streamed, 'A'));
    ASSERT_EQ(SendCommand(3, "C65"), LINK_OK);
    char reply[32];
    EXPECT_EQ(ReceiveResponse(reply), LINK_ERR_OVERFLOW);
    // Read: the 31 stored bytes, the one that did not fit, then LINK_MAX_DISCARD more.
    EXPECT_EQ(port.pending(), streamed - (sizeof reply - 1) - 1 - LINK_MAX_DISCARD);
}

// One bit flipped at every position of a good response: never taken for a good reply.
TEST_F(LinkMemory, EverySingleBitErrorIsCaught) {
    port.setTracing(false);
    const std::string good = Frame("P30ok");
    // The frame ends in ETX, BCC and CR, so ETX is third from the end: index 6 of the nine bytes.
    const size_t etx = good.size() - 3;
    for (size_t at = 0; at < good.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            SCOPED_TRACE(testing::Message() << "byte " << at << " bit " << bit);
            std::string bad = good;
            bad[at] = static_cast<char>(bad[at] ^ (1 << bit));
            port.feed(kAck + bad);
            ASSERT_EQ(SendCommand(3, "C30"), LINK_OK);
            char reply[64];
            const int result = ReceiveResponse(reply);
            // A flipped text byte stays plain text, as no character of "P30ok" is a single bit
            // away from ETX, so the BCC is what catches it. A wrong CR is met only after the BCC
            // has matched, and has its own code.
            int expected = LINK_ERR_BCC; // a text byte or the BCC
            if (at == 0)
                expected = LINK_ERR_FRAME;
            else if (at == etx)
                expected = LINK_ERR_READ; // the text runs on into BCC and CR, then silence
            else if (at == good.size() - 1)
                expected = LINK_ERR_WRITE;
            EXPECT_EQ(result, expected);
            // Fed bytes are never purged; drop what the failure left unread.
            port.clearInput();
        }
    }
}

// Arbitrary bytes after the ACK, into buffers of exactly their capacity (the address sanitizer
// sees a byte stored past it): never a crash, never a length that does not fit.
TEST_F(LinkMemory, ArbitraryRepliesStayInTheirBuffer) {
    port.setTracing(false);
    // The fixed seed gives the same 3000 replies on each run, so a failing round can be repeated.
    std::mt19937 random(12345);
    for (int round = 0; round < 3000; ++round) {
        const size_t size = random() % 48;
        std::string bytes(size, '\0');
        for (char &b : bytes) {
            // Mostly the bytes that matter to the framing, so frames do form.
            const uint32_t pick = random() % 8;
            // A pick of 0 to 3 takes STX, ETX, CR or a space from the literal; 4 to 7 draws a byte
            // of any value. About half of the bytes therefore come from that short list.
            b = static_cast<char>(pick < 4 ? "\x02\x03\x0D P"[pick] : random() % 256);
        }
        const size_t capacity = random() % 24;
        // Drops what the previous round left unread, which would otherwise be read before this
        // round's ACK.
        port.clearInput();
        port.feed(kAck + bytes);
        ASSERT_EQ(SendCommand(3, "C30"), LINK_OK);
        std::unique_ptr<char[]> buffer(capacity ? new char[capacity] : nullptr);
        const int result = ReceiveResponse(buffer.get(), capacity);
        if (result > 0) {
            // Strictly less, since the NUL needs a place behind the text.
            ASSERT_LT(static_cast<size_t>(result), capacity);
            ASSERT_EQ(buffer[static_cast<size_t>(result)], '\0');
        } else {
            // The two bounds take OVERFLOW as the lowest and READ as the highest code that
            // ReceiveResponse may return. A result of another number fails here, so renumbering
            // the codes affects this check.
            ASSERT_GE(result, LINK_ERR_OVERFLOW);
            ASSERT_LE(result, LINK_ERR_READ);
        }
    }
}

TEST(LinkPortPath, Names) {
    const struct {
        // Outside Windows, COMn in either case maps to ttyS with n - 1, so COM10 becomes ttyS9.
        // COM0 and COM1x are no such numbers and, like other plain names, just get /dev/ in front;
        // a name holding a slash is kept as it is.
        const char *name;
        const char *path; // nullptr: refused
    } cases[] = {
#ifdef _WIN32
        {"COM1", R"(\\.\COM1)"},
        {"COM12", R"(\\.\COM12)"},
        {"com3", R"(\\.\com3)"},
        {R"(\\.\COM7)", R"(\\.\COM7)"},
        {R"(\\.\GLOBALROOT\Device\Serial0)", R"(\\.\GLOBALROOT\Device\Serial0)"},
#else
        {"COM1", "/dev/ttyS0"},
        {"COM64", "/dev/ttyS63"},
        {"com3", "/dev/ttyS2"},
        {"COM10", "/dev/ttyS9"},
        {"COM0", "/dev/COM0"},
        {"COM", "/dev/COM"},
        {"COM1x", "/dev/COM1x"},
        {"ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/pts/7", "/dev/pts/7"},
        {"./reader", "./reader"},
#endif
        {"", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char path[64];
        // The fill makes a refusal visible: the path buffer must still start with '#' when
        // CommPortPath returns false.
        std::memset(path, '#', sizeof path);
        const bool ok = CommPortPath(c.name, path, sizeof path);
        ASSERT_EQ(ok, c.path != nullptr);
        if (ok)
            EXPECT_STREQ(path, c.path);
        else
            EXPECT_EQ(path[0], '#');
    }
}

TEST(LinkPortPath, Limits) {
#ifdef _WIN32
    const char com1[] = R"(\\.\COM1)";
    const std::string prefix = R"(\\.\)";
#else
    const char com1[] = "/dev/ttyS0";
    const std::string prefix = "/";
#endif
    char path[PATH_MAX + 8];
    // Exactly fitting, and one byte short.
    EXPECT_TRUE(CommPortPath("COM1", path, sizeof com1));
    EXPECT_STREQ(path, com1);
    std::memset(path, '#', sizeof path);
    EXPECT_FALSE(CommPortPath("COM1", path, sizeof com1 - 1));
    EXPECT_EQ(path[0], '#');
    // The platform's path limit, whatever room the caller has.
    const std::string longest = prefix + std::string(PATH_MAX - 1 - prefix.size(), 'x');
    EXPECT_TRUE(CommPortPath(longest.c_str(), path, sizeof path));
    EXPECT_EQ(std::string(path), longest);
    // One character more is refused although the buffer, at PATH_MAX + 8, still has room for it.
    const std::string tooLong = longest + "x";
    EXPECT_FALSE(CommPortPath(tooLong.c_str(), path, sizeof path));
    EXPECT_FALSE(CommPortPath(nullptr, path, sizeof path));
    EXPECT_FALSE(CommPortPath("COM1", nullptr, 0));
}

} // namespace
