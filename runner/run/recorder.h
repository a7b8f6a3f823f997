// What a headless run's exchanges and cycles come to: the statistics every report is written
// from (RunStats) and the CSV's row per cycle. The run feeds it each exchange the engine reports
// and each cycle's begin and end; it sends nothing and decides nothing. No Qt.
#pragma once

#include "autotest/engine.h"
#include "runner/run/csv.h"
#include "runner/run/stats.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace runner {

class Recorder {
  public:
    // For test (its table gives the steps the reports list).
    Recorder(autotest::Test test, const autotest::Table &table);
    // For a table: a built-in test's or a loaded sequence's (Table::name names it).
    explicit Recorder(const autotest::Table &table);

    RunStats stats;
    CsvWriter csv;

    // One exchange the reader's link carried out (one a stop request cut short is none).
    void exchanged(const autotest::ExchangeRecord &e);
    // The magnetic read's reply: each track good or with an error.
    void readTracks(const char *reply, int length);

    // A cycle begins; testErrors: the test's error count now.
    void beginCycle(int testErrors);
    bool cycleOpen() const { return cycleOpen_; }
    // The engine ran step (a tick that was not idle) in the open cycle.
    void ticked(int step);
    // Status polls in the open cycle (steps marked kPoll), and for a sequence every run of a
    // step the cycle has run before (a loop through its branches).
    int pollsInCycle() const { return pollsInCycle_; }
    // The open cycle of a sequence ran a step again that is no poll: it loops through branches.
    bool loopedInCycle() const { return looped_; }

    struct CycleResult {
        bool failed = false;    // the cycle failed (an interrupted one is not judged)
        bool rowWritten = true; // its CSV row, where there is a CSV, was written
    };
    // The open cycle ends as end; testErrors: the test's error count now (for an interrupted
    // cycle, as it was when the stop request came). An interrupted cycle is counted in no figure
    // of the reports; its CSV row says so.
    CycleResult endCycle(CycleEnd end, int testErrors);

    // The run's end: its time and the test's errors over all cycles into the statistics.
    void finish(double elapsedSeconds);

  private:
    using Clock = std::chrono::steady_clock;

    // What the statistics need of each step, from its table row, by step number.
    struct StepEntry {
        int stats = -1;              // its StepStats in stats.steps; -1: the step sends nothing
        int secondStats = -1;        // the StepStats of its second exchange; -1: it has none
        bool poll = false;           // a status poll (kPoll): counts towards --max-polls
        bool varies = false;         // built per exchange: the report keeps the last one sent
        const char *shown = nullptr; // what the report shows in place of what was sent
    };
    std::vector<StepEntry> steps_;
    const bool magnetic_;
    const bool loopsArePolls_;     // a sequence's: a step run again in a cycle counts as a poll
    std::vector<bool> ranInCycle_; // by step number: the open cycle ran it
    bool looped_ = false;          // the open cycle ran a step again (loopsArePolls_ only)

    bool cycleOpen_ = false;
    Clock::time_point cycleStart_{};
    std::string cycleStartText_;
    int cycleErrorsBefore_ = 0;
    int cycleExchanges_ = 0, cycleFailedExchanges_ = 0, cycleTrackErrors_ = 0;
    int pollsInCycle_ = 0;
    bool cycleFaulted_ = false; // an exchange of the open cycle failed or was refused
    Clock::time_point runStart_ = Clock::now();
    std::array<const char *, 3> cycleTracks_{"", "", ""};
    uint64_t totalTestErrors_ = 0;
};

} // namespace runner
