/*
 * Turns the runner's statistics into Prometheus's text exposition format. PrometheusText goes
 * through the metric families one after another, writing each family's head with Family and then
 * its samples for the readers in sources with Sample. Label values pass through MetricsLabelValue
 * on the way, while bucket bounds and sums get their text from Number. No state is kept between
 * calls: the text is built from nothing each time out of the counters that the sources point to.
 */
#include "runner/metrics.h"

#include "runner/reports.h"

#include <charconv>
#include <initializer_list>

namespace runner {

namespace {

// The shortest text that reads back as the same double.
std::string Number(double value) {
    // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
    // to_chars can't run out of room here and its error code needs no check.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// One metric family's head: its HELP and TYPE lines.
void Family(std::string &out, const char *name, const char *type, const char *help) {
    // The help text goes out unescaped, so it must hold no line break or backslash. The head has
    // to come before the family's first sample.
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Only views the text, which must outlive the Sample call. The value is escaped when written, the
// name is not.
struct Label {
    const char *name;
    std::string_view value;
};

// name{labels} value; le, when given, is a histogram bucket's bound (no text from outside).
void Sample(std::string &out, std::string_view name, std::initializer_list<Label> labels,
            const std::string &value, std::string_view le = {}) {
    out += name;
    out += '{';
    bool first = true;
    for (const Label &l : labels) {
        if (!first)
            out += ',';
        first = false;
        out += l.name;
        out += "=\"";
        out += MetricsLabelValue(l.value);
        out += '"';
    }
    // The comma is written unconditionally, so a call that passes le must also pass at least one
    // label. The bucket samples pass reader and step.
    if (!le.empty()) {
        out += ",le=\"";
        out += le;
        out += '"';
    }
    out += "} ";
    out += value;
    out += '\n';
}

// The bound's text in seconds: exact, as every bound is a whole number of microseconds.
std::string Seconds(uint64_t micros) {
    // A bound of 5000 microseconds gives 5000 / 1e6 and so the text 0.005.
    return Number(double(micros) / 1e6);
}

} // namespace

// Escapes what the format reserves inside a quoted label value: backslash, double quote and line
// feed. One pass over the input means that an added backslash is not escaped again: a"b becomes
// a\"b.
std::string MetricsLabelValue(std::string_view raw) {
    const std::string text = ReportText(raw);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Each family loops over all sources itself, because the format wants the lines of one metric
// together under its head. Every source's stats must point to live statistics, as it is
// dereferenced unchecked. With no sources the result is just the heads.
std::string PrometheusText(std::span<const MetricsSource> sources) {
    std::string out;
    Family(out, "quilmark_exchanges_total", "counter",
           "Exchanges with the reader by step and outcome: positive reply, refused (a negative "
           "reply), failed (no valid reply: link codes -1 to -7).");
    for (const MetricsSource &s : sources)
        for (const StepStats &step : s.stats->steps) {
            // The three outcomes are written even at zero, so that a series exists before its
            // first event and a rate over it sees the step from 0 to 1.
            const auto sample = [&](const char *outcome, uint64_t n) {
                Sample(out, "quilmark_exchanges_total",
                       {{"reader", s.reader}, {"step", step.name}, {"outcome", outcome}},
                       std::to_string(n));
            };
            sample("positive", step.positive);
            sample("refused", step.negative);
            sample("failed", step.failed());
        }

    Family(out, "quilmark_cycles_total", "counter",
           "Test cycles that ended, by result (an interrupted cycle is not counted).");
    for (const MetricsSource &s : sources) {
        // cycles counts the failed ones too, so 10 cycles with 2 failed give 8 passed.
        // failedCycles must not exceed cycles.
        const RunStats &r = *s.stats;
        Sample(out, "quilmark_cycles_total", {{"reader", s.reader}, {"result", "passed"}},
               std::to_string(r.cycles - r.failedCycles));
        Sample(out, "quilmark_cycles_total", {{"reader", s.reader}, {"result", "failed"}},
               std::to_string(r.failedCycles));
    }

    Family(out, "quilmark_exchange_duration_seconds", "histogram",
           "Time from sending a command to the end of the reader's reply, by step.");
    for (const MetricsSource &s : sources)
        for (const StepStats &step : s.stats->steps) {
            const Histogram &h = step.latency;
            const std::string_view name = "quilmark_exchange_duration_seconds_bucket";
            // The buckets are in ascending order: one pass adds up each bound's count. A sample
            // of d whole microseconds lies in a bucket below a bound L when d < L, which is a
            // duration under L however the microseconds were rounded down.
            size_t bucket = 0;
            // Both bucket and below carry over from one bound to the next, since the format's
            // buckets are cumulative. With 3 samples under the first bound and 2 more under the
            // second, the lines read 3 and then 5. A bucket that reaches past a bound is left for
            // a later one.
            uint64_t below = 0;
            for (const uint64_t bound : kDurationBoundsMicros) {
                for (; bucket < Histogram::kBuckets && Histogram::BucketHigh(bucket) <= bound;
                     ++bucket)
                    below += h.bucketCount(bucket);
                Sample(out, name, {{"reader", s.reader}, {"step", step.name}},
                       std::to_string(below), Seconds(bound));
            }
            // Taken from count() and not from below, so that samples beyond the last bound are
            // included. The format requires this bucket to equal the _count sample.
            Sample(out, name, {{"reader", s.reader}, {"step", step.name}},
                   std::to_string(h.count()), "+Inf");
            // The total is recovered from the mean in microseconds: a mean of 2000 over 3 samples
            // is 6000 microseconds, written as 0.006 seconds.
            Sample(out, "quilmark_exchange_duration_seconds_sum",
                   {{"reader", s.reader}, {"step", step.name}},
                   Number(h.mean() * double(h.count()) / 1e6));
            Sample(out, "quilmark_exchange_duration_seconds_count",
                   {{"reader", s.reader}, {"step", step.name}}, std::to_string(h.count()));
        }

    Family(out, "quilmark_reader_connected", "gauge",
           "1 while the reader's port is open and the reader answered the init command, 0 while "
           "the runner waits for it or after the run.");
    for (const MetricsSource &s : sources)
        Sample(out, "quilmark_reader_connected", {{"reader", s.reader}}, s.connected ? "1" : "0");

    Family(out, "quilmark_disconnections_total", "counter",
           "Losses of the link: outages that closed the port.");
    for (const MetricsSource &s : sources)
        Sample(out, "quilmark_disconnections_total", {{"reader", s.reader}},
               std::to_string(s.stats->disconnections));

    // The value is a constant 1 and the information sits in the labels, to be joined to the other
    // metrics by reader.
    Family(out, "quilmark_run_info", "gauge",
           "The run on each reader: its port as given, the test and the runner's version.");
    for (const MetricsSource &s : sources)
        Sample(out, "quilmark_run_info",
               {{"reader", s.reader}, {"port", s.port}, {"test", s.test}, {"version", s.version}},
               "1");
    return out;
}

} // namespace runner
