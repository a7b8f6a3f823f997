// What a headless run counts: per step attempts, outcomes, failures by link code and refusals by
// code, exchange latencies in fixed-bucket histograms, cycle results and durations, the magnetic
// tracks, and the error rate per block of cycles. Memory stays flat however long the run: every
// table is fixed or bounded.
#pragma once

#include "runner/run/exitstatus.h"
#include "runner/run/state.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

// Durations in microseconds in log-linear buckets: exact below 32 us, then 16 buckets per power
// of two (at most 1/16 = 6.25 % wide), up to 2^40 us. Percentiles are the middle of their
// bucket, clamped to the exact minimum and maximum; the top one is the maximum.
class Histogram {
  public:
    static constexpr int kLinear = 32;
    static constexpr int kSubBits = 4;
    static constexpr int kMaxExponent = 40;
    static constexpr size_t kBuckets = kLinear + (kMaxExponent - 5 + 1) * (size_t(1) << kSubBits);

    void add(uint64_t micros);
    uint64_t count() const { return count_; }
    uint64_t min() const { return count_ ? min_ : 0; }
    uint64_t max() const { return max_; }
    double mean() const { return count_ ? double(sum_) / double(count_) : 0.0; }
    // The value below which a fraction q (0..1) of the samples lie.
    uint64_t percentile(double q) const;

    static size_t BucketOf(uint64_t micros);
    // First value of a bucket, and the first of the next.
    static uint64_t BucketLow(size_t bucket);
    static uint64_t BucketHigh(size_t bucket);
    uint64_t bucketCount(size_t bucket) const { return buckets_[bucket]; }

  private:
    std::array<uint64_t, kBuckets> buckets_{};
    uint64_t count_ = 0;
    uint64_t sum_ = 0;
    uint64_t min_ = UINT64_MAX;
    uint64_t max_ = 0;
};

// One step of a test (or the feed speed read of the magnetic test).
struct StepStats {
    std::string name;
    std::string command; // the command as sent the last time (builders may vary it)
    uint64_t attempts = 0;
    uint64_t positive = 0;
    uint64_t negative = 0;
    std::array<uint64_t, 8> failures{}; // by link code: [1] = -1 ... [7] = -7
    // Refusals by the code at reply positions 3 and 4; "other" past the bound.
    std::map<std::string, uint64_t> negativeCodes;
    // Of those, the knock-on ones (after an earlier fault in the same cycle), by code likewise.
    uint64_t knockOn = 0;
    std::map<std::string, uint64_t> knockOnCodes;
    Histogram latency;
    // An APDU step's replies by the card's status word (four upper-case hex digits, "6A82"), and
    // of those the replies the step refused (under the same keys). Past kMaxStatusWords
    // different words, every reply with another word counts under "other" (no status word is
    // spelt so), so each map holds kMaxStatusWords + 1 entries at most.
    std::map<std::string, uint64_t> statusWords;
    std::map<std::string, uint64_t> refusedStatusWords;
    // The words the step accepts ("9000", "61xx"), as its sequence says; empty for a step that
    // judges its reply otherwise (a built-in test's: a reply beginning with P).
    std::vector<std::string> expectedStatusWords;

    uint64_t failed() const;
    static constexpr size_t kMaxNegativeCodes = 32;
    static constexpr size_t kMaxStatusWords = 32;
    // A refusal; knockOn: it followed an earlier fault of its cycle.
    void addNegative(const char *reply, int length, bool knockOn = false);
    // The card's status word of a reply (ExchangeRecord::statusWord); refused: the step judged
    // the reply negative. Anything but four hex digits is not counted.
    void addStatusWord(std::string_view statusWord, bool refused);
};

enum class CycleEnd {
    Done,        // the test came back to its first step
    Halted,      // the test stopped itself (the magnetic entry failed)
    Outage,      // the link failed too many times in a row
    NoCard,      // the status polls never saw the card in place
    Interrupted, // a signal ended the run inside the cycle
};
const char *CycleEndName(CycleEnd end);

// One loss of the link: from the last exchange the reader answered to the init command it
// answered again (or the run's end, when it did not come back).
struct Disconnection {
    std::string start;  // ISO 8601, the last answer before the loss
    uint64_t cycle = 0; // the cycle that ended as an outage
    double downtimeSeconds = 0;
    bool reconnected = false;
};

struct TrackStats {
    uint64_t good = 0;
    uint64_t errors = 0;
};

struct RunStats {
    std::string test;
    std::string port;
    int baud = 0;
    std::string startTime, endTime; // ISO 8601
    double elapsedSeconds = 0;

    std::vector<StepStats> steps; // the test's steps, then "speed" for the magnetic test
    uint64_t exchanges = 0;
    uint64_t cycles = 0;       // cycles that ended (not interrupted)
    uint64_t failedCycles = 0; // cycles with an error
    uint64_t outages = 0;
    uint64_t halts = 0;
    uint64_t noCard = 0;
    uint64_t testErrors = 0; // errors the test itself counted (its error lines); the magnetic
                             // test, which has none, counts each failed cycle as one
    // Faults (failed exchanges and refusals) split by cause: a refusal that follows an earlier
    // fault in the same cycle (the field off, the card's state after a NAK) is knock-on; every
    // other fault, and every failed exchange (a fault of the line itself), is a root fault.
    uint64_t rootFaults = 0;
    uint64_t knockOn = 0;
    Histogram cycleDuration;

    std::array<TrackStats, 3> tracks{};
    // Feed speeds seen (mm/s as the reader reports them), with counts; "other" past the bound.
    std::map<std::string, uint64_t> speeds;
    static constexpr size_t kMaxSpeeds = 32;

    // Failed cycles per block of blockCycles cycles, in order; blocks double in size (pairs
    // merged) whenever there would be more than kMaxBlocks, so the list stays bounded.
    uint64_t blockCycles = 100;
    std::vector<uint32_t> blockFailures;
    static constexpr size_t kMaxBlocks = 4096;
    // The run's elapsed seconds at the end of the last cycle of each block (merged with the
    // blocks), for the time axis of the error-rate chart.
    std::vector<double> blockEndSeconds;
    // One cycle that ended (not interrupted), failed or not, that took micros, elapsedSeconds
    // into the run: the counts, the duration and its block.
    void addCycle(bool failed, uint64_t micros, double elapsedSeconds = 0);

    // Every outage closes the port: the runner waits for it to come back or the run ends.
    uint64_t disconnections = 0;
    double downtimeSeconds = 0;
    std::vector<Disconnection> disconnectionList; // the first kMaxListedDisconnections
    static constexpr size_t kMaxListedDisconnections = 1000;
    void addDisconnection(const Disconnection &d);

    // The outage under way (its start, its cycle), while the run waits for the port after a
    // loss: counted in no figure above until it ends (addDisconnection). A copy for a report or
    // the metrics counts it up to then (withOpenOutage).
    std::optional<Disconnection> openOutage;
    // This copy with the outage under way counted as one that ended downSeconds after its start,
    // not reconnected; as it is when there is none.
    RunStats withOpenOutage(double downSeconds) const;

    bool interrupted = false;
    int signal = 0;
    StopReason stopReason = StopReason::None;

    // Where the run is, and since when (ISO 8601). startUnixSeconds: the start (startTime) in
    // seconds since 1970, 0 before it.
    ReaderState state = ReaderState::Connecting;
    std::string stateSince;
    double startUnixSeconds = 0;

    // The magnetic test's run, or a sequence's that read tracks: it has tracks and feed speeds.
    bool magnetic() const;

    double errorRate() const {
        return cycles ? 100.0 * double(failedCycles) / double(cycles) : 0.0;
    }
    // The exchanges per second over elapsedSeconds; 0 before any time passed.
    double exchangesPerSecond(double elapsedSeconds) const {
        return elapsedSeconds > 0 ? double(exchanges) / elapsedSeconds : 0.0;
    }

  private:
    void addToBlock(bool failed, double elapsedSeconds);
};

// One more of key in counts; past bound different keys, one more of "other".
void CountBounded(std::map<std::string, uint64_t> &counts, const std::string &key, size_t bound);

} // namespace runner
