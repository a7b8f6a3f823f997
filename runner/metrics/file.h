// --metrics-file: the metrics text written atomically for a textfile collector, on a thread of
// its own.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace runner {

// --metrics-file: the text written to path through WriteFileAtomically every intervalMs on a
// thread of its own, and once more by finish(). A write that fails is complained about at once
// (once) and makes finish() fail, as a log line that was not written does.
class MetricsFile {
  public:
    using Render = std::function<std::string()>;
    // Nothing is written for an empty path.
    MetricsFile(std::string path, Render render, int intervalMs);
    ~MetricsFile(); // stops the writes
    MetricsFile(const MetricsFile &) = delete;
    MetricsFile &operator=(const MetricsFile &) = delete;

    // Stops the writes and writes the text a last time. False with "path: reason" in error when
    // that write or an earlier one failed (which was complained about when it happened).
    bool finish(std::string *error);

  private:
    void stopWrites();
    bool write();

    const std::string path_;
    const Render render_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::string firstError_; // the first write that failed, "" while none did
    std::thread thread_;
};

// The time between two writes of --metrics-file: 15 s; the environment variable
// QM_METRICS_INTERVAL_MS (1 to 15000) shortens it, for the tests.
int MetricsIntervalMs();

} // namespace runner
