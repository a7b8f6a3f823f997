// The build without the HTTP server (Windows): --metrics-listen is refused with its reason, and
// --metrics-file works as everywhere.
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

int MetricsServer::port() const {
    return 0;
}

void MetricsServer::stop() {}

} // namespace runner
