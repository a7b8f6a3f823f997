// The wire trace over the in-memory port: its lines for the link's exchanges (the simulator's
// words for the same frames), where received bytes are cut into lines however the reads split
// them, the size bound, a failing sink, and the size grammar.
#include "link/connection.h"
#include "link/port_memory.h"
#include "link/tests/frames.h"
#include "link/trace.h"
#include "link/trace_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using linktest::Frame;
using linktest::kAck;
using Lines = std::vector<std::string>;

// Keeps what the trace writes; fails every write from the failAt-th on (0: never).
struct Sink {
    std::string text;
    // Counts only in a sink that is set to fail, because the check of failAt comes first; with
    // failAt 0 it stays 0.
    int writes = 0;
    int failAt = 0;
};

// A trace owns its sink through a unique_ptr, so this thin adapter is what it gets, while the text
// stays in a Sink the test can read. Each test declares its Sink first, so it outlives the port or
// connection that holds the adapter.
class SinkRef final : public qlink::TraceSink {
  public:
    explicit SinkRef(Sink &sink) : sink_(sink) {}
    bool write(std::string_view bytes, std::string *error) override {
        if (sink_.failAt != 0 && ++sink_.writes >= sink_.failAt) {
            *error = "No space left on device";
            return false;
        }
        sink_.text.append(bytes);
        return true;
    }

  private:
    Sink &sink_;
};

// The name opens no file here; it is the label that a failure report carries, as in "trace /tmp/t:
// ...".
qlink::TraceSettings Settings(Sink &sink, uint64_t maxBytes = qlink::kTraceMaxDefault) {
    qlink::TraceSettings settings;
    settings.sink = std::make_unique<SinkRef>(sink);
    settings.maxBytes = maxBytes;
    settings.name = "/tmp/t";
    return settings;
}

// The lines without their time stamps; each stamp checked for its form on the way.
Lines Untimed(const std::string &text) {
    Lines lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        EXPECT_NE(end, std::string::npos) << "a line without its end";
        const std::string line = text.substr(at, end - at);
        EXPECT_GT(line.size(), 13u);
        EXPECT_EQ(line[12], ' ') << line;
        // A stamp is 12 characters wide with 6 decimals, so the point stands at index 12 - 7 = 5,
        // the separating space at 12 and the line's own text from 13 on.
        EXPECT_EQ(line[5], '.') << line; // "%12.6f": seconds to the microsecond
        lines.push_back(line.substr(13));
        at = end + 1;
    }
    return lines;
}

TEST(Trace, AnExchangeInTheSimulatorsWordsAlsoOnAPortInstalledLater) {
    Sink sink;
    auto owned = std::make_unique<qlink::MemoryPort>();
    // Moving the unique_ptr hands over ownership but leaves the port where it is, so this
    // reference still feeds it once the connection has it.
    qlink::MemoryPort &port = *owned;
    qlink::Connection link(std::move(owned));
    link.SetExchangeTimeouts(LinkExchangeTimeouts{});
    link.SetTrace(Settings(sink));
    ASSERT_EQ(link.CommOpen("rfc2217://reader:4001", 115200), LINK_OK);
    // Both answers are queued up front: SendCommand takes the ACK CR, and the response stays for
    // ReceiveResponse, which first writes ENQ CR. The BCC is the xor of the text and ETX: for
    // "P1001", 50^31^30^30^31 is 50, and with 03 it is 53.
    port.feed(kAck + Frame("P1001"));
    ASSERT_EQ(link.SendCommand(3, "C10"), LINK_OK);
    char reply[64];
    ASSERT_EQ(link.ReceiveResponse(reply), 5);
    // A reader that does not answer: the read's failure is on the line.
    EXPECT_EQ(link.SendCommand(3, "C30"), LINK_ERR_READ);

    qlink::MemoryPort other;
    link.UsePort(&other);
    ASSERT_EQ(link.CommOpen("/dev/ttyS0", 9600), LINK_OK);
    other.feed("\x15\r");
    // A NAK is LINK_ERR_FRAME. The backslash is in the command to show that the quoted text writes
    // it as \x5C.
    EXPECT_EQ(link.SendCommand(2, "C\\"), LINK_ERR_FRAME);
    // Detached while it is still alive: other is declared after link and so is destroyed before
    // it.
    link.UsePort(nullptr);

    EXPECT_EQ(Untimed(sink.text), (Lines{
                                      "lnk  open rfc2217://reader:4001: ok",
                                      "lnk  115200 baud 8N1",
                                      "H>R  STX 43 31 30 ETX 41 CR  \"C10\"",
                                      "R>H  ACK CR",
                                      "H>R  ENQ CR",
                                      "R>H  STX 50 31 30 30 31 ETX 53 CR",
                                      "H>R  STX 43 33 30 ETX 43 CR  \"C30\"",
                                      "R>H  nothing  [read timeout after 0 of 2 bytes]",
                                      "lnk  close",
                                      "lnk  open /dev/ttyS0: ok",
                                      "lnk  9600 baud 8N1",
                                      "H>R  STX 43 5C ETX 1C CR  \"C\\x5C\"",
                                      "R>H  NAK CR",
                                      "lnk  close",
                                  }));
    // The host's line of a command is the simulator's line of it.
    EXPECT_EQ(qlink::TraceCommand(Frame("C10")), "STX 43 31 30 ETX 41 CR  \"C10\"");
}

TEST(Trace, ReceivedBytesAreCutWhereFramesEndHoweverTheReadsSplitThem) {
    // The cases in order: whole answers; stray bytes up to a CR; a stray 41 cut off by the STX
    // after it; an ACK with no CR behind it, which runs on to the next CR; and a frame ended by 44
    // in place of CR. That frame's BCC byte, 30, is not the right one (31^03 is 32), yet it is cut
    // and printed like any other.
    const std::string stream = "\x06\r" + Frame("P30") + "\x15\r" + "\x41\x42\r" + "\x41" +
                               Frame("N3010") + "\x06\x41\r" + "\x02\x31\x03\x30\x44";
    const Lines expected{
        "R>H  ACK CR",
        "R>H  STX 50 33 30 ETX 50 CR",
        "R>H  NAK CR",
        "R>H  41 42 CR",
        "R>H  41",
        "R>H  STX 4E 33 30 31 30 ETX 4F CR",
        "R>H  ACK 41 CR",
        "R>H  STX 31 ETX 30 44", // the byte after the BCC ends the frame, CR or not
        "R>H  ACK  [read timeout after 1 of 2 bytes]",
    };
    // The stream is 32 bytes long, so the last chunk size, 31, leaves just the final 44 for a read
    // of its own.
    for (const size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, stream.size() - 1}) {
        SCOPED_TRACE(chunk);
        Sink sink;
        qlink::MemoryPort memory;
        // Opened before the trace is put over it, so there is no "lnk  open" line to expect.
        ASSERT_EQ(memory.open("mem"), qlink::PortStatus::Ok);
        qlink::TracePort port(memory, Settings(sink));
        memory.feed(stream);
        size_t at = 0;
        while (at < stream.size()) {
            // Asking for no more than is left keeps a timeout, and the note it adds to a line, out
            // of this loop. With chunks of 7 the reads are four of 7 and one of 4.
            const size_t want = std::min(chunk, stream.size() - at);
            uint8_t buffer[64];
            size_t got = 0;
            ASSERT_EQ(port.read(buffer, want, &got), qlink::PortStatus::Ok);
            at += got;
        }
        // The last ACK waits for its CR, which does not come.
        uint8_t buffer[2];
        size_t got = 0;
        memory.feed("\x06");
        EXPECT_EQ(port.read(buffer, 2, &got), qlink::PortStatus::Timeout);
        EXPECT_EQ(Untimed(sink.text), expected);
    }
}

TEST(Trace, WhatHasArrivedIsWrittenBeforeTheHostWritesAgain) {
    Sink sink;
    qlink::MemoryPort memory;
    ASSERT_EQ(memory.open("mem"), qlink::PortStatus::Ok);
    qlink::TracePort port(memory, Settings(sink));
    // An unfinished frame: the read succeeds in full, so neither a frame end nor a timeout closes
    // the line. The write that follows must do it, or the trace would show the ENQ ahead of bytes
    // that came before it.
    memory.feed("\x02\x50\x33");
    uint8_t buffer[3];
    size_t got = 0;
    ASSERT_EQ(port.read(buffer, 3, &got), qlink::PortStatus::Ok);
    const uint8_t poll[] = {0x05, 0x0D};
    size_t written = 0;
    ASSERT_EQ(port.write(poll, 2, &written), qlink::PortStatus::Ok);
    memory.failWrites(qlink::PortStatus::Gone);
    EXPECT_EQ(port.write(poll, 2, &written), qlink::PortStatus::Gone);
    EXPECT_EQ(Untimed(sink.text), (Lines{"R>H  STX 50 33", "H>R  ENQ CR",
                                         "H>R  nothing  [write gone after 0 of 2 bytes]"}));
}

TEST(Trace, StopsAtItsBoundWithOneLineThatSaysSo) {
    Sink sink;
    auto owned = std::make_unique<qlink::MemoryPort>();
    qlink::MemoryPort &port = *owned;
    qlink::Connection link(std::move(owned));
    // An exchange takes about 145 bytes of trace, so the bound is met within the first seven and
    // the rest of the forty run with the trace stopped.
    link.SetTrace(Settings(sink, 1000));
    ASSERT_EQ(link.CommOpen("mem", 9600), LINK_OK);
    char reply[64];
    size_t sizeAtStop = 0;
    for (int i = 0; i < 40; ++i) {
        port.feed(kAck + Frame("P1000"));
        ASSERT_EQ(link.SendCommand(3, "C10"), LINK_OK);
        ASSERT_EQ(link.ReceiveResponse(reply), 5);
        // Taken once, after the exchange in which the trace stopped; 0 means that it has not
        // stopped yet.
        if (link.Trace()->stopped() && sizeAtStop == 0)
            sizeAtStop = sink.text.size();
    }
    ASSERT_TRUE(link.Trace()->stopped());
    EXPECT_EQ(sink.text.size(), sizeAtStop) << "the trace grew after it stopped";
    // The closing line counts towards the bound too, so the trace has to stop while there is still
    // room for it.
    EXPECT_LE(sink.text.size(), 1000u);
    EXPECT_EQ(link.Trace()->size(), sink.text.size());
    const Lines lines = Untimed(sink.text);
    ASSERT_GT(lines.size(), 5u);
    EXPECT_EQ(lines.back(),
              "lnk  trace stopped: the next line would take it past its limit of 1000 bytes");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.find("stopped") != l.npos; }),
              1);
}

TEST(Trace, AFailingSinkIsToldOnceAndTheExchangesGoOn) {
    Sink sink;
    // Each line is one write: the open, the baud rate and the first command get through, and the
    // ACK CR of the first exchange is the fourth write, which fails.
    sink.failAt = 4;
    std::vector<std::string> told;
    qlink::TraceSettings settings = Settings(sink);
    settings.report = [&](const std::string &message) { told.push_back(message); };
    auto owned = std::make_unique<qlink::MemoryPort>();
    qlink::MemoryPort &port = *owned;
    qlink::Connection link(std::move(owned));
    link.SetTrace(std::move(settings));
    ASSERT_EQ(link.CommOpen("mem", 9600), LINK_OK);
    char reply[64];
    for (int i = 0; i < 5; ++i) {
        port.feed(kAck + Frame("P1000"));
        ASSERT_EQ(link.SendCommand(3, "C10"), LINK_OK);
        ASSERT_EQ(link.ReceiveResponse(reply), 5);
    }
    EXPECT_EQ(told, (std::vector<std::string>{"trace /tmp/t: No space left on device; the trace "
                                              "stops here, the exchanges go on"}));
    // The sink goes on counting after its first failure, so a count of exactly 4 shows that the
    // trace did not try again.
    EXPECT_EQ(sink.writes, 4) << "written to after it failed";
    EXPECT_EQ(Untimed(sink.text).size(), 3u);
    // Settings without a sink end the trace.
    link.SetTrace({});
    EXPECT_EQ(link.Trace(), nullptr);
}

// A plain suffix is decimal and one with an i is binary, in either case and with or without the B.
// The least bound applies to the scaled size, so "1k" passes where "999" does not. The greatest is
// 2^62: 4194304TiB is 2^22 * 2^40 and passes, while one TiB more is refused although 64 bits would
// hold it.
TEST(Trace, SizeGrammar) {
    const struct {
        const char *text;
        uint64_t bytes; // 0: refused
    } cases[] = {
        {"4096", 4096},
        {"1000", 1000},
        {"500k", 500'000},
        {"500KB", 500'000},
        {"100MB", 100'000'000},
        {"100mb", 100'000'000},
        {"2G", 2'000'000'000},
        {"1GiB", uint64_t{1} << 30},
        {"1gi", uint64_t{1} << 30},
        {"3MiB", 3 * (uint64_t{1} << 20)},
        {"1KiB", 1024},
        {"4TiB", uint64_t{4} << 40},
        {"1000B", 1000},
        {"4194304TiB", uint64_t{1} << 62},
        {"999", 0}, // below the least bound
        {"1k", 1000},
        {"", 0},
        {"MB", 0},
        {"-5MB", 0},
        {"+5MB", 0},
        {"1.5GB", 0},
        {"5 MB", 0},
        {"5MBs", 0},
        {"5XB", 0},
        {"4194305TiB", 0},
        {"99999999999999999999999", 0},
    };
    for (const auto &c : cases) {
        // A value that no row expects, so a refused text can be seen to leave the output
        // untouched.
        uint64_t bytes = 7;
        EXPECT_EQ(qlink::ParseTraceSize(c.text, &bytes), c.bytes != 0) << c.text;
        EXPECT_EQ(bytes, c.bytes != 0 ? c.bytes : 7) << c.text;
    }
}

} // namespace
