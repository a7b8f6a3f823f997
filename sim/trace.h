// The trace of the simulated reader: every frame in both directions as hex with the protocol's
// control characters named, each line with a monotonic time stamp.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>

#include "link/trace_text.h"

namespace qsim {

// The words of the trace are the link's (link/trace_text.h), so the host's trace of a run and the
// simulator's lie side by side.
using qlink::TraceBytes;
using qlink::TraceCommand;

// The trace's lines on standard error never hold up the line or the control socket: they are
// written without waiting. While nobody reads the output (a full pipe, a stopped terminal),
// lines wait in a buffer of kErrorBacklog bytes; lines that do not fit are dropped and counted,
// and once the output takes everything again one line says how many were lost.
class Tracer {
  public:
    static constexpr size_t kErrorBacklog = 64 * 1024;

    Tracer() = default;
    ~Tracer();
    Tracer(const Tracer &) = delete;
    Tracer &operator=(const Tracer &) = delete;

    // Traces to errorFd (standard error) when toStderr, and to the file when path is not empty.
    // Returns an error text.
    std::string open(bool toStderr, const std::string &path, int errorFd = STDERR_FILENO);
    void close();
    bool enabled() const { return errorFd_ >= 0 || file_ != nullptr; }
    // One line: seconds since open(), a direction or tag ("H>R", "R>H", "ctl"), then the text.
    void line(std::string_view tag, std::string_view text);

    // The descriptor to watch for room (POLLOUT) while lines wait for it, else -1.
    int waitingFd();
    // Writes what waits, as far as the output takes it without waiting.
    void flush();
    // Lines dropped since open() because the output was not taking them.
    uint64_t droppedLines();

  private:
    enum class Mode { Write, Send, PollFirst };

    void attachError(int fd);
    std::string stamped(std::string_view tag, std::string_view text) const;
    void flushLocked();
    void closeError();

    std::mutex mutex_;
    std::FILE *file_ = nullptr;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();

    int errorFd_ = -1;
    bool ownErrorFd_ = false;
    Mode mode_ = Mode::Write;
    bool broken_ = false;     // the output failed for good (a pipe nobody will ever read)
    std::string backlog_;     // whole lines, written from the front
    uint64_t unreported_ = 0; // dropped and not yet told
    uint64_t dropped_ = 0;
};

} // namespace qsim
