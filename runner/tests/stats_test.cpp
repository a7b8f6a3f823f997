// The runner's bounded statistics: histogram buckets and percentiles, and the error-rate blocks
// that double instead of growing.
#include "runner/run/stats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

namespace {

using runner::Histogram;

TEST(Histogram, EveryValueFallsInsideItsBucketAndBucketsAreNarrow) {
    for (uint64_t v : {0ull, 1ull, 31ull, 32ull, 33ull, 63ull, 64ull, 100ull, 1000ull, 65535ull,
                       65536ull, 123456789ull, (1ull << 40) - 1}) {
        SCOPED_TRACE(v);
        const size_t b = Histogram::BucketOf(v);
        ASSERT_LT(b, Histogram::kBuckets);
        EXPECT_LE(Histogram::BucketLow(b), v);
        EXPECT_LT(v, Histogram::BucketHigh(b));
        // At most 1/16 of the bucket's start wide, exact below 32.
        const uint64_t width = Histogram::BucketHigh(b) - Histogram::BucketLow(b);
        EXPECT_LE(width, v < 32 ? 1 : Histogram::BucketLow(b) / 16);
    }
    // Beyond the range: the last bucket, nothing out of bounds.
    EXPECT_EQ(Histogram::BucketOf(UINT64_MAX), Histogram::kBuckets - 1);
}

TEST(Histogram, PercentilesWithinABucketOfTheExactValue) {
    Histogram h;
    for (uint64_t v = 1; v <= 10000; ++v)
        h.add(v);
    EXPECT_EQ(h.count(), 10000u);
    EXPECT_EQ(h.min(), 1u);
    EXPECT_EQ(h.max(), 10000u);
    EXPECT_DOUBLE_EQ(h.mean(), 5000.5);
    for (double q : {0.5, 0.95, 0.99}) {
        SCOPED_TRACE(q);
        const double exact = q * 10000;
        EXPECT_NEAR(double(h.percentile(q)), exact, exact / 16);
    }
    EXPECT_EQ(h.percentile(1.0), 10000u);
    EXPECT_EQ(Histogram().percentile(0.5), 0u);
}

TEST(RunStats, ErrorRateBlocksDoubleInsteadOfGrowing) {
    runner::RunStats s;
    const uint64_t total = runner::RunStats::kMaxBlocks * 100 * 3 + 17;
    uint64_t failed = 0;
    for (uint64_t i = 0; i < total; ++i) {
        const bool f = i % 7 == 0;
        failed += f;
        s.addCycle(f, 0);
    }
    EXPECT_LE(s.blockFailures.size(), runner::RunStats::kMaxBlocks);
    EXPECT_EQ(s.blockCycles, 400u);
    uint64_t sum = 0;
    for (uint32_t n : s.blockFailures)
        sum += n;
    EXPECT_EQ(sum, failed);
}

// However many different status words a card answers with, a step keeps 32 of them apart and
// counts the rest under "other"; the refused ones under the same keys; every reply counted once.
TEST(StepStats, StatusWordsStayBoundedAndRefusalsKeepTheSameKeys) {
    runner::StepStats s;
    uint64_t total = 0, refused = 0;
    s.addStatusWord("6a82", true); // either case, one key
    s.addStatusWord("6A82", true);
    total += 2;
    refused += 2;
    for (int i = 0; i < 100; ++i) {
        char word[8];
        snprintf(word, sizeof word, "90%02X", i);
        const bool isRefused = i % 3 == 0;
        s.addStatusWord(word, isRefused);
        ++total;
        refused += isRefused;
    }
    for (const char *notAWord : {"", "900", "90000", "9G00", "other"})
        s.addStatusWord(notAWord, true);

    EXPECT_EQ(s.statusWords.size(), runner::StepStats::kMaxStatusWords + 1);
    EXPECT_EQ(s.statusWords.at("6A82"), 2u);
    EXPECT_EQ(s.statusWords.at("9000"), 1u);
    EXPECT_EQ(s.statusWords.at("other"), 100u - (runner::StepStats::kMaxStatusWords - 1));
    uint64_t counted = 0, refusedCounted = 0;
    for (const auto &[word, n] : s.statusWords)
        counted += n;
    for (const auto &[word, n] : s.refusedStatusWords) {
        EXPECT_TRUE(s.statusWords.count(word)) << word;
        EXPECT_LE(n, s.statusWords.at(word)) << word;
        refusedCounted += n;
    }
    EXPECT_EQ(counted, total);
    EXPECT_EQ(refusedCounted, refused);
    EXPECT_EQ(s.refusedStatusWords.at("6A82"), 2u);
}

} // namespace
