#include "runner/run/recorder.h"

#include "autotest/linelog.h"
#include "protocol/mifare.h"
#include "protocol/tracks.h"

#include <algorithm>

namespace runner {

Recorder::Recorder(autotest::Test test, const autotest::Table &table) : Recorder(table) {
    stats.test = autotest::TestName(test);
}

Recorder::Recorder(const autotest::Table &table)
    : magnetic_(table.anyFailureFailsCycle), loopsArePolls_(table.program != nullptr) {
    stats.test = table.name ? table.name : autotest::TestName(table.test);
    steps_.assign(table.steps.size(), {});
    ranInCycle_.assign(table.steps.size(), false);
    for (const autotest::Step &s : table.steps) {
        StepEntry &entry = steps_[size_t(s.number)];
        entry.poll = (s.work & autotest::kPoll) != 0;
        if (s.command == autotest::Command::None)
            continue;
        entry.stats = int(stats.steps.size());
        entry.varies = s.command != autotest::Command::Fixed;
        // The key stays out of the reports, as it stays out of the window's log.
        if (s.command == autotest::Command::LoadKey)
            entry.shown = mifare::kLoadKeyLogText;
        stats.steps.push_back({});
        stats.steps.back().name = s.name;
        stats.steps.back().command = s.text ? s.text : "";
        if (table.program) {
            const auto words = table.program->statusWords(s);
            stats.steps.back().expectedStatusWords.assign(words.begin(), words.end());
        }
    }
    // The steps' second exchanges (the magnetic test's feed speed query) after the steps.
    for (const autotest::Step &s : table.steps) {
        if (!s.second.text)
            continue;
        steps_[size_t(s.number)].secondStats = int(stats.steps.size());
        stats.steps.push_back({});
        stats.steps.back().name = s.second.name;
        stats.steps.back().command = s.second.text;
    }
}

void Recorder::exchanged(const autotest::ExchangeRecord &e) {
    StepEntry entry =
        e.step >= 0 && size_t(e.step) < steps_.size() ? steps_[size_t(e.step)] : StepEntry{};
    if (e.second)
        entry = StepEntry{entry.secondStats};
    ++stats.exchanges;
    ++cycleExchanges_;
    if (entry.poll)
        ++pollsInCycle_;
    // A refusal after an earlier fault of the same cycle is knock-on; every other fault is a
    // root fault, and so is every failed exchange: a fault of the line is no consequence of the
    // reader's state.
    const bool positive = e.result > 0 && (e.judged ? e.positive : e.reply[0] == 'P');
    const bool fault = !positive;
    const bool knockOn = e.result > 0 && fault && cycleOpen_ && cycleFaulted_;
    if (fault) {
        ++(knockOn ? stats.knockOn : stats.rootFaults);
        cycleFaulted_ = cycleFaulted_ || cycleOpen_;
    }
    if (e.result <= 0)
        ++cycleFailedExchanges_;
    if (entry.stats < 0)
        return;
    StepStats &s = stats.steps[size_t(entry.stats)];
    ++s.attempts;
    if (entry.shown)
        s.command = entry.shown;
    else if (!e.shown.empty()) // a sequence's command with its secrets masked
        s.command.assign(e.shown.data(), e.shown.size());
    else if (entry.varies)
        s.command.assign(e.command.data(), e.command.size());
    s.latency.add(e.nanoseconds / 1000);
    if (e.result <= 0)
        ++s.failures[size_t(std::min(-e.result, 7))];
    else if (positive)
        ++s.positive;
    else
        s.addNegative(e.reply, e.result, knockOn);
    if (e.result > 0 && !e.statusWord.empty())
        s.addStatusWord(e.statusWord, !positive);
}

void Recorder::readTracks(const char *reply, int length) {
    const auto decoded = tracks::DecodeTrackReply(reply, size_t(length));
    for (size_t t = 0; t < decoded.size(); ++t) {
        const bool error = decoded[t].isError();
        ++(error ? stats.tracks[t].errors : stats.tracks[t].good);
        cycleTracks_[t] = error ? "error" : "ok";
        if (error)
            ++cycleTrackErrors_;
    }
}

void Recorder::ticked(int step) {
    if (!loopsArePolls_ || !cycleOpen_ || step < 0 || size_t(step) >= steps_.size() ||
        steps_[size_t(step)].poll)
        return;
    // A sequence's loop through its branches counts as its polls do, so --max-polls ends a cycle
    // that never comes back to its first step, also one of steps that send nothing.
    if (ranInCycle_[size_t(step)]) {
        ++pollsInCycle_;
        looped_ = true;
    }
    ranInCycle_[size_t(step)] = true;
}

void Recorder::beginCycle(int testErrors) {
    cycleOpen_ = true;
    cycleStart_ = Clock::now();
    cycleStartText_ = autotest::IsoTimestamp(std::chrono::system_clock::now());
    cycleErrorsBefore_ = testErrors;
    cycleExchanges_ = cycleFailedExchanges_ = cycleTrackErrors_ = pollsInCycle_ = 0;
    std::fill(ranInCycle_.begin(), ranInCycle_.end(), false);
    looped_ = false;
    cycleFaulted_ = false;
    cycleTracks_ = {"", "", ""};
}

Recorder::CycleResult Recorder::endCycle(CycleEnd end, int testErrors) {
    cycleOpen_ = false;
    const bool interrupted = end == CycleEnd::Interrupted;
    int cycleErrors = testErrors - cycleErrorsBefore_;
    CycleResult result;
    // An interrupted cycle is not judged: failed in neither the CSV nor the reports.
    result.failed =
        !interrupted && (end != CycleEnd::Done || cycleErrors > 0 ||
                         (magnetic_ && (cycleFailedExchanges_ > 0 || cycleTrackErrors_ > 0)));
    // The magnetic test counts no errors of its own (the window's counters stay as they are); its
    // reports count each failed cycle as one.
    if (magnetic_ && result.failed && cycleErrors <= 0)
        cycleErrors = 1;
    totalTestErrors_ += uint64_t(cycleErrors > 0 ? cycleErrors : 0);
    const Clock::time_point now = Clock::now();
    const double ms = std::chrono::duration<double>(now - cycleStart_).count() * 1000;
    if (interrupted)
        stats.interrupted = true;
    else
        stats.addCycle(result.failed, uint64_t(ms * 1000),
                       std::chrono::duration<double>(now - runStart_).count());
    if (csv.isOpen()) {
        const CycleRow row{stats.cycles + (interrupted ? 1 : 0),
                           cycleStartText_,
                           ms,
                           CycleEndName(end),
                           result.failed,
                           cycleErrors,
                           cycleExchanges_,
                           cycleFailedExchanges_,
                           {cycleTracks_[0], cycleTracks_[1], cycleTracks_[2]}};
        result.rowWritten = csv.write(row);
    }
    return result;
}

void Recorder::finish(double elapsedSeconds) {
    stats.elapsedSeconds = elapsedSeconds;
    stats.testErrors = totalTestErrors_;
}

} // namespace runner
