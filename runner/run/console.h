// Where a run's words go beside its files, and what its progress is: the run says, the terminal
// (runner/terminal/) shows. No Qt.
#pragma once

#include "runner/run/state.h"
#include "runner/run/stats.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace runner {

// What the progress line shows.
struct Progress {
    double elapsedSeconds = 0;
    bool cycleOpen = false;           // a cycle is under way: it is the one shown
    uint64_t cycles = 0;              // --cycles, 0: unbounded
    double durationSeconds = 0;       // --duration, 0: none
    std::optional<double> waitingFor; // seconds the run has waited for the port, while it does
};

// Where a run's words go beside its files: standard error, which the readers of a rack share.
class RunConsole {
  public:
    virtual ~RunConsole() = default;
    // "quilmark-autotest: TEXT" on standard error, made printable.
    virtual void say(std::string_view text) = 0;
    // A line from outside (a port's reason line) as it is, made printable.
    virtual void sayLine(std::string_view line) = 0;
    // The run's figures; called four times a second while standard error is a terminal.
    virtual void progress(const RunStats &stats, const Progress &progress) = 0;
    virtual void state(ReaderState) {}
    // The run is over: a progress line still shown is ended.
    virtual void end() {}
};

} // namespace runner
