// What quilmark-autotest prints beside its files: messages on standard error, the progress line
// a terminal shows, and the summary on standard output. Text from outside (names, paths, reply
// bytes) is printed safely (PrintableText). No Qt.
#pragma once

#include "runner/reports/verdict.h"
#include "runner/run/console.h"
#include "runner/terminal/complain.h"
#include "runner/terminal/printable.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace runner {

// text of several lines as a terminal may show it: each line PrintableText, the line feeds
// between them kept (a sequence file's problems, one per line).
std::string PrintableLines(std::string_view text);

// One line: the cycle, the failed cycles and their rate, exchanges per second, the elapsed
// time, the ETA when bounded, the disconnections and the wait for the port.
std::string ProgressLine(const RunStats &stats, const Progress &progress);

// The summary on standard output: the verdict and why, the reader, then the figures.
void PrintSummary(const RunStats &stats, const RunContext &context, const Verdict &verdict);

// The single reader's console: one progress line, rewritten in place on a terminal.
class LineConsole final : public RunConsole {
  public:
    void say(std::string_view text) override;
    void sayLine(std::string_view line) override;
    void progress(const RunStats &stats, const Progress &progress) override;
    void end() override;

  private:
    bool shown_ = false; // the progress line is on standard error
};

} // namespace runner
