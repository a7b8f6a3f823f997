// The metrics of runs that live on other threads: one slot per reader, each holding its run while
// it exists and its last statistics once it has gone, so that a reader's counters neither vanish
// nor go back when its run ends before the others. The metrics server's and file's render
// callback is render(); a run is published from its own thread when it is made and withdrawn
// (nullptr) before it goes.
#pragma once

#include "runner/metrics/text.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace runner {

class LiveMetrics {
  public:
    // What the metrics call each reader (MetricsSource without its statistics).
    struct Reader {
        std::string reader, port, test, version;
        std::optional<double> maxErrorRate; // --max-error-rate in percent
    };
    explicit LiveMetrics(std::vector<Reader> readers);

    // Reader i's run from now on, or nullptr when it is about to go: its statistics as they then
    // are stay, shown as not connected. Run is anything with statsMutex, stats and connected()
    // (runner::Run); run outlives the call that withdraws it.
    template <class Run> void publish(size_t i, const Run *run) {
        std::function<Read> read;
        if (run)
            read = [run](RunStats *stats, bool *connected) {
                const std::lock_guard lock(run->statsMutex);
                *stats = MetricsSnapshot(run->stats);
                *connected = run->connected();
            };
        set(i, std::move(read));
    }

    // Every reader's metrics: each live run's statistics copied under its own lock in turn
    // (microseconds each), the text built after.
    std::string render();

  private:
    using Read = void(RunStats *, bool *);
    void set(size_t i, std::function<Read> read);

    struct Slot {
        Reader names;
        std::function<Read> read; // while the run lives
        RunStats last;            // its last statistics, once it has gone
    };
    std::mutex mutex_; // held while a run is read or withdrawn, so none goes while it is read
    std::vector<Slot> slots_;
};

} // namespace runner
