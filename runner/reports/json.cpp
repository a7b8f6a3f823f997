// The JSON report (the schema is runner/report.schema.json), written with nlohmann/json, whose
// escaping of any text is right by construction.
#include "runner/reports/figures.h"
#include "runner/reports/reports.h"
#include "runner/reports/text.h"

#include <nlohmann/json.hpp>

namespace runner {

namespace {

// HistogramJson picks these by position for p50, p95 and p99, so a change of order or value here
// would put figures under the wrong keys.
constexpr double kQuantiles[] = {0.50, 0.95, 0.99};

// scale brings the recorded microseconds to the unit in the caller's key: 1.0 keeps them for
// latency_us, and 0.001 turns 12500 into 12.5 for cycle_duration_ms. The count is not a time and
// stays unscaled.
nlohmann::json HistogramJson(const Histogram &h, double scale, bool buckets) {
    nlohmann::json j = {
        {"count", h.count()},
        {"min", double(h.min()) * scale},
        {"mean", h.mean() * scale},
        {"p50", double(h.percentile(kQuantiles[0])) * scale},
        {"p95", double(h.percentile(kQuantiles[1])) * scale},
        {"p99", double(h.percentile(kQuantiles[2])) * scale},
        {"max", double(h.max()) * scale},
    };
    if (buckets) {
        nlohmann::json list = nlohmann::json::array();
        // An entry is [low, high, count], with the bounds as the histogram gives them, not
        // multiplied by scale. Empty buckets are left out, so a consumer must go by the bounds and
        // not by the position in the list.
        for (size_t b = 0; b < Histogram::kBuckets; ++b)
            if (h.bucketCount(b))
                list.push_back(
                    {Histogram::BucketLow(b), Histogram::BucketHigh(b), h.bucketCount(b)});
        // Set even when the list is empty, so a step without exchanges has "buckets": [] and not a
        // missing key.
        j["buckets"] = std::move(list);
    }
    return j;
}

// A file the run was made from, or null.
nlohmann::json SourceJson(const std::optional<SourceFile> &file) {
    // A null keeps the key in the report, so consumers can tell "no such file" without testing for
    // the key.
    if (!file)
        return nullptr;
    // An unknown hash is written as null, which cannot be mistaken for a hash the way an empty
    // text could.
    return {
        {"path", ReportText(file->path)},
        {"sha256", file->sha256.empty() ? nlohmann::json(nullptr) : nlohmann::json(file->sha256)}};
}

} // namespace

// The nested lists and objects are built first, then placed in one large object; the keys on the
// run's state and the tracks are added to it at the end.
std::string JsonReport(const RunStats &stats, const RunContext &context, const Verdict &verdict) {
    const Versions &versions = context.versions;
    nlohmann::json steps = nlohmann::json::array();
    for (size_t i = 0; i < stats.steps.size(); ++i) {
        const StepStats &s = stats.steps[i];
        // Made as objects from the start: a default json value is null, so a step without refusals
        // would otherwise report null where {} is expected.
        nlohmann::json failures = nlohmann::json::object();
        nlohmann::json negativeCodes = nlohmann::json::object();
        nlohmann::json knockOnCodes = nlohmann::json::object();
        for (const auto &[code, n] : s.negativeCodes)
            negativeCodes[ReportText(code)] = n;
        for (const auto &[code, n] : s.knockOnCodes)
            knockOnCodes[ReportText(code)] = n;
        // Unlike the HTML cell, codes with a count of zero are written too. The cast to int comes
        // before the minus because negating a size_t would wrap; index 4 becomes the key "-4".
        for (size_t code = 1; code < s.failures.size(); ++code)
            failures[std::to_string(-int(code))] = s.failures[code];
        // The step number is the index from 0, whereas cycles and tracks are numbered from 1 in
        // this report. Latency is the one histogram written with its buckets.
        steps.push_back({
            {"step", i},
            {"name", s.name},
            {"command", ReportText(s.command)},
            {"attempts", s.attempts},
            {"positive", s.positive},
            {"negative", s.negative},
            {"failed", s.failed()},
            {"failures", failures},
            {"negative_codes", negativeCodes},
            {"knock_on", s.knockOn},
            {"knock_on_codes", knockOnCodes},
            {"latency_us", HistogramJson(s.latency, 1.0, true)},
            {"status_words", s.statusWords},
            {"refused_status_words", s.refusedStatusWords},
            {"expected_status_words", s.expectedStatusWords},
        });
    }
    nlohmann::json blocks = nlohmann::json::array();
    for (size_t b = 0; b < stats.blockFailures.size(); ++b) {
        const Block block = BlockAt(stats, b);
        // Block counts its first cycle from 0 and the report from 1: with 25 cycles in blocks of
        // 10, block 2 has first_cycle 21 and cycles 5. A block that has no end time recorded gets
        // 0.0 for end_s, which also keeps the index inside blockEndSeconds.
        blocks.push_back(
            {{"first_cycle", block.first + 1},
             {"cycles", block.cycles},
             {"failed", stats.blockFailures[b]},
             {"error_rate", block.errorRate},
             {"end_s", b < stats.blockEndSeconds.size() ? stats.blockEndSeconds[b] : 0.0}});
    }
    // Holds the listed disconnections, which may be fewer than the "disconnections" counter; with
    // none listed it is written as [].
    nlohmann::json disconnections = nlohmann::json::array();
    for (const Disconnection &d : stats.disconnectionList)
        disconnections.push_back({{"start", d.start},
                                  {"cycle", d.cycle},
                                  {"downtime_s", d.downtimeSeconds},
                                  {"reconnected", d.reconnected}});
    nlohmann::json values = nlohmann::json::object();
    for (const auto &[name, value] : context.values)
        values[ReportText(name)] = ReportText(value);
    // The reader's init reply appears twice, under versions and under reader, from the same field;
    // a change to one must keep the other in step. An absent error-rate limit is null, so it
    // differs from a limit of 0.
    nlohmann::json j = {
        {"format", "quilmark-autotest-report/2"},
        {"test", stats.test},
        {"port", ReportText(stats.port)},
        {"baud", stats.baud},
        {"versions",
         {{"runner", ReportText(versions.runner)},
          {"compiler", ReportText(versions.compiler)},
          {"reader_init_reply", ReportText(context.reader.initReply)}}},
        {"verdict", verdict.pass ? "pass" : "fail"},
        {"verdict_reason", ReportText(verdict.reason)},
        {"max_error_rate",
         context.maxErrorRate ? nlohmann::json(*context.maxErrorRate) : nlohmann::json(nullptr)},
        {"reader",
         {{"id", ReportText(context.reader.id)},
          {"port", ReportText(context.reader.port)},
          {"device", ReportText(context.reader.device)},
          {"by_id", ReportText(context.reader.byIdPath)},
          {"usb_serial", ReportText(context.reader.usbSerial)},
          {"init_reply", ReportText(context.reader.initReply)}}},
        {"host", ReportText(context.host)},
        {"operator", ReportText(context.operatorName)},
        {"command_line", ReportText(context.commandLine)},
        {"sequence_file", SourceJson(context.sequenceFile)},
        {"rack_file", SourceJson(context.rackFile)},
        {"values", values},
        {"start", stats.startTime},
        {"end", stats.endTime},
        {"elapsed_s", stats.elapsedSeconds},
        {"stop_reason", StopReasonName(stats.stopReason)},
        {"interrupted", stats.interrupted},
        {"signal", stats.signal},
        {"cycles", stats.cycles},
        {"failed_cycles", stats.failedCycles},
        {"error_rate", stats.errorRate()},
        {"test_errors", stats.testErrors},
        {"root_faults", stats.rootFaults},
        {"knock_on", stats.knockOn},
        {"outages", stats.outages},
        {"halts", stats.halts},
        {"no_card", stats.noCard},
        {"disconnections", stats.disconnections},
        {"downtime_s", stats.downtimeSeconds},
        {"disconnection_list", disconnections},
        {"exchanges", stats.exchanges},
        {"exchanges_per_s", stats.exchangesPerSecond(stats.elapsedSeconds)},
        {"cycle_duration_ms", HistogramJson(stats.cycleDuration, 0.001, false)},
        {"steps", steps},
        {"error_rate_blocks", {{"block_cycles", stats.blockCycles}, {"blocks", blocks}}},
    };
    // Where the run is: a snapshot's verdict is provisional, the last report's final.
    j["state"] = ReaderStateName(stats.state);
    j["state_since"] = stats.stateSince;
    // The same values as "start" and "end" above, so a change to either source must reach both
    // keys. In a snapshot, endTime is the moment of writing.
    j["run_started_at"] = stats.startTime;
    j["updated_at"] = stats.endTime;
    // The same test that makes the HTML page add "(provisional)", so the two reports agree about a
    // snapshot.
    j["provisional"] = !Ended(stats.state);
    // For other runs the keys "tracks" and "feed_speeds" are absent, not empty or null, so a
    // consumer must test for them.
    if (stats.magnetic()) {
        nlohmann::json tracks = nlohmann::json::array();
        // The track number is the array index plus 1, and the rate is in percent of good and bad
        // reads together: 98 good and 2 errors give 2.0.
        for (size_t t = 0; t < stats.tracks.size(); ++t)
            tracks.push_back({{"track", t + 1},
                              {"good", stats.tracks[t].good},
                              {"errors", stats.tracks[t].errors},
                              {"error_rate", Rate(stats.tracks[t].errors,
                                                  stats.tracks[t].good + stats.tracks[t].errors)}});
        j["tracks"] = tracks;
        j["feed_speeds"] = stats.speeds;
    }
    // Every text above is valid UTF-8; should one ever not be, a replacement character is
    // written rather than an exception thrown at the end of a long run.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

} // namespace runner
