/*
 * Each slot is read through its callback while a run is set and from its saved statistics
 * otherwise; mutex_ guards the switch, so a render never calls into a withdrawn run.
 */
#include "runner/metrics/live.h"

#include <utility>

namespace runner {

LiveMetrics::LiveMetrics(std::vector<Reader> readers) {
    for (Reader &r : readers) {
        slots_.push_back({std::move(r), nullptr, {}});
        slots_.back().last.test = slots_.back().names.test;
    }
}

void LiveMetrics::set(size_t i, std::function<Read> read) {
    const std::lock_guard lock(mutex_);
    if (i >= slots_.size())
        return;
    Slot &slot = slots_[i];
    // The old callback is called one last time before it is replaced; swapping one run for another
    // saves nothing.
    if (!read && slot.read) {
        bool connected = false;
        slot.read(&slot.last, &connected);
    }
    slot.read = std::move(read);
}

std::string LiveMetrics::render() {
    // Sized once, since sources point into it until the text is built.
    std::vector<RunStats> stats(slots_.size());
    std::vector<MetricsSource> sources;
    {
        const std::lock_guard lock(mutex_);
        for (size_t i = 0; i < slots_.size(); ++i) {
            const Slot &slot = slots_[i];
            bool connected = false;
            if (slot.read)
                slot.read(&stats[i], &connected);
            else
                stats[i] = MetricsSnapshot(slot.last);
            sources.push_back({slot.names.reader, slot.names.port, slot.names.test,
                               slot.names.version, &stats[i], connected, slot.names.maxErrorRate});
        }
    }
    return PrometheusText(sources);
}

} // namespace runner
