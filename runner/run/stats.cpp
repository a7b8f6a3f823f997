/*
 * Keeps a run's figures in bounded memory while cycles, replies and outages keep coming. Latencies
 * go into a histogram whose bucket arithmetic is shared by adding and by percentiles; codes go
 * into maps that overflow into "other"; failed cycles go into blocks that merge in pairs when the
 * list is full. Nothing here takes a lock, so a caller that shares the stats between threads has
 * to hold its own.
 */
#include "runner/run/stats.h"

#include "autotest/engine.h"

#include <bit>
#include <cctype>
#include <cmath>

namespace runner {

// Above the linear part, the highest set bit picks a group of 16 buckets and the next four bits
// the place in it. For 100: exponent 6, sub (100 >> 2) & 15 = 9, bucket 32 + 16 + 9 = 57.
// BucketLow undoes this, 64 + (9 << 2) = 100, and the next bucket starts at 104. Change the two
// together.
size_t Histogram::BucketOf(uint64_t micros) {
    if (micros < kLinear)
        return static_cast<size_t>(micros);
    const int exponent = std::bit_width(micros) - 1; // >= 5
    // From 2^41 on, values share the last bucket.
    if (exponent > kMaxExponent)
        return kBuckets - 1;
    const uint64_t sub = (micros >> (exponent - kSubBits)) & ((1u << kSubBits) - 1);
    return kLinear + static_cast<size_t>(exponent - 5) * (size_t(1) << kSubBits) +
           static_cast<size_t>(sub);
}

uint64_t Histogram::BucketLow(size_t bucket) {
    if (bucket < kLinear)
        return bucket;
    const size_t i = bucket - kLinear;
    const int exponent = 5 + static_cast<int>(i >> kSubBits);
    const uint64_t sub = i & ((size_t(1) << kSubBits) - 1);
    return (uint64_t(1) << exponent) + (sub << (exponent - kSubBits));
}

uint64_t Histogram::BucketHigh(size_t bucket) {
    return bucket + 1 < kBuckets ? BucketLow(bucket + 1) : UINT64_MAX;
}

void Histogram::add(uint64_t micros) {
    ++buckets_[BucketOf(micros)];
    ++count_;
    sum_ += micros;
    if (micros < min_)
        min_ = micros;
    if (micros > max_)
        max_ = micros;
}

uint64_t Histogram::percentile(double q) const {
    if (count_ == 0)
        return 0;
    const auto rank = static_cast<uint64_t>(std::ceil(q * double(count_)));
    // The top of the distribution is known exactly.
    if (rank >= count_)
        return max_;
    uint64_t seen = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
        seen += buckets_[b];
        // The test for an empty bucket matters at q = 0: rank is 0, which seen reaches at once,
        // and the first bucket with samples is wanted.
        if (seen >= rank && buckets_[b]) {
            const uint64_t low = BucketLow(b);
            const uint64_t high = BucketHigh(b);
            // The last bucket ends at UINT64_MAX, so its middle is far too high until the clamp to
            // max_ below.
            uint64_t mid = b < kLinear ? low : low + (high - low) / 2;
            if (mid < min_)
                mid = min_;
            if (mid > max_)
                mid = max_;
            return mid;
        }
    }
    return max_;
}

uint64_t StepStats::failed() const {
    uint64_t n = 0;
    for (uint64_t f : failures)
        n += f;
    return n;
}

void StepStats::addNegative(const char *reply, int length, bool isKnockOn) {
    ++negative;
    std::string code = length >= 5 ? std::string(reply + 3, 2) : std::string("short");
    // Unprintable bytes become '?', so the key can be shown as text.
    for (char &c : code)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            c = '?';
    CountBounded(negativeCodes, code, kMaxNegativeCodes);
    if (isKnockOn) {
        ++knockOn;
        CountBounded(knockOnCodes, code, kMaxNegativeCodes);
    }
}

void StepStats::addStatusWord(std::string_view statusWord, bool refused) {
    if (statusWord.size() != 4)
        return;
    std::string word(statusWord);
    for (char &c : word) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return;
        // Upper case makes 6a82 and 6A82 one key.
        c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    CountBounded(statusWords, word, kMaxStatusWords);
    // Refused under the same key as counted above: its keys are a part of statusWords'.
    if (refused)
        ++refusedStatusWords[statusWords.count(word) ? word : "other"];
}

void CountBounded(std::map<std::string, uint64_t> &counts, const std::string &key, size_t bound) {
    auto it = counts.find(key);
    // The bound is tested only for a new key, so known keys go on counting in a full map.
    if (it == counts.end())
        it = counts.try_emplace(counts.size() < bound ? key : "other", 0).first;
    ++it->second;
}

const char *CycleEndName(CycleEnd end) {
    switch (end) {
    case CycleEnd::Done:
        return "done";
    case CycleEnd::Halted:
        return "halted";
    case CycleEnd::Outage:
        return "outage";
    case CycleEnd::NoCard:
        return "no-card";
    case CycleEnd::Interrupted:
        break;
    }
    return "interrupted";
}

void RunStats::addCycle(bool failed, uint64_t micros, double elapsedSeconds) {
    // Counted before addToBlock, which takes this cycle's index from cycles - 1.
    ++cycles;
    if (failed)
        ++failedCycles;
    cycleDuration.add(micros);
    addToBlock(failed, elapsedSeconds);
}

void RunStats::addToBlock(bool failed, double elapsedSeconds) {
    // With 100 cycles a block, cycle 100 falls in block 0 and cycle 101 in block 1. Cycle 409601
    // would open block 4096, so the list is first halved to 2048 blocks of 200, and the cycle
    // lands in block 2048.
    const uint64_t block = (cycles - 1) / blockCycles; // cycles counts this one
    if (block >= kMaxBlocks) {
        // Twice as many cycles per block: pairs merged, the list halved.
        for (size_t i = 0; i < blockFailures.size() / 2; ++i) {
            // Merging in place works because entry i is written only after it has been read. The
            // later end time of each pair is kept.
            blockFailures[i] = blockFailures[2 * i] + blockFailures[2 * i + 1];
            blockEndSeconds[i] = blockEndSeconds[2 * i + 1];
        }
        blockFailures.resize(blockFailures.size() / 2);
        // blockFailures is already halved here, so its size is taken as it is.
        blockEndSeconds.resize(blockFailures.size());
        blockCycles *= 2;
        addToBlock(failed, elapsedSeconds);
        return;
    }
    if (blockFailures.size() <= block) {
        blockFailures.resize(block + 1, 0);
        blockEndSeconds.resize(block + 1, 0);
    }
    if (failed)
        ++blockFailures[block];
    // Overwritten by each cycle, so the block's last one stays.
    blockEndSeconds[block] = elapsedSeconds;
}

bool RunStats::magnetic() const {
    return test == autotest::TestName(autotest::Test::Magnetic) ||
           tracks[0].good + tracks[0].errors > 0; // a sequence that read tracks
}

RunStats RunStats::withOpenOutage(double downSeconds) const {
    RunStats s = *this;
    if (s.openOutage) {
        Disconnection d = *s.openOutage;
        d.downtimeSeconds = downSeconds;
        d.reconnected = false;
        // Cleared before it is counted, so the copy does not hold the outage twice.
        s.openOutage.reset();
        s.addDisconnection(d);
    }
    return s;
}

void RunStats::addDisconnection(const Disconnection &d) {
    // The totals take in each outage, even when the list is full and leaves it out.
    ++disconnections;
    downtimeSeconds += d.downtimeSeconds;
    if (disconnectionList.size() < kMaxListedDisconnections)
        disconnectionList.push_back(d);
}

} // namespace runner
