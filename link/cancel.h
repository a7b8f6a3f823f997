// A stop request for the link's waits: a program that must end an exchange at once (the runner
// on SIGINT) requests it, and a read or write the link is waiting in returns at once instead of
// at its timeout. Requesting is async-signal-safe, so a signal handler may do it.
//
// On POSIX the request also writes one byte into a pipe that the port's poll() watches beside
// the line. On Windows it sets an event that a network port's wait watches beside its socket; the
// COM port's blocking calls cannot watch it, so there the link looks at the request before each
// read and write, and a wait under way ends by its own timeout (at most the per-byte wait).
#pragma once

#include <atomic>

namespace qlink {

class Cancel {
  public:
    Cancel();
    ~Cancel();
    Cancel(const Cancel &) = delete;
    Cancel &operator=(const Cancel &) = delete;

    // Asks every wait watching this request to end. Safe from a signal handler or any thread.
    void request() noexcept;
    // Withdraws the request, so waits block again.
    void reset() noexcept;
    bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }
    // What a port's wait polls beside the line: a descriptor that is readable while the request
    // stands (POSIX), -1 where there is none.
    int waitHandle() const noexcept { return pipe_[0]; }
    // What a wait on Windows watches beside its socket: a manual-reset event (a HANDLE) that is
    // set while the request stands; nullptr elsewhere.
    void *waitEvent() const noexcept { return event_; }

  private:
    std::atomic<bool> requested_{false};
    int pipe_[2] = {-1, -1};
    void *event_ = nullptr;
};

} // namespace qlink
