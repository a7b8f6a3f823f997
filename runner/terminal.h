// What quilmark-autotest prints beside its files: messages on standard error, the progress line
// a terminal shows, and the summary on standard output. Text from outside (names, paths, reply
// bytes) is printed safely (PrintableText). No Qt.
#pragma once

#include "runner/reports.h"
#include "runner/stats.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace runner {

// "quilmark-autotest: MESSAGE" on standard error.
void Complain(const std::string &message);

// text of several lines as a terminal may show it: each line PrintableText, the line feeds
// between them kept (a sequence file's problems, one per line).
std::string PrintableLines(std::string_view text);

// What the progress line shows.
struct Progress {
    double elapsedSeconds = 0;
    bool cycleOpen = false;           // a cycle is under way: it is the one shown
    uint64_t cycles = 0;              // --cycles, 0: unbounded
    double durationSeconds = 0;       // --duration, 0: none
    std::optional<double> waitingFor; // seconds the run has waited for the port, while it does
};
// One line: the cycle, the failed cycles and their rate, exchanges per second, the elapsed
// time, the ETA when bounded, the disconnections and the wait for the port.
std::string ProgressLine(const RunStats &stats, const Progress &progress);

// The summary on standard output: the verdict and why, the reader, then the figures.
void PrintSummary(const RunStats &stats, const RunContext &context, const Verdict &verdict);

} // namespace runner
