// What the metrics outputs take from the program's options: the address to listen at, the file,
// the interval, the web configuration. Values alone, for the options and the metrics room.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace runner {

// False where the program was built without the HTTP server (the Windows build).
bool MetricsListenAvailable();

struct ListenAddress {
    std::string host; // as given, without the brackets of an IPv6 address
    int port = 0;     // 0: any free port
};

// "HOST:PORT", ":PORT" (127.0.0.1, only this host) or "[IPv6]:PORT", PORT from 0 to 65535.
// False with the reason in error.
bool ParseListenAddress(std::string_view text, ListenAddress *address, std::string *error);

// What the metrics outputs take from the program's options.
struct MetricsSettings {
    std::optional<ListenAddress> listen;   // --metrics-listen
    std::string file;                      // --metrics-file, "" for none
    std::optional<double> snapshotSeconds; // --snapshot, 0 for off
    std::string webConfig;                 // --web-config, "" for none
};

} // namespace runner
