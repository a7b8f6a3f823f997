// Exchanges per second of the link through this platform's port layer against the simulator (or
// a reader) on a port, one command frame and one poll each.
//
//   link_sim_bench PORT [seconds, default 2] [baud, default 115200]
//
// PORT is a name as the operator types it (COM5, /dev/pts/3). The command is C0A, which the
// simulator answers P0A00: 7 bytes out and 2 back for the command, 2 out and 9 back for the
// reply. Prints the count, the rate and the time per exchange (fastest, median, 90 and 99 %,
// longest): on a loaded machine the fastest shows what the path itself costs.
#include "link/link.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: link_sim_bench PORT [seconds] [baud]\n");
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    const int32_t baud = argc > 3 ? std::atoi(argv[3]) : 115200;
    if (!(seconds > 0 && seconds <= 3600) || baud <= 0) {
        std::fprintf(stderr, "link_sim_bench: seconds from 0 to 3600, a baud rate above 0\n");
        return 2;
    }
    char path[512];
    if (!CommPortPath(argv[1], path, sizeof path)) {
        std::fprintf(stderr, "link_sim_bench: no such port name: %s\n", argv[1]);
        return 2;
    }
    if (CommOpen(path, baud) != LINK_OK) {
        std::fprintf(stderr, "link_sim_bench: cannot open %s\n", path);
        return 1;
    }

    using Clock = std::chrono::steady_clock;
    std::vector<double> ms;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    int failures = 0;
    while (Clock::now() < end) {
        const auto before = Clock::now();
        char reply[64];
        if (SendCommand(3, "C0A") != LINK_OK || ReceiveResponse(reply) != 5) {
            ++failures;
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    CommClose();
    if (ms.empty()) {
        std::fprintf(stderr, "link_sim_bench: no exchange succeeded (%d failed)\n", failures);
        return 1;
    }
    std::sort(ms.begin(), ms.end());
    auto percentile = [&ms](double p) {
        return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))];
    };
    std::printf(
        "%zu exchanges in %.2f s at %d baud: %.0f per second; per exchange fastest %.2f ms, "
        "median %.2f ms, 90%% %.2f ms, 99%% %.2f ms, longest %.2f ms; %d failed\n",
        ms.size(), total, baud, static_cast<double>(ms.size()) / total, ms.front(), percentile(0.5),
        percentile(0.9), percentile(0.99), ms.back(), failures);
    return failures == 0 ? 0 : 1;
}
