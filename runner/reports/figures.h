// The run's figures as the reports and the summary show them: rates, the error-rate blocks, a
// number with its decimals.
#pragma once

#include "runner/run/stats.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace runner {

// part of whole in percent, 0 for no whole.
double Rate(uint64_t part, uint64_t whole);

// Block b of the error-rate blocks: its first cycle (from 0), how many cycles of the run it
// holds (the last may hold fewer), and the rate of failed cycles among them in percent.
struct Block {
    uint64_t first;
    uint64_t cycles;
    double errorRate;
};
Block BlockAt(const RunStats &stats, size_t b);

// value with decimals places ("%.*f").
std::string Fixed(double value, int decimals);

} // namespace runner
