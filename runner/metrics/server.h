// --metrics-listen: /metrics served over HTTP on a thread of its own (a small HTTP/1.1 server of
// our own, GET and HEAD, every length, count and wait bounded). The text comes from a callback that
// locks each run's statistics for as long as it takes to render them; a client, however slow, only
// ever holds a copy of the text, never a reader.
#pragma once

#include "runner/metrics/settings.h"
#include "runner/metrics/web_config.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace runner {

// What one client may send and hold. The defaults are the runner's; the tests make them smaller.
struct MetricsServerLimits {
    size_t maxRequestLine = 8192; // "GET /metrics HTTP/1.1", past it 414
    size_t maxHeaderLine = 8192;  // one header line, past it 431
    size_t maxHeaders = 64;       // header lines, past them 431
    size_t maxHead = 32768;       // the request line and every header with their line ends (431)
    size_t maxBody = 1024;        // a Content-Length past it is refused (413); a body is never read
    // One deadline for the whole request, from the accept to its empty line, however the bytes
    // come; then one for the whole reply, from its first byte to the client's close.
    int requestMs = 3000;
    int replyMs = 3000;
    // Connections at once, in all and from one address (an IPv6 address's /64). A new connection
    // past either takes the place of the oldest one that has not sent its whole request yet (or
    // is done and only lingers); when there is none it gets 503 and is closed.
    size_t maxConnections = 64;
    size_t maxPerAddress = 8;
};

class MetricsServer {
  public:
    using Render = std::function<std::string()>;
    explicit MetricsServer(Render render, const MetricsServerLimits &limits = {});
    ~MetricsServer(); // stops the server
    MetricsServer(const MetricsServer &) = delete;
    MetricsServer &operator=(const MetricsServer &) = delete;

    // TLS and basic authentication from a web configuration, before start(). False with
    // "FILE: reason" in error when a certificate or key cannot be used.
    bool secure(const WebConfig &config, std::string *error);
    // Binds the address and serves GET and HEAD /metrics (404 for every other path) until stop().
    // False with the reason in error when the address cannot be bound.
    bool start(const ListenAddress &address, std::string *error);
    // The port it listens on (the one chosen for port 0).
    int port() const;
    // Stops listening, closes every connection at once (whatever state it is in) and joins the
    // server's thread.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace runner
