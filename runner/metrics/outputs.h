// A run's metrics outputs from its start to its end, for one reader or a rack: the readers' live
// statistics (LiveMetrics) served at --metrics-listen and written to --metrics-file, each from a
// thread of its own. The file is rewritten every --snapshot when that is given (and not off),
// else every 15 s (QM_METRICS_INTERVAL_MS shortens that for tests), and once more at the end.
// A run whose /metrics was scraped waits, at its end, for one scrape more (at most 2 minutes, or
// until a stop request), so Prometheus sees every reader done or halted before the target goes
// away: a rack that ran to its end is then told apart from a runner that died.
#pragma once

#include "runner/metrics/file.h"
#include "runner/metrics/live.h"
#include "runner/metrics/server.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace runner {

class MetricsOutputs {
  public:
    MetricsOutputs(MetricsSettings settings, std::vector<LiveMetrics::Reader> readers);

    // Binds --metrics-listen (port 0 is named on standard error) and starts the file's writes.
    // False with "--metrics-listen reason" in error: the run ends before its first exchange.
    bool start(std::string *error);
    // Waits for the last scrape (see above; stopped() true ends the wait), stops serving and
    // writes the file a last time. False with the reason in error.
    bool finish(std::string *error, const std::function<bool()> &stopped = {});

    LiveMetrics live;

  private:
    std::string render();
    void waitForLastScrape(const std::function<bool()> &stopped);

    const MetricsSettings settings_;
    std::mutex scrapeMutex_;
    std::condition_variable scraped_;
    uint64_t scrapes_ = 0; // answers of /metrics so far
    MetricsServer server_;
    std::unique_ptr<MetricsFile> file_;
};

// The longest wait for the last scrape: 120 s; QM_METRICS_LINGER_MS (0 to 120000) shortens it
// for the tests, 0 for no wait.
int MetricsLingerMs();

} // namespace runner
