// The cost of the metrics text, which a scrape renders with each reader's statistics locked:
//
//   metrics_bench [renders, default 2000]
//
// For 1, 16 and 64 readers, each an ICC run of five steps with a million exchanges spread over
// its latency buckets, it prints the text's size, the mean time of one PrometheusText call and
// its share per reader, and the time a reader's statistics are locked for a scrape: one
// MetricsSnapshot, the copy the render is made from. Build in release for figures.
#include "runner/metrics/text.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

runner::RunStats IccRun(std::mt19937_64 &random) {
    runner::RunStats stats;
    stats.test = "icc";
    for (const char *name : {"entry", "poll", "power-on", "power-down", "eject"}) {
        runner::StepStats step;
        step.name = name;
        std::lognormal_distribution<double> micros(9.5, 0.6); // around 13 ms
        for (int i = 0; i < 200000; ++i)
            step.latency.add(static_cast<uint64_t>(micros(random)));
        step.positive = 199000;
        step.negative = 600;
        step.failures[2] = 400;
        stats.steps.push_back(step);
    }
    stats.cycles = 200000;
    stats.failedCycles = 1000;
    return stats;
}

} // namespace

int main(int argc, char **argv) {
    const int renders = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (renders <= 0) {
        std::fprintf(stderr, "usage: metrics_bench [renders]\n");
        return 2;
    }
    std::mt19937_64 random(7);
    std::vector<runner::RunStats> runs;
    for (int i = 0; i < 64; ++i)
        runs.push_back(IccRun(random));
    const int copies = renders * 10;
    const auto copyStart = std::chrono::steady_clock::now();
    size_t steps = 0;
    for (int i = 0; i < copies; ++i)
        steps += runner::MetricsSnapshot(runs[size_t(i) % runs.size()]).steps.size();
    const double copyUs =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - copyStart)
            .count() /
        copies;
    std::printf("a reader's statistics locked per scrape (MetricsSnapshot): %.2f us (%zu steps "
                "copied)\n",
                copyUs, steps);
    std::printf("%8s %12s %14s %20s\n", "readers", "text bytes", "render (us)", "per reader (us)");
    for (const size_t readers : {1, 16, 64}) {
        std::vector<runner::MetricsSource> sources;
        for (size_t i = 0; i < readers; ++i)
            sources.push_back(
                {"bench-" + std::to_string(i / 8) + "/slot-" + std::to_string(i % 8),
                 "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A" + std::to_string(i) + "-if00-port0",
                 "icc", "1.0.0", &runs[i], true, 5.0});
        size_t bytes = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < renders; ++i)
            bytes = runner::PrometheusText(sources).size();
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count() /
            renders;
        std::printf("%8zu %12zu %14.1f %20.1f\n", readers, bytes, us, us / double(readers));
    }
    return 0;
}
