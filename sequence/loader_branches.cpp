// A sequence's steps as a graph: each branch (its target, its line, its idle ticks), the targets
// resolved by name once every step is known, and the loops a cycle never leaves.
#include "sequence/loader_internal.h"

#include <algorithm>

namespace sequence {

using autotest::Branch;
using autotest::Step;

namespace {

// Idle ticks run from the step after a cycle's last up to this one, then the first step.
constexpr int kIdleWrap = autotest::kLastIdleStep + 1;

} // namespace

// The branch of key into out, which stays where it is until the targets are resolved.
void Loader::branch(const toml::table &step, std::string_view key, size_t number, bool success,
                    Branch *out) {
    // By default a success goes on to the next step, a negative reply or a failed exchange
    // counts an error and ends the cycle.
    Branch &b = *out;
    b = Branch{};
    b.error = !success;
    std::string next = success ? "" : "end";
    int idle = defaultIdle_;
    toml::source_region where = step.source();
    if (const toml::node *node = step.get(key)) {
        where = node->source();
        const toml::table *t = node->as_table();
        if (!t) {
            problem(*node, Quoted(key) + " must be a table such as { next = \"end\" }");
        } else {
            knownKeys(*t, {"next", "log", "error", "pause", "end-line", "idle"}, Quoted(key));
            if (const auto n = text(*t, "next", kMaxNameBytes)) {
                next = *n;
                where = t->get("next")->source();
            }
            b.line = line(*t, "log");
            b.error = boolean(*t, "error").value_or(b.error);
            b.wait = boolean(*t, "pause").value_or(false);
            b.endLine = boolean(*t, "end-line").value_or(false);
            if (const auto i = integer(*t, "idle", 0, kMaxIdleTicks)) {
                idle = int(*i);
                if (next != "end")
                    problem(*t->get("idle"), "'idle' goes with next = \"end\"");
            }
        }
    }
    if (next.empty())
        next = number + 1 < stepNames_.size() ? stepNames_[number + 1] : "end";
    if (next == "stop") {
        b.next = autotest::kHalt;
    } else if (next == "end") {
        // Idle ticks: from kIdleWrap - idle up to the wrap, so the step number stays clear of
        // the sequence's own steps (negative when there are many).
        const int steps = int(stepNames_.size());
        if (idle == 0)
            b.next = 0;
        else if (idle <= kIdleWrap - steps || idle > kIdleWrap)
            b.next = kIdleWrap - idle;
        else
            problem(where, "'idle' of a sequence of " + std::to_string(steps) +
                               " steps is 0, 1 to " + std::to_string(kIdleWrap - steps) +
                               ", or more than " + std::to_string(kIdleWrap));
    } else {
        b.next = 0;
        targets_.push_back({&b.next, next, where});
    }
}

void Loader::resolve() {
    // Targets point into the steps, whose vector no longer grows.
    for (Target &target : targets_) {
        const auto at = std::find(stepNames_.begin(), stepNames_.end(), target.name);
        if (at == stepNames_.end())
            problem(target.where,
                    "no step is named '" + target.name + "' (a step's name, \"end\" or \"stop\")");
        else
            *target.next = int(at - stepNames_.begin());
    }
}

// Steps whose branches all lead among themselves: a cycle that comes to them never comes back
// to the first step, so only the run's end (--duration, a stop request) or --max-polls ends it.
// A branch to the first step, "end" (with or without idle ticks) or "stop" is a way out.
void Loader::warnOfClosedLoops(const toml::array &tables) {
    const size_t n = seq_->steps.size();
    std::vector<std::vector<size_t>> next(n);
    std::vector<bool> exits(n, false);
    for (size_t i = 0; i < n; ++i) {
        const Step &s = seq_->steps[i];
        std::vector<int> targets = {s.positive.next};
        if (s.command != autotest::Command::None)
            targets.insert(targets.end(), {s.negative.next, s.failed.next});
        for (const int t : targets) {
            if (t <= 0 || size_t(t) >= n)
                exits[i] = true;
            else
                next[i].push_back(size_t(t));
        }
    }
    // What each step leads to, by breadth-first search (at most kMaxSteps steps).
    std::vector<std::vector<bool>> reaches(n, std::vector<bool>(n, false));
    for (size_t from = 0; from < n; ++from) {
        std::vector<size_t> queue = {from};
        for (size_t q = 0; q < queue.size(); ++q)
            for (const size_t t : next[queue[q]])
                if (!reaches[from][t]) {
                    reaches[from][t] = true;
                    queue.push_back(t);
                }
    }
    std::vector<bool> warned(n, false);
    for (size_t v = 0; v < n; ++v) {
        if (warned[v] || !reaches[v][v])
            continue;
        // v's loop is closed when nothing it leads to has a way out or leads off the loop.
        bool closed = !exits[v];
        std::vector<size_t> loop;
        for (size_t u = 0; u < n && closed; ++u) {
            if (!reaches[v][u])
                continue;
            closed = !exits[u] && reaches[u][v];
            loop.push_back(u);
        }
        if (!closed)
            continue;
        std::string names;
        for (size_t k = 0; k < loop.size(); ++k) {
            warned[loop[k]] = true;
            if (k == 8) {
                names += ", ...";
                break;
            }
            names += (k ? ", '" : "'") + stepNames_[loop[k]] + "'";
        }
        const toml::source_region where = tables.get(loop.front())->source();
        warnings_.push_back({source_, int(where.begin.line), int(where.begin.column),
                             (loop.size() > 1 ? "steps " + names + " branch only among themselves"
                                              : "step " + names + " branches only to itself") +
                                 ": a cycle that comes to them "
                                 "never ends but by --duration, --max-polls or a stop"});
    }
}

} // namespace sequence
