/*
 * Renders the run statistics of one or more readers as one Prometheus text. A caller copies each
 * run with MetricsSnapshot while holding that run's lock, then hands the copies to PrometheusText,
 * which writes family after family and within each family goes over the readers. Reader and step
 * labels are built and escaped once at the start and reused by every family, so their indexes must
 * keep matching those of the sources and their steps. The small helpers append to one growing
 * string and keep the quoting and the commas in one place.
 */
#include "runner/metrics/text.h"

#include "protocol/logtext.h"

#include <charconv>
#include <vector>

namespace runner {

namespace {

// The shortest text that reads back as the same double.
std::string Number(double value) {
    // A double's shortest form takes at most 24 characters ("-2.2250738585072014e-308"), so the
    // conversion always fits and its error code needs no check.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// One metric family's head: its HELP and TYPE lines.
void Family(std::string &out, const char *name, const char *type, const char *help) {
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

// name="value" with the value escaped, after a comma unless it is the first.
std::string Label(const char *name, std::string_view value, bool first = false) {
    std::string label = first ? "" : ",";
    label += name;
    label += "=\"";
    label += MetricsLabelValue(value);
    label += '"';
    return label;
}

// name{labels,more} value; labels are Label()s, built once for all the samples that share them,
// and more the sample's own (",le=\"0.001024\"").
void Sample(std::string &out, std::string_view name, std::string_view labels,
            std::string_view value, std::string_view more = {}) {
    // Nothing is escaped here: labels and more must arrive ready, and more has to bring its own
    // leading comma.
    out += name;
    out += '{';
    out += labels;
    out += more;
    out += "} ";
    out += value;
    out += '\n';
}

// The bound's text in seconds: exact, as every bound is a whole number of microseconds.
std::string Seconds(uint64_t micros) {
    // 1024 becomes "0.001024" and 1048576 becomes "1.048576".
    return Number(double(micros) / 1e6);
}

} // namespace

// Works in two passes: the first makes the text showable, the second escapes it for the format.
// They can't be merged, because backslashes that the first pass writes need escaping too: a stray
// byte shown as \xFF ends up as \\xFF in the output.
std::string MetricsLabelValue(std::string_view raw) {
    // Shown as a terminal shows it, line by line: a line feed stays one for its escape below.
    std::string text;
    // Without a further line feed, end is npos and substr cuts the huge length down to what is
    // left. An empty value goes through once and gives an empty text.
    for (size_t start = 0;;) {
        const size_t end = raw.find('\n', start);
        logtext::AppendShownText(text, raw.substr(start, end - start));
        if (end == std::string_view::npos)
            break;
        text += '\n';
        start = end + 1;
    }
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

// Copies field by field, so anything not named here keeps its default in the copy. A field that
// PrometheusText starts to read must be added here as well, or it is rendered with that default.
RunStats MetricsSnapshot(const RunStats &stats) {
    RunStats copy;
    copy.test = stats.test;
    copy.steps.resize(stats.steps.size());
    for (size_t i = 0; i < stats.steps.size(); ++i) {
        const StepStats &from = stats.steps[i];
        StepStats &to = copy.steps[i];
        to.name = from.name;
        to.attempts = from.attempts;
        to.positive = from.positive;
        to.negative = from.negative;
        to.failures = from.failures;
        to.negativeCodes = from.negativeCodes;
        to.latency = from.latency;
    }
    copy.cycles = stats.cycles;
    copy.failedCycles = stats.failedCycles;
    // A loss counts from the moment it happens, not only once the reader is back.
    copy.disconnections = stats.disconnections + (stats.openOutage ? 1 : 0);
    copy.state = stats.state;
    copy.startUnixSeconds = stats.startUnixSeconds;
    return copy;
}

std::string PrometheusText(std::span<const MetricsSource> sources) {
    // Each reader's label, and each of its steps' with it, escaped once.
    std::vector<std::string> readers;
    // steps[i][j] holds the labels of sources[i].stats->steps[j], for example
    // reader="A",step="init". The later loops take their bounds from this table, so the steps must
    // not change while the text is built.
    std::vector<std::vector<std::string>> steps;
    for (const MetricsSource &s : sources) {
        readers.push_back(Label("reader", s.reader, true));
        steps.emplace_back();
        for (const StepStats &step : s.stats->steps)
            steps.back().push_back(readers.back() + Label("step", step.name));
    }
    std::string out;
    // The format wants all samples of a family together under one head. That is why each family
    // has its own loop over the readers, rather than each reader its own block of families.
    Family(out, "quilmark_exchanges_total", "counter",
           "Exchanges with the reader by step and outcome: positive reply, refused (a negative "
           "reply), failed (no valid reply: link codes -1 to -7).");
    for (size_t i = 0; i < sources.size(); ++i)
        for (size_t j = 0; j < steps[i].size(); ++j) {
            const StepStats &step = sources[i].stats->steps[j];
            const std::string &labels = steps[i][j];
            Sample(out, "quilmark_exchanges_total", labels, std::to_string(step.positive),
                   ",outcome=\"positive\"");
            Sample(out, "quilmark_exchanges_total", labels, std::to_string(step.negative),
                   ",outcome=\"refused\"");
            Sample(out, "quilmark_exchanges_total", labels, std::to_string(step.failed()),
                   ",outcome=\"failed\"");
        }

    Family(out, "quilmark_cycles_total", "counter",
           "Test cycles that ended, by result (an interrupted cycle is not counted).");
    for (size_t i = 0; i < sources.size(); ++i) {
        const RunStats &r = *sources[i].stats;
        // Relies on failed cycles being counted in cycles too: 10 cycles with 2 failed give passed
        // 8 and failed 2.
        Sample(out, "quilmark_cycles_total", readers[i], std::to_string(r.cycles - r.failedCycles),
               ",result=\"passed\"");
        Sample(out, "quilmark_cycles_total", readers[i], std::to_string(r.failedCycles),
               ",result=\"failed\"");
    }

    Family(out, "quilmark_exchange_duration_seconds", "histogram",
           "Time from sending a command to the end of the reader's reply, by step.");
    // Built on the first call and kept, since the bounds are constants. Each entry is a finished
    // label with its comma, such as ,le="0.001024", ready to be passed as a sample's own part.
    static const std::array<std::string, kDurationBoundsMicros.size()> kLe = [] {
        std::array<std::string, kDurationBoundsMicros.size()> le;
        for (size_t b = 0; b < le.size(); ++b)
            ((le[b] = ",le=\"") += Seconds(kDurationBoundsMicros[b])) += '"';
        return le;
    }();
    for (size_t i = 0; i < sources.size(); ++i)
        for (size_t j = 0; j < steps[i].size(); ++j) {
            const Histogram &h = sources[i].stats->steps[j].latency;
            const std::string &labels = steps[i][j];
            // The buckets are in ascending order: one pass adds up each bound's count. A sample
            // of d whole microseconds lies in a bucket below a bound L when d < L, which is a
            // duration under L however the microseconds were rounded down.
            size_t bucket = 0;
            // Neither bucket nor below is reset between bounds, which makes the counts cumulative
            // as the format requires. Samples of 500, 1500 and 3000 us give 1 at the bound 1024, 2
            // at 2048, and 3 at 4096 and every later bound. A sample of exactly 1024 us is first
            // counted at 2048.
            uint64_t below = 0;
            for (size_t b = 0; b < kDurationBoundsMicros.size(); ++b) {
                for (; bucket < Histogram::kBuckets &&
                       Histogram::BucketHigh(bucket) <= kDurationBoundsMicros[b];
                     ++bucket)
                    below += h.bucketCount(bucket);
                Sample(out, "quilmark_exchange_duration_seconds_bucket", labels,
                       std::to_string(below), kLe[b]);
            }
            // Samples at or above the last bound, 8.388608 s, show up only here. This bucket has
            // to equal the _count sample, so both take h.count().
            Sample(out, "quilmark_exchange_duration_seconds_bucket", labels,
                   std::to_string(h.count()), ",le=\"+Inf\"");
            // The total is rebuilt from the mean, which is in microseconds: 4 exchanges with a
            // mean of 2500 us give 0.01 s.
            Sample(out, "quilmark_exchange_duration_seconds_sum", labels,
                   Number(h.mean() * double(h.count()) / 1e6));
            Sample(out, "quilmark_exchange_duration_seconds_count", labels,
                   std::to_string(h.count()));
        }

    Family(out, "quilmark_reader_connected", "gauge",
           "1 while the reader's port is open and the reader answered the init command, 0 while "
           "the runner waits for it or after the run.");
    for (size_t i = 0; i < sources.size(); ++i)
        Sample(out, "quilmark_reader_connected", readers[i], sources[i].connected ? "1" : "0");

    Family(out, "quilmark_disconnections_total", "counter",
           "Losses of the link: outages that closed the port.");
    for (size_t i = 0; i < sources.size(); ++i)
        Sample(out, "quilmark_disconnections_total", readers[i],
               std::to_string(sources[i].stats->disconnections));

    Family(out, "quilmark_reader_state", "gauge",
           "Where the reader's run is: 1 for its state (connecting, running, reconnecting after a "
           "loss, halted by a failure, done by its bound or a stop request), 0 for the others.");
    // A sample is written for each state, so a change shows as a 1 turning to 0 and not as a
    // series that disappears. The state's name goes in without escaping and must therefore hold no
    // quote, backslash or line feed.
    for (size_t i = 0; i < sources.size(); ++i)
        for (const ReaderState state : kReaderStates) {
            const std::string label = std::string(",state=\"") + ReaderStateName(state) + '"';
            Sample(out, "quilmark_reader_state", readers[i],
                   sources[i].stats->state == state ? "1" : "0", label);
        }

    Family(out, "quilmark_run_start_time_seconds", "gauge",
           "When the reader's run started, in seconds since 1970-01-01 UTC.");
    // A start of 0 means none is known; the sample is left out, as it would otherwise date the run
    // to 1970.
    for (size_t i = 0; i < sources.size(); ++i)
        if (sources[i].stats->startUnixSeconds > 0)
            Sample(out, "quilmark_run_start_time_seconds", readers[i],
                   Number(sources[i].stats->startUnixSeconds));

    Family(out, "quilmark_max_error_rate_ratio", "gauge",
           "The reader's limit on failed cycles (--max-error-rate) as a ratio of its cycles; no "
           "sample for a reader without a limit.");
    // A limit of 5 percent is written as 0.05. The test is on the optional and not on its value,
    // so a limit of 0 still gets its sample.
    for (size_t i = 0; i < sources.size(); ++i)
        if (sources[i].maxErrorRate)
            Sample(out, "quilmark_max_error_rate_ratio", readers[i],
                   Number(*sources[i].maxErrorRate / 100));

    Family(out, "quilmark_failures_total", "counter",
           "Faults by step and code: \"link -1\" to \"link -7\" (no valid reply) and the "
           "reader's refusal codes \"refused XX\" (a negative reply), the codes each step has "
           "seen.");
    for (size_t i = 0; i < sources.size(); ++i)
        for (size_t j = 0; j < steps[i].size(); ++j) {
            const StepStats &step = sources[i].stats->steps[j];
            // The index is the link code without its sign, so it starts at 1: failures[3] == 2
            // gives code="link -3" with the value 2. Codes with a count of zero get no sample.
            for (size_t code = 1; code < step.failures.size(); ++code)
                if (step.failures[code])
                    Sample(out, "quilmark_failures_total", steps[i][j],
                           std::to_string(step.failures[code]),
                           Label("code", "link -" + std::to_string(code)));
            // The refusal codes are stored as text, so they pass through Label and its escaping
            // like names do.
            for (const auto &[code, n] : step.negativeCodes)
                Sample(out, "quilmark_failures_total", steps[i][j], std::to_string(n),
                       Label("code", "refused " + code));
        }

    Family(out, "quilmark_run_info", "gauge",
           "The run on each reader: its port as given, the test and the runner's version.");
    // The value is a constant 1; the information is in the labels, and queries join it to the
    // other families by reader.
    for (size_t i = 0; i < sources.size(); ++i) {
        const MetricsSource &s = sources[i];
        Sample(out, "quilmark_run_info",
               readers[i] + Label("port", s.port) + Label("test", s.test) +
                   Label("version", s.version),
               "1");
    }
    return out;
}

} // namespace runner
