/*
 * Waits for a lost port by polling, and words the log lines about losses and waits. WaitForReturn
 * runs in the calling thread and keeps its state in local variables. What it does to the outside
 * goes through the callbacks in PortReturn, which must be set, because an empty std::function
 * throws when called.
 */
#include "reconnect.h"

#include "port_advice.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string Format(const char *format, auto... values) {
    // The first call only measures, so the text has no length limit here. The second also writes
    // the terminating null, for which std::string has room.
    const int n = std::snprintf(nullptr, 0, format, values...);
    std::string text(size_t(n > 0 ? n : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, format, values...);
    return text;
}

} // namespace

int ReconnectPollMs() {
    const char *text = std::getenv("QM_RECONNECT_POLL_MS");
    if (text == nullptr || *text == '\0')
        return kReconnectPollMs;
    char *end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    // Text after the number or a value outside 1 to 500 gives the default: 50 gives 50, while 50ms
    // and 900 give 500.
    return *end == '\0' && ms >= 1 && ms <= kReconnectPollMs ? int(ms) : kReconnectPollMs;
}

WaitEnd WaitForReturn(const PortReturn &port) {
    const Clock::time_point waitStart = Clock::now();
    const double limit = port.options.timeoutSeconds;
    std::string otherSerial; // the other device last told of, so that each is told once
    while (true) {
        if (port.stop())
            return WaitEnd::Stopped;
        if (qlink::PortPresent(port.path)) {
            const std::string serial = port.serialAt(port.path);
            if (!qlink::SameDevice(port.serialAtStart, serial)) {
                if (serial != otherSerial)
                    port.log(qlink::OtherDeviceLine(port.name, serial, port.serialAtStart));
                otherSerial = serial;
            } else if (port.connect()) {
                return WaitEnd::Back;
            }
        }
        // stop() may have turned true during connect(); asking again lets Stopped win over
        // TimedOut and spares a pause.
        if (port.stop())
            return WaitEnd::Stopped;
        int pauseMs = port.options.pollMs;
        if (limit > 0) {
            const double left = limit - Seconds(Clock::now() - waitStart);
            if (left <= 0) {
                port.log(Format("%s not back within %s (--reconnect-timeout): the run ends",
                                port.name.c_str(), port.options.timeoutText.c_str()));
                return WaitEnd::TimedOut;
            }
            // The last pause is cut to the time left, rounded up: 0.1204 s left with a poll of 500
            // ms gives 121 ms. Rounding down would end in pauses of 0 ms.
            pauseMs = int(std::min(double(pauseMs), std::ceil(left * 1000)));
        }
        port.pause(pauseMs);
    }
}

std::string LossLine(const std::string &name, unsigned long long cycle, bool gone, int failedInRow,
                     bool waiting) {
    const std::string why =
        gone ? "the port went away" : Format("%d failed exchanges in a row", failedInRow);
    return Format("Lost %s in cycle %llu (%s): %s", name.c_str(), cycle, why.c_str(),
                  waiting ? "waiting for it to come back" : "the run ends");
}

std::string InitWaitLine(const std::string &name) {
    return name + " did not answer the init command at start: waiting for it as after an outage "
                  "(--reconnect)";
}

} // namespace runner
