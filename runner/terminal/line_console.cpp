/*
 * Keeps one progress line on standard error. A message wipes that line and takes its row; the line
 * comes back below it with the next progress().
 */
#include "runner/terminal/printable.h"
#include "runner/terminal/terminal.h"

#include <cstdio>

namespace runner {

void LineConsole::say(std::string_view text) {
    std::fprintf(stderr, "%squilmark-autotest: %s\n", shown_ ? "\r\033[K" : "",
                 PrintableText(text).c_str());
}

void LineConsole::sayLine(std::string_view line) {
    std::fprintf(stderr, "%s%s\n", shown_ ? "\r\033[K" : "", PrintableText(line).c_str());
}

void LineConsole::progress(const RunStats &stats, const Progress &p) {
    std::fprintf(stderr, "\r\033[K%s", ProgressLine(stats, p).c_str());
    std::fflush(stderr);
    shown_ = true;
}

void LineConsole::end() {
    // Without the line feed, later output would continue on the progress line's row.
    if (shown_)
        std::fputc('\n', stderr);
    shown_ = false;
}

} // namespace runner
