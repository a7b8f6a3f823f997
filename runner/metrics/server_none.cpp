// The build without the HTTP server (Windows): --metrics-listen and --web-config are refused with
// their reason, and --metrics-file works as everywhere.
#include "runner/metrics/server.h"

namespace runner {

bool MetricsListenAvailable() {
    return false;
}

struct MetricsServer::Impl {};

MetricsServer::MetricsServer(Render, const MetricsServerLimits &) {}
MetricsServer::~MetricsServer() = default;

bool MetricsServer::start(const ListenAddress &, std::string *error) {
    *error = "this build has no HTTP server (use --metrics-file)";
    return false;
}

bool MetricsServer::secure(const WebConfig &, std::string *error) {
    *error = "this build has no HTTP server";
    return false;
}

bool LoadWebConfig(const std::string &, WebConfig *, std::string *error,
                   std::vector<std::string> *) {
    *error = "this build has no HTTP server";
    return false;
}

int MetricsServer::port() const {
    return 0;
}

void MetricsServer::stop() {}

} // namespace runner
