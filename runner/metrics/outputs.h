// A run's metrics outputs from its start to its end, for one reader or a rack: the readers' live
// statistics (LiveMetrics) served at --metrics-listen and written to --metrics-file, each from a
// thread of its own. The file is rewritten every --snapshot when that is given (and not off),
// else every 15 s (QM_METRICS_INTERVAL_MS shortens that for tests), and once more at the end.
#pragma once

#include "runner/metrics/live.h"
#include "runner/metrics/server.h"

#include <memory>
#include <string>
#include <vector>

namespace runner {

class MetricsOutputs {
  public:
    MetricsOutputs(MetricsSettings settings, std::vector<LiveMetrics::Reader> readers);

    // Binds --metrics-listen (port 0 is named on standard error) and starts the file's writes.
    // False with "--metrics-listen reason" in error: the run ends before its first exchange.
    bool start(std::string *error);
    // Stops serving and writes the file a last time. False with the reason in error.
    bool finish(std::string *error);

    LiveMetrics live;

  private:
    const MetricsSettings settings_;
    MetricsServer server_;
    std::unique_ptr<MetricsFile> file_;
};

} // namespace runner
