/*
 * Ties the metrics server and the metrics file to one LiveMetrics. start() applies the web
 * configuration, listens, then creates the file writer, ending at the first failure; finish()
 * waits, stops the server and only then finishes the file. The server's thread counts renders in
 * scrapes_ under scrapeMutex_, which tells the thread in finish() that a new scrape came.
 */
#include "runner/metrics/outputs.h"

#include "runner/terminal/complain.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace runner {

MetricsOutputs::MetricsOutputs(MetricsSettings settings, std::vector<LiveMetrics::Reader> readers)
    : live(std::move(readers)), settings_(std::move(settings)),
      server_([this] { return render(); }) {}

// Counted before the text is made: a scrape counted after the readers ended renders their last
// figures.
std::string MetricsOutputs::render() {
    {
        const std::lock_guard lock(scrapeMutex_);
        ++scrapes_;
    }
    std::string text = live.render();
    scraped_.notify_all();
    return text;
}

int MetricsLingerMs() {
    constexpr int kLingerMs = 120000;
    const char *text = std::getenv("QM_METRICS_LINGER_MS");
    if (text == nullptr || *text == '\0')
        return kLingerMs;
    char *end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    // Trailing text, a negative or too large a number gives the full wait: "500" is 500, "5s" and
    // "130000" are 120000.
    return *end == '\0' && ms >= 0 && ms <= kLingerMs ? int(ms) : kLingerMs;
}

void MetricsOutputs::waitForLastScrape(const std::function<bool()> &stopped) {
    std::unique_lock lock(scrapeMutex_);
    const int lingerMs = MetricsLingerMs();
    if (!settings_.listen || scrapes_ == 0 || lingerMs == 0)
        return; // nobody scrapes, or the tests want no wait
    const uint64_t seen = scrapes_;
    // Released while the message is written, so render() is not held up; a scrape counted
    // meanwhile makes scrapes_ differ from seen and the loop below ends at once.
    lock.unlock();
    Complain("waiting for the last scrape of /metrics (at most " + std::to_string(lingerMs / 1000) +
             " s)");
    lock.lock();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(lingerMs);
    // Looked at every 100 ms for a stop request, which a signal handler only flags.
    while (scrapes_ == seen && !(stopped && stopped())) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            break;
        // With 250 ms in all the waits are at most about 100, 100 and 50 ms; a notify cuts one
        // short.
        scraped_.wait_until(lock, std::min(until, now + std::chrono::milliseconds(100)));
    }
}

bool MetricsOutputs::start(std::string *error) {
    bool tls = false;
    if (!settings_.webConfig.empty()) {
        if (!settings_.listen) {
            *error = "--web-config is for --metrics-listen, which is not given";
            return false;
        }
        WebConfig config;
        std::vector<std::string> warnings;
        // Must precede server_.start(), whose thread uses these settings.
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
    // The environment variable wins over --snapshot. The product is capped before the cast to int:
    // 2.5 s gives 2500, 3000000 s gives 2147483647.
    if (settings_.snapshotSeconds && *settings_.snapshotSeconds > 0 &&
        !std::getenv("QM_METRICS_INTERVAL_MS"))
        intervalMs = int(std::min(*settings_.snapshotSeconds * 1000.0, 2147483647.0));
    // Calls live.render() directly, so a file write does not count as a scrape.
    file_ = std::make_unique<MetricsFile>(
        settings_.file, [this] { return live.render(); }, intervalMs);
    return true;
}

bool MetricsOutputs::finish(std::string *error, const std::function<bool()> &stopped) {
    waitForLastScrape(stopped);
    server_.stop();
    // Without a start() that succeeded there is no file_, and nothing to write.
    return !file_ || file_->finish(error);
}

} // namespace runner
