// The timing of a paced serial line (8N1: 10 bits a byte) in both directions. It reads no clock:
// its caller gives it the times, so tests drive it with made-up ones.
//
// A byte from the host counts as arrived one byte time after the byte before it, and no sooner
// than one byte time after it was read. A byte for the host goes out when it would have been
// received in full: one byte time after the later of the time it is due and the end of the
// byte before it. The end of a byte is its scheduled time, not the moment it was written, so a
// late wake-up delays that byte only and never the ones after it.
#pragma once

#include <chrono>
#include <span>

namespace qsim {

class LinePacer {
  public:
    using Clock = std::chrono::steady_clock;
    using Ns = std::chrono::nanoseconds;

    LinePacer() = default; // unpaced: every byte arrives when read and goes out when due
    explicit LinePacer(unsigned baud);

    bool paced() const { return byteTime_.count() > 0; }
    Ns byteTime() const { return byteTime_; }

    // Bytes from the host were read at now: fills times with when each of them arrived.
    void arrive(Clock::time_point now, std::span<Clock::time_point> times);
    // When the next byte for the host, due at due, is to be written.
    Clock::time_point nextOutput(Clock::time_point due) const;
    // The byte scheduled (by nextOutput) at scheduled has been written.
    void sent(Clock::time_point scheduled);

  private:
    Ns byteTime_{0};
    Clock::time_point inputEnd_{};  // the last byte from the host arrived
    Clock::time_point outputEnd_{}; // the last byte for the host was received in full
};

// t + d, held at the clock's end instead of overflowing (slow pacing of a flood of input
// schedules its bytes ever further ahead).
LinePacer::Clock::time_point Later(LinePacer::Clock::time_point t, LinePacer::Ns d);

} // namespace qsim
