#include "runner/metrics/outputs.h"

#include "runner/terminal/terminal.h"

#include <algorithm>
#include <cstdlib>

namespace runner {

MetricsOutputs::MetricsOutputs(MetricsSettings settings, std::vector<LiveMetrics::Reader> readers)
    : live(std::move(readers)), settings_(std::move(settings)),
      server_([this] { return live.render(); }) {}

bool MetricsOutputs::start(std::string *error) {
    bool tls = false;
    if (!settings_.webConfig.empty()) {
        if (!settings_.listen) {
            *error = "--web-config is for --metrics-listen, which is not given";
            return false;
        }
        WebConfig config;
        std::vector<std::string> warnings;
        if (!LoadWebConfig(settings_.webConfig, &config, error, &warnings) ||
            !server_.secure(config, error)) {
            *error = "--web-config " + *error;
            return false;
        }
        for (const std::string &warning : warnings)
            Complain(warning);
        tls = config.tls.has_value();
    }
    if (settings_.listen) {
        if (!server_.start(*settings_.listen, error)) {
            *error = "--metrics-listen " + *error;
            return false;
        }
        if (settings_.listen->port == 0) {
            const std::string &host = settings_.listen->host;
            Complain(std::string(tls ? "metrics at https://" : "metrics at http://") +
                     (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                     std::to_string(server_.port()) + "/metrics");
        }
    }
    int intervalMs = MetricsIntervalMs();
    if (settings_.snapshotSeconds && *settings_.snapshotSeconds > 0 &&
        !std::getenv("QM_METRICS_INTERVAL_MS"))
        intervalMs = int(std::min(*settings_.snapshotSeconds * 1000.0, 2147483647.0));
    file_ = std::make_unique<MetricsFile>(
        settings_.file, [this] { return live.render(); }, intervalMs);
    return true;
}

bool MetricsOutputs::finish(std::string *error) {
    server_.stop();
    return !file_ || file_->finish(error);
}

} // namespace runner
