// The paced line's timing on made-up times: no pseudo-terminal and no waiting.
#include <gtest/gtest.h>

#include <array>

#include "sim/pacer.h"

using namespace qsim;
using Clock = LinePacer::Clock;
using Ns = LinePacer::Ns;

namespace {
const Clock::time_point kT0 = Clock::time_point() + std::chrono::seconds(100);
}

TEST(Pacer, UnpacedBytesArriveWhenReadAndGoWhenDue) {
    LinePacer pacer;
    std::array<Clock::time_point, 3> times{};
    pacer.arrive(kT0, times);
    EXPECT_EQ(times, (std::array{kT0, kT0, kT0}));
    EXPECT_EQ(pacer.nextOutput(kT0 + Ns(5)), kT0 + Ns(5));
}

TEST(Pacer, BytesTakeTheirWireTimeInBothDirections) {
    struct Case {
        unsigned baud;
        Ns byte;
    };
    for (const Case &c :
         {Case{9600, Ns(1'041'666)}, Case{115200, Ns(86'805)}, Case{50, Ns(200'000'000)}}) {
        SCOPED_TRACE(c.baud);
        LinePacer pacer(c.baud);
        EXPECT_EQ(pacer.byteTime(), c.byte);

        // Three bytes read at once arrive one after the other; a byte read while they are
        // still coming queues behind them.
        std::array<Clock::time_point, 3> times{};
        pacer.arrive(kT0, times);
        EXPECT_EQ(times, (std::array{kT0 + c.byte, kT0 + 2 * c.byte, kT0 + 3 * c.byte}));
        std::array<Clock::time_point, 1> late{};
        pacer.arrive(kT0 + c.byte, late);
        EXPECT_EQ(late[0], kT0 + 4 * c.byte);
        pacer.arrive(kT0 + 10 * c.byte, late);
        EXPECT_EQ(late[0], kT0 + 11 * c.byte) << "an idle line starts again from the read";

        // The answer, due at the last arrival, is received byte by byte; a late write of the
        // first byte does not push the second one back.
        const Clock::time_point due = kT0 + 11 * c.byte;
        const Clock::time_point first = pacer.nextOutput(due);
        EXPECT_EQ(first, due + c.byte);
        pacer.sent(first);
        EXPECT_EQ(pacer.nextOutput(due), due + 2 * c.byte);
        pacer.sent(due + 2 * c.byte);
        EXPECT_EQ(pacer.nextOutput(due + 10 * c.byte), due + 11 * c.byte) << "a later answer";
    }
}

// However far a flood of input pushes the line's clock, it stays at the clock's end.
TEST(Pacer, AFloodOfInputCannotOverflowTheClock) {
    LinePacer pacer(50);
    std::array<Clock::time_point, 4> times{};
    pacer.arrive(Clock::time_point::max() - Ns(300'000'000), times);
    EXPECT_EQ(times[0], Clock::time_point::max() - Ns(100'000'000));
    EXPECT_EQ(times[1], Clock::time_point::max());
    EXPECT_EQ(times[3], Clock::time_point::max());
    EXPECT_EQ(pacer.nextOutput(Clock::time_point::max()), Clock::time_point::max());
}
