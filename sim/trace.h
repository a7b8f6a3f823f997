// The trace of the simulated reader: every frame in both directions as hex with the protocol's
// control characters named, each line with a monotonic time stamp.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace qsim {

// "STX 43 33 30 ETX 43 CR": hex pairs, the control characters by name; at most limit bytes,
// then "... (N bytes)".
std::string TraceBytes(std::string_view bytes, size_t limit = 512);

class Tracer {
  public:
    Tracer() = default;
    ~Tracer();
    Tracer(const Tracer &) = delete;
    Tracer &operator=(const Tracer &) = delete;

    // Traces to standard error, and to the file when path is not empty. Returns an error text.
    std::string open(bool toStderr, const std::string &path);
    void close();
    bool enabled() const { return toStderr_ || file_ != nullptr; }
    // One line: seconds since open(), a direction or tag ("H>R", "R>H", "ctl"), then the text.
    void line(std::string_view tag, std::string_view text);

  private:
    std::mutex mutex_;
    bool toStderr_ = false;
    std::FILE *file_ = nullptr;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

} // namespace qsim
