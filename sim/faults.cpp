/*
 * Turns control lines into fault rules and a seeded random mode, then decides for each command
 * which faults strike it. control() edits this plan or reports on it; next() is called once per
 * command, tries the rules in the order they were added, then makes the random draw. Both routes
 * go through apply(), which merges the faults into one FaultEffects and counts them, after which
 * next() logs what fired. The plan and the statistics are separate state: "fault clear" drops the
 * first, "faults reset" the second, and clear() both.
 */
#include "sim/faults.h"

#include <algorithm>
#include <cstdlib>

#include "sim/words.h"

namespace qsim {

namespace {

// Indexed by the numeric value of FaultKind, and ParseFaultKind() casts the index back, so the
// order here must match the enum.
constexpr std::string_view kNames[kFaultKindCount] = {
    "noack",   "nak",   "badack", "delay-ack",  "badbcc", "nocr",   "badcr", "cut",
    "garbage", "empty", "long",   "delay-resp", "slow",   "refuse", "drip",
};

// Decides both whether addRule() accepts a number after the kind and whether describeRule() prints
// one.
bool TakesArg(FaultKind kind) {
    switch (kind) {
    case FaultKind::DelayAck:
    case FaultKind::DelayResp:
    case FaultKind::Slow:
    case FaultKind::Long:
    case FaultKind::Refuse:
    case FaultKind::Drip:
        return true;
    default:
        return false;
    }
}

// A refusal code is sent as two digits, hence 99. The default serves the kinds whose argument is a
// time.
uint32_t MaxArg(FaultKind kind) {
    switch (kind) {
    case FaultKind::Long:
        return FaultPlan::kMaxLong;
    case FaultKind::Refuse:
        return 99;
    default:
        return FaultPlan::kMaxDelayMs;
    }
}

std::string KindList() {
    std::string list;
    for (std::string_view name : kNames) {
        if (!list.empty())
            list += ' ';
        list += name;
    }
    return list;
}

// A rate as a fraction from 0 to 1 ("0.05") or a percentage ("5%").
std::optional<double> ParseRate(std::string text) {
    // "5%" loses its sign, parses as 5 and becomes 0.05; a plain "5" stays 5 and fails the range
    // check below.
    bool percent = !text.empty() && text.back() == '%';
    if (percent)
        text.pop_back();
    if (text.empty() || text.size() > 32)
        return std::nullopt;
    // strtod would also take signs, exponents, hex, "inf" and "nan"; letting only digits and dots
    // through rules these out.
    for (char c : text)
        if ((c < '0' || c > '9') && c != '.')
            return std::nullopt;
    char *end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // Text such as "1.2.3" or a lone "." passes the character test but is not consumed to its end,
    // so it is refused here.
    if (end != text.c_str() + text.size())
        return std::nullopt;
    if (percent)
        value /= 100.0;
    if (!(value >= 0.0 && value <= 1.0))
        return std::nullopt;
    return value;
}

} // namespace

std::string_view FaultName(FaultKind kind) {
    return kNames[static_cast<size_t>(kind)];
}

std::optional<FaultKind> ParseFaultKind(std::string_view name) {
    for (size_t i = 0; i < kFaultKindCount; ++i)
        if (kNames[i] == name)
            return static_cast<FaultKind>(i);
    return std::nullopt;
}

// Used when a rule gives no number, and for every random fault, since the random mode stores kinds
// without arguments.
uint32_t FaultDefaultArg(FaultKind kind) {
    switch (kind) {
    case FaultKind::DelayAck:
    case FaultKind::DelayResp:
        return 200;
    case FaultKind::Slow:
        return 20;
    case FaultKind::Drip:
        return 500;
    case FaultKind::Long:
        return 3000;
    case FaultKind::Refuse:
        return 99;
    default:
        return 0;
    }
}

std::string FaultPlan::control(std::span<const std::string> words) {
    if (words.empty())
        return "ERR empty";
    if (words[0] == "faults") {
        if (words.size() == 1) {
            // One command can set off several faults, so total may be larger than commands.
            std::string line = "OK commands=" + std::to_string(commands_);
            uint64_t total = 0;
            for (uint64_t n : counts_)
                total += n;
            line += " total=" + std::to_string(total);
            for (size_t i = 0; i < kFaultKindCount; ++i)
                if (counts_[i] != 0) {
                    line += ' ';
                    line += kNames[i];
                    line += '=';
                    line += std::to_string(counts_[i]);
                }
            return line;
        }
        if (words.size() == 2 && words[1] == "log") {
            std::string line = "OK";
            for (const std::string &entry : log_)
                line += " " + entry;
            return line;
        }
        // The rules, their seen counts and the random state are left alone, so an "every N" rule
        // keeps its phase. Log entries number from 1 again.
        if (words.size() == 2 && words[1] == "reset") {
            std::fill(std::begin(counts_), std::end(counts_), 0);
            log_.clear();
            commands_ = 0;
            return "OK faults reset";
        }
        return "ERR usage: faults [log|reset]";
    }
    if (words.size() < 2)
        return "ERR usage: fault KIND [ARG] [once|every N|always] [cmd PREFIX] | fault random "
               "SEED RATE [KIND...] | fault random off | fault list | fault clear";
    // The size test matters: with extra words, "clear" and "list" fall through to addRule() and
    // are refused as unknown kinds.
    if (words[1] == "clear" && words.size() == 2) {
        rules_.clear();
        random_.reset();
        return "OK faults cleared";
    }
    if (words[1] == "list" && words.size() == 2) {
        std::string d = describe();
        return "OK " + d;
    }
    if (words[1] == "random")
        return setRandom(words);
    return addRule(words);
}

std::string FaultPlan::addRule(std::span<const std::string> words) {
    std::optional<FaultKind> kind = ParseFaultKind(words[1]);
    if (!kind)
        return "ERR unknown fault kind '" + Printable(words[1]) + "' (kinds: " + KindList() + ")";
    // Starts as a one-shot rule for any command with the kind's default argument; the words that
    // follow override these values.
    Rule rule{*kind, FaultDefaultArg(*kind), Schedule::Once, 1, {}};
    bool scheduleGiven = false;
    size_t i = 2;
    // The argument is optional, and only a word starting with a digit is read as one. "delay-ack
    // 50 once" gives 50, while "delay-ack once" keeps 200 and leaves "once" to the loop below. For
    // a kind without an argument, a number ends up as an unexpected word.
    if (TakesArg(*kind) && i < words.size() && !words[i].empty() && words[i][0] >= '0' &&
        words[i][0] <= '9') {
        std::optional<uint32_t> arg = ParseUint(words[i], MaxArg(*kind));
        if (!arg || (*kind == FaultKind::Long && *arg == 0))
            return "ERR " + std::string(FaultName(*kind)) + " takes a number from " +
                   (*kind == FaultKind::Long ? "1" : "0") + " to " + std::to_string(MaxArg(*kind));
        rule.arg = *arg;
        ++i;
    }
    // Schedule and prefix may come in either order, but a second schedule is an error.
    while (i < words.size()) {
        const std::string &word = words[i];
        if (word == "once" || word == "always") {
            if (scheduleGiven)
                return "ERR more than one schedule";
            rule.schedule = word == "once" ? Schedule::Once : Schedule::Always;
            scheduleGiven = true;
            ++i;
        } else if (word == "every") {
            // The index is checked first, so a trailing "every" yields nullopt and the usage
            // error. Zero is refused because next() computes seen % every.
            std::optional<uint32_t> n =
                i + 1 < words.size() ? ParseUint(words[i + 1], 1000000) : std::nullopt;
            if (scheduleGiven || !n || *n == 0)
                return "ERR usage: every N (N from 1)";
            rule.schedule = Schedule::Every;
            rule.every = *n;
            scheduleGiven = true;
            i += 2;
        } else if (word == "cmd") {
            if (i + 1 >= words.size() || !rule.prefix.empty())
                return "ERR usage: cmd PREFIX";
            rule.prefix = words[i + 1];
            i += 2;
        } else {
            return "ERR unexpected '" + Printable(word) + "'";
        }
    }
    // A rule for named commands applies to each of them unless told otherwise.
    if (!scheduleGiven && !rule.prefix.empty())
        rule.schedule = Schedule::Always;
    // Checked before the only change to the plan, so a refused line leaves the rules as they were.
    if (rules_.size() >= kMaxRules)
        return "ERR too many fault rules (" + std::to_string(kMaxRules) + ")";
    rules_.push_back(rule);
    return "OK fault " + describeRule(rule);
}

std::string FaultPlan::setRandom(std::span<const std::string> words) {
    if (words.size() == 3 && words[2] == "off") {
        random_.reset();
        return "OK random faults off";
    }
    if (words.size() < 4)
        return "ERR usage: fault random SEED RATE [KIND...] | fault random off";
    const std::string &seedText = words[2];
    // Twenty digits is the length of the largest uint64_t. Unsigned arithmetic wraps, so any
    // accepted text gives a definite seed.
    if (seedText.empty() || seedText.size() > 20)
        return "ERR bad seed";
    uint64_t seed = 0;
    for (char c : seedText) {
        if (c < '0' || c > '9')
            return "ERR bad seed";
        seed = seed * 10 + static_cast<uint64_t>(c - '0');
    }
    std::optional<double> rate = ParseRate(words[3]);
    if (!rate)
        return "ERR rate must be a fraction from 0 to 1 or a percentage";
    // Built aside and moved into random_ at the end, so an error in a later word keeps the
    // previous random mode.
    Random random{seed, *rate, {}};
    for (size_t i = 4; i < words.size(); ++i) {
        std::optional<FaultKind> kind = ParseFaultKind(words[i]);
        if (!kind)
            return "ERR unknown fault kind '" + Printable(words[i]) + "'";
        // Repeats are kept and act as weights: "nak nak empty" picks nak two times in three on
        // average.
        random.kinds.push_back(*kind);
    }
    // This also keeps the list from being empty, which next() relies on when it takes a remainder
    // by its size.
    if (random.kinds.empty()) // the kinds that cost the host no timeout
        random.kinds = {FaultKind::Nak,     FaultKind::BadAck, FaultKind::BadBcc, FaultKind::BadCr,
                        FaultKind::Garbage, FaultKind::Empty,  FaultKind::Refuse};
    random_ = std::move(random);
    return "OK " + describe();
}

// Parts appear in an order addRule() accepts: kind, argument, schedule, prefix.
std::string FaultPlan::describeRule(const Rule &rule) {
    std::string text(FaultName(rule.kind));
    if (TakesArg(rule.kind)) {
        text += ' ';
        text += std::to_string(rule.arg);
    }
    switch (rule.schedule) {
    case Schedule::Once:
        text += " once";
        break;
    case Schedule::Every:
        text += " every " + std::to_string(rule.every);
        break;
    case Schedule::Always:
        text += " always";
        break;
    }
    if (!rule.prefix.empty())
        text += " cmd " + Printable(rule.prefix);
    return text;
}

std::string FaultPlan::describe() const {
    std::string text;
    for (const Rule &rule : rules_) {
        if (!text.empty())
            text += ", ";
        text += describeRule(rule);
    }
    if (random_) {
        if (!text.empty())
            text += ", ";
        char rate[32];
        // The rate is shown as a fraction however it was entered, so "5%" reads back as 0.05.
        std::snprintf(rate, sizeof rate, "%g", random_->rate);
        text += "random rate " + std::string(rate) + ":";
        for (FaultKind kind : random_->kinds) {
            text += ' ';
            text += FaultName(kind);
        }
    }
    return text.empty() ? "none" : text;
}

void FaultPlan::clear() {
    rules_.clear();
    random_.reset();
    std::fill(std::begin(counts_), std::end(counts_), 0);
    log_.clear();
    commands_ = 0;
}

// splitmix64: the same sequence for a seed on every platform and library.
uint64_t FaultPlan::nextRandom() {
    // Needs random_ to be set, which next() checks. The state moves on with each call, so the
    // number of calls so far fixes the next value.
    uint64_t z = (random_->state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Merges one fault into what the command has already collected. Acknowledgement, response and
// refusal each have a single slot that the first fault keeps, so earlier rules win over later ones
// and over the random draw. Times take the larger value instead of adding up: 200 and 50 give 200.
void FaultPlan::apply(FaultKind kind, uint32_t arg, FaultEffects &effects) {
    switch (kind) {
    case FaultKind::NoAck:
    case FaultKind::Nak:
    case FaultKind::BadAck:
        if (!effects.ack)
            effects.ack = kind;
        break;
    case FaultKind::DelayAck:
        effects.delayAckMs = std::max(effects.delayAckMs, arg);
        break;
    case FaultKind::DelayResp:
        effects.delayResponseMs = std::max(effects.delayResponseMs, arg);
        break;
    case FaultKind::Slow:
        effects.slowMs = std::max(effects.slowMs, arg);
        break;
    case FaultKind::Drip:
        effects.dripMs = std::max(effects.dripMs, arg);
        break;
    case FaultKind::Long:
        // The length is stored only together with the slot, so it is not set when another response
        // fault came first.
        if (!effects.response) {
            effects.response = kind;
            effects.longLength = arg;
        }
        break;
    case FaultKind::Refuse:
        if (!effects.refuseCode)
            effects.refuseCode = static_cast<int>(arg);
        break;
    default:
        // The remaining kinds share the response slot with Long, so at most one of them shapes the
        // reply.
        if (!effects.response)
            effects.response = kind;
        break;
    }
    // Recorded even when the slot was already taken, so the counts and the log show each fault
    // that fired, not just those that took effect.
    effects.fired.push_back(kind);
    ++counts_[static_cast<size_t>(kind)];
}

FaultEffects FaultPlan::next(std::string_view command) {
    FaultEffects effects;
    ++commands_;
    for (size_t i = 0; i < rules_.size();) {
        Rule &rule = rules_[i];
        // An empty prefix matches every command. Commands that do not match leave seen unchanged,
        // so "every 3 cmd X" fires on the third, sixth and ninth command starting with X.
        if (!command.starts_with(rule.prefix)) {
            ++i;
            continue;
        }
        ++rule.seen;
        bool fire = rule.schedule != Schedule::Every || rule.seen % rule.every == 0;
        if (fire)
            apply(rule.kind, rule.arg, effects);
        // Erasing moves the next rule into position i, so i advances only when the rule stays;
        // otherwise that next rule would be skipped. The reference rule must not be used after the
        // erase.
        if (fire && rule.schedule == Schedule::Once)
            rules_.erase(rules_.begin() + static_cast<std::ptrdiff_t>(i));
        else
            ++i;
    }
    // A rate of 0 draws nothing and leaves the random state where it is.
    if (random_ && random_->rate > 0.0) {
        // The top 53 bits fit a double exactly and scale to a value from 0 up to but not including
        // 1, so a rate of 1 fires on every command.
        double draw = static_cast<double>(nextRandom() >> 11) * 0x1.0p-53;
        if (draw < random_->rate) {
            // A second number picks the kind, so a command that fires uses two numbers and one
            // that does not uses one. Rules use none, so adding them does not shift the random
            // sequence.
            FaultKind kind = random_->kinds[nextRandom() % random_->kinds.size()];
            apply(kind, FaultDefaultArg(kind), effects);
        }
    }
    // Every fault of one command carries the same command number, in the order they fired. The
    // oldest entry goes once the log is full, while the counts keep the full total.
    for (FaultKind kind : effects.fired) {
        if (log_.size() >= kLogLimit)
            log_.pop_front();
        log_.push_back(std::to_string(commands_) + ":" + std::string(FaultName(kind)) + ":" +
                       Printable(command, 16, true));
    }
    return effects;
}

} // namespace qsim
