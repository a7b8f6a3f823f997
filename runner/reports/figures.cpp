/*
 * Turns the run's counters into printable figures: BlockAt works out where a block lies, then has
 * Rate make the percentage.
 */
#include "runner/reports/figures.h"

#include <cstdio>

namespace runner {

double Rate(uint64_t part, uint64_t whole) {
    return whole ? 100.0 * double(part) / double(whole) : 0.0;
}

Block BlockAt(const RunStats &stats, size_t b) {
    const uint64_t first = b * stats.blockCycles;
    // Block b must start within the run, or the unsigned subtraction wraps; 25 cycles in blocks of
    // 10 leave 5 for block 2.
    const uint64_t cycles = std::min<uint64_t>(stats.blockCycles, stats.cycles - first);
    return {first, cycles, Rate(stats.blockFailures[b], cycles)};
}

std::string Fixed(double value, int decimals) {
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

} // namespace runner
