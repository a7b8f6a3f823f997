/*
 * Passes each call of a port on to the port beneath it and writes what went by as text lines to a
 * sink, up to a size limit. A write becomes a line at once. Received bytes go one by one through
 * received(), which gathers them in incoming_ until a frame ends, and flushReceived() makes a line
 * of them. Both end in line(), which stamps the time, counts size_ and sets stopped_. open, write,
 * an input purge and close flush the gathered bytes before their own line or call, so lines keep
 * the order of events. The status of the inner port is returned unchanged, whatever the trace
 * does.
 */
#include "link/trace.h"

#include "link/link.h"
#include "link/trace_text.h"

#include <cctype>
#include <cstdio>

namespace qlink {

namespace {

// A received line is written out at this length even without a frame's end: the longest
// frame the link reads to its end (LINK_MAX_DISCARD text bytes) and its four framing bytes.
constexpr size_t kMaxIncoming = LINK_MAX_DISCARD + 8;
// Room kept for the line that says the trace stopped.
constexpr size_t kStopLineRoom = 200;
constexpr uint8_t kStx = 0x02, kEtx = 0x03, kAck = 0x06, kCr = 0x0D, kNak = 0x15;

} // namespace

// The text after the digits is looked up whole in the unit table, so a space, a fraction or a sign
// matches no row and fails. *bytes is set only on success: "1GiB" gives 1 * 2^30 = 1073741824,
// while "999" is below kTraceMaxLeast and leaves it alone.
bool ParseTraceSize(std::string_view text, uint64_t *bytes) {
    static constexpr struct {
        const char *unit;
        uint64_t factor;
    } kUnits[] = {
        {"", 1},
        {"b", 1},
        {"k", 1000},
        {"kb", 1000},
        {"m", 1000'000},
        {"mb", 1000'000},
        {"g", 1000'000'000},
        {"gb", 1000'000'000},
        {"t", 1000'000'000'000},
        {"tb", 1000'000'000'000},
        {"ki", uint64_t{1} << 10},
        {"kib", uint64_t{1} << 10},
        {"mi", uint64_t{1} << 20},
        {"mib", uint64_t{1} << 20},
        {"gi", uint64_t{1} << 30},
        {"gib", uint64_t{1} << 30},
        {"ti", uint64_t{1} << 40},
        {"tib", uint64_t{1} << 40},
    };
    constexpr uint64_t kMost = uint64_t{1} << 62;
    size_t i = 0;
    uint64_t number = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        number = number * 10 + static_cast<uint64_t>(text[i] - '0');
        if (number > kMost)
            return false;
        ++i;
    }
    if (i == 0)
        return false;
    std::string unit;
    // tolower() is undefined for a negative char, which a byte of 0x80 and above is where char is
    // signed; hence the cast.
    for (const char c : text.substr(i))
        unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto &u : kUnits) {
        if (unit != u.unit)
            continue;
        // Checked by division, since the product itself could wrap: for "t" the quotient is
        // 4611686, so "4611687t" is refused before it is multiplied.
        if (number > kMost / u.factor)
            return false;
        const uint64_t size = number * u.factor;
        if (size < kTraceMaxLeast)
            return false;
        *bytes = size;
        return true;
    }
    return false;
}

TracePort::TracePort(Port &inner, TraceSettings settings)
    : ForwardingPort(inner), settings_(std::move(settings)) {}

TracePort::TracePort(std::unique_ptr<Port> inner, TraceSettings settings)
    : ForwardingPort(std::move(inner)), settings_(std::move(settings)) {}

// The sink can still be written to here, since members are destroyed only after this body.
TracePort::~TracePort() {
    flushReceived();
}

// Flushes first, so that bytes of the old port and the new one never share a line. The clock,
// size_ and stopped_ carry on.
void TracePort::retarget(Port &inner) {
    flushReceived();
    forwardTo(inner);
}

void TracePort::line(std::string_view tag, std::string_view text) {
    if (stopped_ || !settings_.sink)
        return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string out = TraceLine(seconds, tag, text);
    // Keeps room for the stop line under the limit. With maxBytes 1000 and size_ 700, a line of
    // 100 bytes is still written; one of 101 is replaced by the stop line.
    if (size_ + out.size() + kStopLineRoom > settings_.maxBytes) {
        stopped_ = true;
        out = TraceLine(seconds, "lnk",
                        "trace stopped: the next line would take it past its limit of " +
                            std::to_string(settings_.maxBytes) + " bytes");
    }
    std::string error;
    if (!settings_.sink->write(out, &error)) {
        // Set before the report, so a handler that causes more traffic does not come back to the
        // failed sink.
        stopped_ = true;
        const std::string message = "trace " + settings_.name + ": " + error +
                                    "; the trace stops here, the exchanges go on";
        if (settings_.report)
            settings_.report(message);
        else
            std::fprintf(stderr, "%s\n", message.c_str());
        return;
    }
    size_ += out.size();
}

// Writes the gathered bytes as one line and goes back to Start. With nothing gathered only a note
// makes a line, so a plain flush may be called at any time.
void TracePort::flushReceived(std::string_view note) {
    if (incoming_.empty()) {
        if (!note.empty())
            line("R>H", "nothing  [" + std::string(note) + "]");
        return;
    }
    std::string text = TraceBytes(incoming_);
    if (!note.empty())
        text += "  [" + std::string(note) + "]";
    incoming_.clear();
    state_ = Incoming::Start;
    line("R>H", text);
}

// Cuts the received bytes where the protocol's frames end: ACK CR and NAK CR, STX to ETX, the
// BCC and the byte after it (the CR, or what stands in its place), and bytes outside a frame up
// to a CR or to the start of a frame.
void TracePort::received(uint8_t byte) {
    // These values cut the line only in Loose or AfterAck. Within a frame they are data: a BCC,
    // for one, can come out as 0x02 or 0x06.
    const bool starts = byte == kStx || byte == kAck || byte == kNak;
    if ((state_ == Incoming::Loose || state_ == Incoming::AfterAck) && starts)
        flushReceived();
    incoming_ += static_cast<char>(byte);
    // STX 50 31 ETX 62 CR goes from Start to Text, stays there for 50 31, moves to Bcc at ETX and
    // to Tail at 62, and is flushed at CR.
    switch (state_) {
    case Incoming::Start:
        state_ = byte == kStx                   ? Incoming::Text
                 : byte == kAck || byte == kNak ? Incoming::AfterAck
                 : byte == kCr                  ? Incoming::Start
                                                : Incoming::Loose;
        if (byte == kCr)
            flushReceived();
        break;
    case Incoming::AfterAck:
    case Incoming::Loose:
        if (byte == kCr)
            flushReceived();
        else
            state_ = Incoming::Loose;
        break;
    case Incoming::Text:
        if (byte == kEtx)
            state_ = Incoming::Bcc;
        break;
    // Taken whatever its value and not checked, so a wrong BCC still shows in the trace.
    case Incoming::Bcc:
        state_ = Incoming::Tail;
        break;
    case Incoming::Tail:
        flushReceived();
        break;
    }
    // A frame whose ETX does not come is written in pieces, which bounds incoming_. The bytes
    // after the cut are read from Start again.
    if (incoming_.size() >= kMaxIncoming)
        flushReceived();
}

PortStatus TracePort::open(const char *path) {
    flushReceived();
    const PortStatus status = ForwardingPort::open(path);
    std::string text = "open " + TraceEscaped(path ? path : "", 200) + ": ";
    if (status == PortStatus::Ok) {
        text += "ok";
    } else {
        text += PortStatusName(status);
        if (const std::string reason = failureReason(); !reason.empty())
            text += " (" + TraceEscaped(reason, 200) + ")";
    }
    line("lnk", text);
    return status;
}

// Logged after the call, because a failed status is added to the line.
PortStatus TracePort::configure(int32_t baudRate) {
    const PortStatus status = ForwardingPort::configure(baudRate);
    line("lnk", std::to_string(baudRate) + " baud 8N1" +
                    (status == PortStatus::Ok ? std::string()
                                              : std::string(": ") + PortStatusName(status)));
    return status;
}

PortStatus TracePort::read(uint8_t *data, size_t count, size_t *got) {
    size_t n = 0;
    const PortStatus status = ForwardingPort::read(data, count, &n);
    if (got)
        *got = n;
    if (stopped_)
        return status;
    // The second bound keeps the loop inside data even if the inner port reports more than count.
    for (size_t i = 0; i < n && i < count; ++i)
        received(data[i]);
    // A good read leaves an unfinished line gathered, so a frame read in several calls is still
    // one line. The counts in the note are those of this call alone; the line may also hold bytes
    // of earlier reads.
    if (status != PortStatus::Ok)
        flushReceived(std::string("read ") + PortStatusName(status) + " after " +
                      std::to_string(n) + " of " + std::to_string(count) + " bytes");
    return status;
}

PortStatus TracePort::write(const uint8_t *data, size_t count, size_t *written) {
    size_t n = 0;
    const PortStatus status = ForwardingPort::write(data, count, &n);
    if (written)
        *written = n;
    if (stopped_)
        return status;
    flushReceived();
    const std::string_view sent(reinterpret_cast<const char *>(data), n < count ? n : count);
    // Only a complete write may show its text in quotes; a partial or failed one shows the bytes
    // that went out and the reason.
    if (status == PortStatus::Ok && n == count)
        line("H>R", TraceCommand(sent));
    else
        line("H>R", (sent.empty() ? std::string("nothing") : TraceBytes(sent)) + "  [write " +
                        PortStatusName(status) + " after " + std::to_string(n) + " of " +
                        std::to_string(count) + " bytes]");
    return status;
}

PortStatus TracePort::purge(PurgeDirection direction) {
    if (direction == PurgeDirection::Input)
        flushReceived();
    return ForwardingPort::purge(direction);
}

void TracePort::close() {
    flushReceived();
    // Asked before closing, so that closing a port that is not open adds no line.
    const bool wasOpen = isOpen();
    ForwardingPort::close();
    if (wasOpen)
        line("lnk", "close");
}

} // namespace qlink
