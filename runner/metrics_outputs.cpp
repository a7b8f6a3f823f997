/*
 * Offers one live metrics text in two ways, over HTTP and in a file rewritten at an interval, with
 * start() bringing up the listener before the file writer and finish() ending them in that order.
 */
#include "runner/metrics_outputs.h"

#include "runner/terminal.h"

namespace runner {

MetricsOutputs::MetricsOutputs(const Options &o, std::vector<LiveMetrics::Reader> readers)
    : live(std::move(readers)), o_(o), server_([this] { return live.render(); }) {}

bool MetricsOutputs::start(std::string *error) {
    if (o_.metricsListen) {
        if (!server_.start(*o_.metricsListen, error)) {
            *error = "--metrics-listen " + *error;
            return false;
        }
        if (o_.metricsListen->port == 0) {
            const std::string &host = o_.metricsListen->host;
            Complain("metrics at http://" +
                     (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                     std::to_string(server_.port()) + "/metrics");
        }
    }
    int intervalMs = MetricsIntervalMs();
    // The environment variable, when set, keeps --snapshot from changing the period. The cap holds
    // the double within int before the cast: 60 s gives 60000.
    if (o_.snapshotSeconds && *o_.snapshotSeconds > 0 && !std::getenv("QM_METRICS_INTERVAL_MS"))
        intervalMs = int(std::min(*o_.snapshotSeconds * 1000.0, 2147483647.0));
    file_ = std::make_unique<MetricsFile>(
        o_.metricsFile, [this] { return live.render(); }, intervalMs);
    return true;
}

bool MetricsOutputs::finish(std::string *error) {
    server_.stop();
    return !file_ || file_->finish(error);
}

} // namespace runner
