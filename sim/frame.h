// The reader's side of the framing: collecting command frames and ENQ polls from the host's
// bytes, and building response frames. Pure code: bytes in, events out, no clock and no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qsim {

enum : uint8_t {
    kStx = 0x02,
    kEtx = 0x03,
    kEnq = 0x05,
    kAck = 0x06,
    kCr = 0x0D,
    kNak = 0x15,
};

// XOR of every text byte and of the ETX, starting from 0.
uint8_t Bcc(std::string_view text);

// STX text ETX BCC CR.
std::string EncodeFrame(std::string_view text);

class FrameCollector {
  public:
    // Text bytes a command frame may carry; a longer frame is read to its end and reported as
    // Overflow without its text.
    static constexpr size_t kMaxText = 4096;

    enum class EventKind {
        Frame,    // STX text ETX BCC CR with a good BCC: text holds the command text
        BadBcc,   // a complete frame whose BCC did not match (the CR may be missing as well)
        NoCr,     // good BCC, but the byte after it was not CR (or nothing came in time)
        Overflow, // a frame with more than kMaxText text bytes
        Enq,      // ENQ CR
        Dropped,  // bytes outside any frame, or a frame left unfinished: text holds them
    };

    struct Event {
        EventKind kind;
        std::string text;
        // Index, within the chunk given to feed(), of the byte that completed the event (for
        // Dropped, the index of the last byte dropped or where they were flushed).
        size_t end = 0;
        // Dropped: how many bytes were dropped (text keeps the first kDroppedKept of them).
        size_t count = 0;
    };
    static constexpr size_t kDroppedKept = 64;

    // Appends the events that the bytes complete to out, in order.
    void feed(std::span<const uint8_t> bytes, std::vector<Event> &out);
    void feed(std::string_view bytes, std::vector<Event> &out) {
        feed(std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), out);
    }
    // No more bytes came for a while: a frame that waits only for its CR is judged without it
    // (NoCr or BadBcc); any other unfinished frame and pending stray bytes become Dropped.
    void expire(std::vector<Event> &out);
    // Forgets any partial frame (the port was closed).
    void reset();
    // True while a frame or an ENQ has begun and not ended.
    bool busy() const { return state_ != State::Idle; }

  private:
    enum class State { Idle, EnqSeen, Text, AwaitBcc, AwaitCr, Skip, SkipBcc, SkipCr };

    void byte(uint8_t b, size_t index, std::vector<Event> &out);
    void drop(uint8_t b);
    void flushDropped(size_t index, std::vector<Event> &out);
    void beginFrame(size_t index, std::vector<Event> &out);

    State state_ = State::Idle;
    std::string text_;
    std::string dropped_;
    size_t droppedCount_ = 0;
    uint8_t bcc_ = 0;
    uint8_t receivedBcc_ = 0;
};

} // namespace qsim
