/*
 * Works out when the bytes of a serial line arrive and go out, keeping for each direction the end
 * of its last byte so that bytes queue up behind one another; without pacing neither end moves.
 */
#include "sim/pacer.h"

#include <algorithm>

namespace qsim {

LinePacer::Clock::time_point Later(LinePacer::Clock::time_point t, LinePacer::Ns d) {
    return t > LinePacer::Clock::time_point::max() - d ? LinePacer::Clock::time_point::max()
                                                       : t + d;
}

// Ten bits at 10^9 ns a second: 9600 baud gives 1,041,666 ns a byte, the fraction dropped.
LinePacer::LinePacer(unsigned baud) : byteTime_(baud > 0 ? Ns(10'000'000'000LL / baud) : Ns(0)) {}

void LinePacer::arrive(Clock::time_point now, std::span<Clock::time_point> times) {
    if (!paced()) {
        std::fill(times.begin(), times.end(), now);
        return;
    }
    inputEnd_ = std::max(inputEnd_, now);
    for (Clock::time_point &time : times) {
        inputEnd_ = Later(inputEnd_, byteTime_);
        time = inputEnd_;
    }
}

LinePacer::Clock::time_point LinePacer::nextOutput(Clock::time_point due) const {
    return paced() ? Later(std::max(due, outputEnd_), byteTime_) : due;
}

void LinePacer::sent(Clock::time_point scheduled) {
    if (paced())
        outputEnd_ = std::max(outputEnd_, scheduled);
}

} // namespace qsim
