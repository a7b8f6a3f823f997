// The whole simulated reader without its port: frames in, ACK, NAK and responses out, with the
// device model behind it, the fault plan around it and the control language on top. No clock
// and no I/O, so it runs the same under a pseudo-terminal, in unit tests and under a fuzzer.
//
// Threads: a Reader, its Device and the Device's stations hold no lock of their own. They are
// driven from one thread at a time; Simulator holds its one mutex around every call into its
// Reader, whether from its serving thread or from a caller's control().
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/device.h"
#include "sim/faults.h"
#include "sim/frame.h"

namespace qsim {

// Bytes for the host, to go out delayMs after the event that caused them, with gapMs between
// every two of them.
struct Output {
    std::string bytes;
    uint32_t delayMs = 0;
    uint32_t gapMs = 0;
};

// One event on the line and the reader's answer to it.
struct ReaderStep {
    FrameCollector::Event event;
    std::optional<Output> output; // nothing goes out when empty
    std::string note;             // why the answer is what it is, for the trace
};

class Reader {
  public:
    // The history of received commands keeps the last kReceivedLimit of them, and no more than
    // kReceivedBytesLimit bytes of command text (long frames would otherwise make it tens of MB).
    static constexpr size_t kReceivedLimit = 10000;
    static constexpr size_t kReceivedBytesLimit = 1 << 20;
    static constexpr size_t kControlLineMax = 1024;
    static constexpr uint8_t kGarbage[3] = {0xFF, 0x00, 0x55};

    void feed(std::span<const uint8_t> bytes, std::vector<ReaderStep> &steps);
    void feed(std::string_view bytes, std::vector<ReaderStep> &steps) {
        feed(std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), steps);
    }
    // Nothing came for a while: judge what the collector holds (see FrameCollector::expire).
    void expire(std::vector<ReaderStep> &steps);
    // The host closed the port: a partial frame is forgotten.
    void portClosed() { collector_.reset(); }
    bool busy() const { return collector_.busy(); }

    // One line of the control language in, one answer line ("OK ..." or "ERR ...") out.
    std::string control(std::string_view line);

    // Command texts of good frames, oldest first (the last of them, within the limits above);
    // "reset" clears them too.
    std::vector<std::string> receivedCommands() const {
        return {received_.begin(), received_.end()};
    }
    void clearReceivedCommands() {
        received_.clear();
        receivedBytes_ = 0;
    }

    Device &device() { return device_; }
    FaultPlan &faults() { return faults_; }

  private:
    ReaderStep handle(FrameCollector::Event event);
    std::string response(const FaultEffects &effects) const;

    Device device_;
    FaultPlan faults_;
    FrameCollector collector_;
    std::optional<std::string> lastReply_;
    FaultEffects pending_; // faults for the first transmission of lastReply_
    std::deque<std::string> received_;
    size_t receivedBytes_ = 0; // text bytes in received_
};

} // namespace qsim
