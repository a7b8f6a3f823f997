// A rack's standard error: the readers' messages as whole lines, and on a terminal one progress
// line per reader below them, redrawn in place. No Qt.
#pragma once

#include "runner/run/console.h"
#include "runner/run/stats.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

// Standard error shared by the readers: one lock for whole lines, and on a terminal one progress
// line per reader below the messages, redrawn in place (cursor up over the block, then each line
// cleared and written again).
class RackDisplay {
  public:
    // One progress line per reader: its id and the cycles it is bound to (0: none).
    struct Reader {
        std::string id;
        uint64_t cycles = 0;
    };
    explicit RackDisplay(const std::vector<Reader> &readers, bool tty);

    bool tty() const { return tty_; }

    // A message of reader slot: "quilmark-autotest: ID: text".
    void say(size_t slot, std::string_view text, bool prefixed);
    // A message of the rack's own: "quilmark-autotest: text".
    void say(const std::string &text);
    void progress(size_t slot, const RunStats &stats, const Progress &p);
    void state(size_t slot, ReaderState state);
    // The verdict of reader slot once it has ended, shown after its state ("done, FAIL: ...").
    void verdict(size_t slot, bool pass, std::string_view reason);
    // The block again, from the main thread four times a second.
    void redraw();
    // The block's last look stays on the screen; what follows goes below it.
    void finish();

  private:
    struct Line {
        std::string name; // the id, printable
        std::string id;   // the same cut to 24 columns and padded to the longest
        uint64_t cyclesBound = 0, cycle = 0, failed = 0;
        double errorRate = 0;
        double waitingFor = -1;
        ReaderState state = ReaderState::Connecting;
        std::string verdict; // "PASS: why" once the reader has ended, printable
    };

    void erase();
    void draw();

    const bool tty_;
    std::mutex mutex_;
    std::vector<Line> lines_;
    size_t drawn_ = 0; // lines of the block on the screen
    bool stopped_ = false;
};

// One reader's console on the rack's display.
class ReaderConsole final : public RunConsole {
  public:
    ReaderConsole(RackDisplay &display, size_t slot) : display_(display), slot_(slot) {}
    void say(std::string_view text) override { display_.say(slot_, text, true); }
    void sayLine(std::string_view line) override { display_.say(slot_, line, false); }
    void progress(const RunStats &stats, const Progress &p) override {
        display_.progress(slot_, stats, p);
    }
    void state(ReaderState s) override {
        state_ = s;
        display_.state(slot_, s);
    }
    ReaderState current() const { return state_; }
    void verdict(bool pass, std::string_view reason) { display_.verdict(slot_, pass, reason); }

  private:
    RackDisplay &display_;
    const size_t slot_;
    ReaderState state_ = ReaderState::Connecting;
};

} // namespace runner
