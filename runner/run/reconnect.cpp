/*
 * Builds the text of the runner's reconnect messages and picks the poll interval; it keeps no
 * state and prints nothing, so the caller logs the returned lines.
 */
#include "runner/run/reconnect.h"

#include "session/session.h"

#include <cstdio>
#include <cstdlib>

namespace runner {

namespace {

// The first snprintf only measures, the second fills a string of that length; the + 1 lets the
// terminator land on the string's own. A formatting error gives an empty text.
std::string Format(const char *format, auto... values) {
    const int n = std::snprintf(nullptr, 0, format, values...);
    std::string text(size_t(n > 0 ? n : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, format, values...);
    return text;
}

} // namespace

int ReconnectPollMs() {
    const char *text = std::getenv("QM_RECONNECT_POLL_MS");
    if (text == nullptr || *text == '\0')
        return qsession::kPollMs;
    char *end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    // A bad value is replaced, not clamped: 20 is used, but 20ms, 0 or anything above kPollMs
    // gives kPollMs.
    return *end == '\0' && ms >= 1 && ms <= qsession::kPollMs ? int(ms) : qsession::kPollMs;
}

std::string LossLine(const std::string &name, unsigned long long cycle, bool gone, int failedInRow,
                     bool waiting) {
    const std::string why =
        gone ? "the port went away" : Format("%d failed exchanges in a row", failedInRow);
    // Format passes varargs, so types must match by hand: %llu for cycle, c_str() for each %s.
    return Format("Lost %s in cycle %llu (%s): %s", name.c_str(), cycle, why.c_str(),
                  waiting ? "waiting for it to come back" : "the run ends");
}

std::string InitWaitLine(const std::string &name) {
    return name + " did not answer the init command at start: waiting for it as after an outage "
                  "(--reconnect)";
}

std::string OpenWaitLine(const std::string &name) {
    return name + " did not open at start: waiting for it as after an outage (--reconnect)";
}

std::string TimeoutLine(const std::string &name, const std::string &limit) {
    return Format("%s not back within %s (--reconnect-timeout): the run ends", name.c_str(),
                  limit.c_str());
}

} // namespace runner
