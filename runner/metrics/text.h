// The run's statistics in the Prometheus text exposition format (version 0.0.4): what
// --metrics-listen serves at /metrics and --metrics-file writes for a textfile collector. One
// text for one reader or a whole rack: each metric family once, a sample per reader in it.
#pragma once

#include "runner/run/stats.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace runner {

// One run as the metrics show it. stats is read while the text is built: either the caller holds
// the run's statsMutex for as long as PrometheusText runs, or stats is a MetricsSnapshot taken
// under it (what the runner's render callback does: lock, copy, unlock each run, then render).
struct MetricsSource {
    std::string reader, port, test, version;
    const RunStats *stats = nullptr;
    bool connected = false;
    std::optional<double> maxErrorRate; // --max-error-rate in percent, none without a limit
};

// What PrometheusText reads of stats, copied: the steps' names, outcomes, failure and refusal
// codes and latencies, the cycles, the disconnections (an outage under way counted in), the
// state and the start. A render callback takes it under the run's statsMutex and
// renders after letting the lock go, so a reader waits for a copy (microseconds), not a render.
RunStats MetricsSnapshot(const RunStats &stats);

// quilmark_exchanges_total{reader,step,outcome}, quilmark_cycles_total{reader,result},
// quilmark_exchange_duration_seconds{reader,step} (a histogram), quilmark_reader_connected,
// quilmark_disconnections_total, quilmark_run_info{reader,port,test,version},
// quilmark_reader_state{reader,state} (1 for the state the run is in, 0 for the other four),
// quilmark_run_start_time_seconds, quilmark_max_error_rate_ratio (none without a limit) and
// quilmark_failures_total{reader,step,code}, each with its HELP and TYPE lines.
// The codes of quilmark_failures_total are those the step has seen, at most
// kMaxFailureCodesPerStep: "link -1" to "link -7" (no valid reply) and the reader's refusal
// codes, "refused XX" (at most StepStats::kMaxNegativeCodes of them, then "refused other").
std::string PrometheusText(std::span<const MetricsSource> sources);

// The exchange duration histogram's upper bounds in microseconds: 1.024 ms doubling up to
// 8.388608 s. Each is a power of two, so each is an edge of the runner's own latency buckets
// (Histogram: exact below 32 us, 16 buckets per power of two above) and every count under a
// bound is exact, not interpolated.
inline constexpr size_t kMaxFailureCodesPerStep = 7 + StepStats::kMaxNegativeCodes + 1;

inline constexpr std::array<uint64_t, 14> kDurationBoundsMicros = {
    1024,   2048,   4096,   8192,    16384,   32768,   65536,
    131072, 262144, 524288, 1048576, 2097152, 4194304, 8388608};

// A label value as the format takes it: shown as on a terminal (logtext::ShownText: valid UTF-8,
// each stray byte as "\xHH", C0 controls but the line feed and DEL as Control Pictures, C1
// controls as "\u009B"), then backslash, double quote and line feed escaped as \\, \" and \n.
std::string MetricsLabelValue(std::string_view raw);

} // namespace runner
