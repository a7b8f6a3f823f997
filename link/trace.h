// The wire trace of a connection: every byte the host writes and reads, each line with a
// monotonic time stamp, in the simulator's line format (trace_text.h), from the same viewpoint
// ("H>R" what the host sent, "R>H" what it received), so the host's trace and the simulator's
// trace of one run lie side by side:
//
//     0.000000 lnk  open rfc2217://127.0.0.1:4001: ok, 115200 baud
//     0.000412 H>R  STX 43 31 30 ETX 41 CR  "C10"
//     0.001127 R>H  ACK CR
//     0.001203 H>R  ENQ CR
//     0.002011 R>H  STX 50 31 30 30 31 ETX AC CR
//
// What one write sends is one line. What arrives is cut into lines where the protocol's frames
// end (ACK CR, NAK CR, STX ... ETX BCC and the byte after it; other bytes up to a CR), and what
// has arrived of a line is written out before the host writes again, when a read fails (with
// the reason in brackets), at a purge and at close. The trace is written through a TraceSink
// (a file opened by the log files' rules: link/tracefile.h) and bounded: the line that would
// take it past its limit is replaced by one that says it stopped, and nothing follows. A sink
// that fails is told once and the trace stops; the exchange goes on either way.
#pragma once

#include "link/port.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qlink {

// Where a trace's lines go.
class TraceSink {
  public:
    virtual ~TraceSink() = default;
    // Hands all of bytes on. False with the reason in *error.
    virtual bool write(std::string_view bytes, std::string *error) = 0;
};

// The trace's size bound when none is given: 100 MB.
inline constexpr uint64_t kTraceMaxDefault = 100'000'000;
// The smallest bound taken, room for a few lines and the one that says the trace stopped.
inline constexpr uint64_t kTraceMaxLeast = 1000;

// A size: decimal digits, then a unit, any case: none or B for bytes; k, M, G, T (or kB, MB,
// GB, TB) for powers of 1000; KiB, MiB, GiB, TiB (or Ki, Mi, Gi, Ti) for powers of 1024
// ("100MB", "1GiB", "500k", "4096"). At least kTraceMaxLeast, at most 2^62. False for
// anything else (a sign, a fraction, a space, an unknown unit, an overflow).
bool ParseTraceSize(std::string_view text, uint64_t *bytes);

struct TraceSettings {
    std::unique_ptr<TraceSink> sink;
    uint64_t maxBytes = kTraceMaxDefault;
    // The trace's name in messages (the file's path).
    std::string name;
    // Told once when the sink fails and the trace stops ("trace FILE: reason; ..."); nullptr:
    // standard error.
    std::function<void(const std::string &)> report;
};

// A port that writes every byte each way through the trace and forwards every call.
class TracePort final : public ForwardingPort {
  public:
    // Over inner, which the caller keeps alive (retarget() moves it to another).
    TracePort(Port &inner, TraceSettings settings);
    // Over a port of its own.
    TracePort(std::unique_ptr<Port> inner, TraceSettings settings);
    // Writes out what has arrived of a line.
    ~TracePort() override;
    TracePort(const TracePort &) = delete;
    TracePort &operator=(const TracePort &) = delete;

    PortStatus open(const char *path) override;
    PortStatus configure(int32_t baudRate) override;
    PortStatus read(uint8_t *data, size_t count, size_t *got) override;
    PortStatus write(const uint8_t *data, size_t count, size_t *written) override;
    PortStatus purge(PurgeDirection direction) override;
    void close() override;

    // Traces inner from now on (the caller keeps it alive).
    void retarget(Port &inner);
    // Bytes written to the sink so far.
    uint64_t size() const { return size_; }
    // True once the trace reached its bound or its sink failed: nothing more is written.
    bool stopped() const { return stopped_; }

  private:
    // The state of the received bytes of the line under way.
    enum class Incoming { Start, AfterAck, Text, Bcc, Tail, Loose };

    void line(std::string_view tag, std::string_view text);
    void received(uint8_t byte);
    void flushReceived(std::string_view note = {});

    TraceSettings settings_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    uint64_t size_ = 0;
    bool stopped_ = false;
    std::string incoming_; // received bytes of the line under way, at most kMaxIncoming
    Incoming state_ = Incoming::Start;
};

} // namespace qlink
