// The report page's charts, inline SVG with the page's classes (plot, grid, rate, dot, bar,
// outage). No scripts, nothing from the network.
#pragma once

#include "runner/run/stats.h"

#include <string>

namespace runner {

// The error rate of each block at the block's middle over the cycles of the run, with the run's
// time at the axis's ticks and each outage shaded over its cycle.
std::string ErrorRateChart(const RunStats &stats);
// A step's exchange times as a histogram in milliseconds.
std::string LatencyChart(const StepStats &s);

} // namespace runner
