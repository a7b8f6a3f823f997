#include "runner/terminal/rack_display.h"

#include "runner/terminal/printable.h"
#include "runner/terminal/terminal.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#ifndef _WIN32
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace runner {

namespace {

// The terminal's lines and columns on standard error; 0 where the system does not say.
void TerminalSize(size_t *rows, size_t *columns) {
    *rows = *columns = 0;
#ifndef _WIN32
    winsize w{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0) {
        *rows = w.ws_row;
        *columns = w.ws_col;
    }
#endif
}

} // namespace

RackDisplay::RackDisplay(const std::vector<Reader> &readers, bool tty) : tty_(tty) {
    size_t width = 0;
    for (const Reader &r : readers)
        width = std::max(width, std::min<size_t>(PrintableText(r.id).size(), 24));
    for (const Reader &r : readers) {
        Line line;
        line.name = PrintableText(r.id);
        line.id = line.name;
        if (line.id.size() > 24)
            line.id = line.id.substr(0, 21) + "...";
        line.id.resize(std::max(width, line.id.size()), ' ');
        line.cyclesBound = r.cycles;
        lines_.push_back(line);
    }
}

// A message of reader slot: "quilmark-autotest: ID: text".
void RackDisplay::say(size_t slot, std::string_view text, bool prefixed) {
    const std::string line = PrintableText(text);
    std::lock_guard lock(mutex_);
    erase();
    std::fprintf(stderr, "%s%s: %s\n", prefixed ? "quilmark-autotest: " : "",
                 lines_[slot].name.c_str(), line.c_str());
    draw();
}

// A message of the rack's own: "quilmark-autotest: text".
void RackDisplay::say(const std::string &text) {
    std::lock_guard lock(mutex_);
    erase();
    Complain(text);
    draw();
}

void RackDisplay::progress(size_t slot, const RunStats &stats, const Progress &p) {
    std::lock_guard lock(mutex_);
    Line &l = lines_[slot];
    l.cycle = stats.cycles + (p.cycleOpen ? 1 : 0);
    l.failed = stats.failedCycles;
    l.errorRate = stats.errorRate();
    l.waitingFor = p.waitingFor ? *p.waitingFor : -1;
}

void RackDisplay::state(size_t slot, ReaderState state) {
    std::lock_guard lock(mutex_);
    lines_[slot].state = state;
}

void RackDisplay::verdict(size_t slot, bool pass, std::string_view reason) {
    const std::string text = (pass ? "PASS: " : "FAIL: ") + PrintableText(reason);
    std::lock_guard lock(mutex_);
    lines_[slot].verdict = text;
}

// The block again, from the main thread four times a second.
void RackDisplay::redraw() {
    std::lock_guard lock(mutex_);
    erase();
    draw();
}

// The block's last look stays on the screen; what follows goes below it.
void RackDisplay::finish() {
    std::lock_guard lock(mutex_);
    erase();
    draw();
    drawn_ = 0;
    stopped_ = true;
}

void RackDisplay::erase() {
    if (tty_ && drawn_)
        std::fprintf(stderr, "\r\033[%zuA\033[J", drawn_);
}

void RackDisplay::draw() {
    if (!tty_ || stopped_)
        return;
    // The block fits the screen, so the cursor can go back over it: a line per reader as far
    // as there is room, each cut to the width, then one line for the rest by state.
    size_t rows = 0, columns = 0;
    TerminalSize(&rows, &columns);
    size_t shown = lines_.size();
    if (rows > 3 && shown > rows - 2)
        shown = rows - 3;
    std::string block;
    size_t lineCount = 0;
    auto endLine = [&](std::string &line) {
        if (columns > 1 && line.size() > columns - 1)
            line.resize(columns - 1);
        block.append(line).append("\033[K\n");
        ++lineCount;
    };
    for (size_t i = 0; i < shown; ++i) {
        const Line &l = lines_[i];
        std::string row;
        char text[160];
        std::snprintf(text, sizeof text, "  cycle %llu", static_cast<unsigned long long>(l.cycle));
        row += l.id;
        row += text;
        if (l.cyclesBound)
            row.append(1, '/').append(std::to_string(l.cyclesBound));
        std::snprintf(text, sizeof text, "  errors %llu (%.2f %%)  %s",
                      static_cast<unsigned long long>(l.failed), l.errorRate,
                      ReaderStateName(l.state));
        row += text;
        if (l.state == ReaderState::Reconnecting && l.waitingFor >= 0) {
            std::snprintf(text, sizeof text, " %.0f s", l.waitingFor);
            row += text;
        }
        if (!l.verdict.empty())
            row.append(", ").append(l.verdict);
        endLine(row);
    }
    if (shown < lines_.size()) {
        size_t byState[5] = {};
        for (size_t i = shown; i < lines_.size(); ++i)
            ++byState[size_t(lines_[i].state)];
        std::string row = "... ";
        row.append(std::to_string(lines_.size() - shown)).append(" more:");
        for (size_t s = 0; s < std::size(byState); ++s)
            if (byState[s])
                row.append(1, ' ')
                    .append(std::to_string(byState[s]))
                    .append(1, ' ')
                    .append(ReaderStateName(ReaderState(s)));
        endLine(row);
    }
    std::fputs(block.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = lineCount;
}

} // namespace runner
