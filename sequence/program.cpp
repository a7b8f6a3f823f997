/*
 * Runs a loaded sequence for the engine: the loaded data behind c_ is read but not written here,
 * while values_ holds what this run has captured. For a step, build() makes the command from
 * values_, judge() turns the reply into an Outcome and take() stores parts of the reply back into
 * values_, so later commands and lines see them. The step's number indexes c_->data throughout.
 * build() returns views into the object's own buffers, which the next build() overwrites, so a run
 * serves one engine at a time.
 */
#include "sequence/program.h"

#include "sequence/compiled.h"

#include "link/link.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

namespace sequence {

using autotest::Outcome;
using autotest::Step;

namespace {

// A negative length would become a huge size_t in the cast, so it counts as an empty text.
re2::StringPiece Piece(const char *text, int length) {
    return re2::StringPiece(text, size_t(length > 0 ? length : 0));
}

} // namespace

std::string Diagnostic::text() const {
    if (line <= 0)
        return file + ": " + message;
    return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message;
}

// The parameter has been moved from by the time table_ is set, so both the initializer and the
// body read through c_. This relies on c_ being declared before table_ in the class.
Sequence::Sequence(std::shared_ptr<const Compiled> compiled)
    : c_(std::move(compiled)), table_(c_->table) {
    values_.reserve(c_->variables.size());
    for (const Variable &v : c_->variables)
        values_.push_back(v.value);
    // The table holds this object's address, so the object must stay where it was made.
    table_.program = this;
}

Sequence::~Sequence() = default;

// The constructor is private, which std::make_unique cannot reach, hence the plain new. Values
// captured by this run are not passed on.
std::unique_ptr<Sequence> Sequence::another() const {
    return std::unique_ptr<Sequence>(new Sequence(c_));
}

const std::string &Sequence::name() const {
    return c_->name;
}

const std::vector<Diagnostic> &Sequence::warnings() const {
    return c_->warnings;
}

// The pointer stays good for the life of the run, since values_ keeps its size after construction,
// but take() may change the string behind it.
const std::string *Sequence::value(std::string_view name) const {
    const int i = c_->variableIndex(name);
    return i < 0 ? nullptr : &values_[size_t(i)];
}

bool Sequence::secret(std::string_view name) const {
    const int i = c_->variableIndex(name);
    return i >= 0 && c_->variables[size_t(i)].secret;
}

// A part is a literal (-1), the cycle number (kCycle) or else an index shared by values_ and
// c_->variables. A masked secret of four bytes comes out as four stars, so the text keeps its
// length.
void Sequence::expand(const Template &t, int cycle, bool masked, std::string &out) const {
    out.clear();
    for (const Part &p : t) {
        if (p.variable == -1) {
            out += p.literal;
        } else if (p.variable == kCycle) {
            out += std::to_string(cycle);
        } else {
            const std::string &value = values_[size_t(p.variable)];
            if (masked && c_->variables[size_t(p.variable)].secret)
                out.append(value.size(), '*');
            else
                out += value;
        }
    }
}

// A line's ${name} references filled at the time it is written; secrets masked, unknown names
// (which the loader refuses) left as they stand.
void Sequence::expandText(std::string_view text, int cycle, std::string &out) const {
    out.clear();
    size_t i = 0;
    while (i < text.size() && out.size() < kMaxLineBytes) {
        // Tested before '${' so that '$${x}' gives the plain text '${x}': the pair becomes one '$'
        // and the brace is then copied as an ordinary character.
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '$') {
            out += '$';
            i += 2;
            continue;
        }
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
            const size_t close = text.find('}', i + 2);
            if (close != std::string_view::npos) {
                const std::string_view name = text.substr(i + 2, close - i - 2);
                if (name == "cycle") {
                    out += std::to_string(cycle);
                    i = close + 1;
                    continue;
                }
                const int v = c_->variableIndex(name);
                if (v >= 0) {
                    // The value goes straight to out and is not scanned again, so a '${' inside a
                    // captured value stays plain text.
                    const std::string &value = values_[size_t(v)];
                    if (c_->variables[size_t(v)].secret)
                        out.append(value.size(), '*');
                    else
                        out += value;
                    i = close + 1;
                    continue;
                }
            }
        }
        out += text[i++];
    }
    // The loop stops only after out has reached the limit, and the last value added may have
    // carried it past.
    if (out.size() > kMaxLineBytes)
        out.resize(kMaxLineBytes);
}

// Writes prefix and the digits in upper case: 'C90' with '00 a4:04,00' gives 'C9000A40400'. False
// for a character that is no digit or separator, for no digits and for an odd count; out is then
// partly filled and not to be used.
bool ApduCommand(const std::string &prefix, const std::string &hex, bool keepStars,
                 std::string &out) {
    out = prefix;
    for (const char c : hex) {
        if (c == ' ' || c == ',' || c == ':' || c == '\t')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)) && !(keepStars && c == '*'))
            return false;
        out += char(std::toupper(static_cast<unsigned char>(c)));
    }
    return out.size() > prefix.size() && (out.size() - prefix.size()) % 2 == 0;
}

bool Sequence::build(const Step &step, int cycle, std::string_view *command,
                     std::string_view *shown) {
    const StepData &d = c_->data[size_t(step.number)];
    if (d.apdu) {
        expand(d.command, cycle, false, scratch_);
        if (!ApduCommand(d.prefix, scratch_, false, command_))
            return false;
        if (d.secret) {
            // scratch_ can be reused because command_ is already complete. The result of the
            // second ApduCommand() is not needed: a value '12 34' masks to five stars, an odd
            // count, yet shown_ is filled in full.
            expand(d.command, cycle, true, scratch_);
            ApduCommand(d.prefix, scratch_, true, shown_);
        }
    } else {
        expand(d.command, cycle, false, command_);
        if (d.secret)
            expand(d.command, cycle, true, shown_);
    }
    if (command_.empty() || command_.size() > LINK_MAX_COMMAND)
        return false;
    *command = command_;
    *shown = d.secret ? std::string_view(shown_) : std::string_view();
    return true;
}

Outcome Sequence::judge(const Step &step, const char *reply, int length) {
    const StepData &d = c_->data[size_t(step.number)];
    if (d.apdu) {
        // P, the command's two characters, two status characters, then the response APDU in hex:
        // its data and the status word's four digits.
        if (reply[0] != 'P' || length < 9)
            return Outcome::Negative;
        // The nine-byte minimum puts these four digits behind the five leading characters, so the
        // two cannot overlap.
        const std::string_view sw(reply + length - 4, 4);
        bool swMatches = false;
        for (const std::string &pattern : d.statusWords)
            swMatches = swMatches || autotest::StatusWordMatches(pattern, sw);
        if (!swMatches)
            return Outcome::Negative;
        if (d.data && !RE2::PartialMatch(Piece(reply + 5, length - 9), *d.data))
            return Outcome::Negative;
        return Outcome::Positive;
    }
    if (d.expect)
        return RE2::PartialMatch(Piece(reply, length), *d.expect) ? Outcome::Positive
                                                                  : Outcome::Negative;
    if (!d.expectStart.empty())
        return std::string_view(reply, size_t(length)).starts_with(d.expectStart)
                   ? Outcome::Positive
                   : Outcome::Negative;
    return reply[0] == 'P' ? Outcome::Positive : Outcome::Negative;
}

// A step without an 'until' expression ends at its first reply.
bool Sequence::repeatEnds(const Step &step, const char *reply, int length) {
    const StepData &d = c_->data[size_t(step.number)];
    return !d.until || RE2::PartialMatch(Piece(reply, length), *d.until);
}

int Sequence::repeatLimit(const Step &step) {
    return c_->data[size_t(step.number)].limit;
}

void Sequence::take(const Step &step, const char *reply, int length) {
    const StepData &d = c_->data[size_t(step.number)];
    for (const StepData::Capture &c : d.captures) {
        std::string &value = values_[size_t(c.variable)];
        if (c.regex) {
            re2::StringPiece group;
            const int groups = c.regex->NumberOfCapturingGroups();
            bool matched = false;
            if (groups > 0) {
                matched = RE2::PartialMatch(Piece(reply, length), *c.regex, &group);
            } else {
                // PartialMatch() cannot fill an argument from an expression without groups, so
                // Match() is asked for the whole match instead.
                re2::StringPiece input = Piece(reply, length);
                matched = c.regex->Match(input, 0, input.size(), RE2::UNANCHORED, &group, 1);
            }
            if (matched)
                value.assign(group.data(), std::min(group.size(), kMaxValueBytes));
        } else if (c.from < length) {
            value.assign(reply + c.from, size_t(std::min(c.length, length - c.from)));
        }
    }
}

std::string Sequence::text(const char *line, int cycle) {
    std::string out;
    if (!line)
        return out;
    // Looked up by the pointer's address, not by the characters: the same text at another address
    // is not found and is scanned afresh by expandText().
    const auto compiled = c_->lines.find(line);
    if (compiled == c_->lines.end()) {
        expandText(line, cycle, out);
        return out;
    }
    expand(compiled->second, cycle, true, out);
    if (out.size() > kMaxLineBytes)
        out.resize(kMaxLineBytes);
    return out;
}

int Sequence::pauseMs(const Step &step) {
    return c_->data[size_t(step.number)].waitMs;
}

std::span<const std::string> Sequence::statusWords(const Step &step) {
    const StepData &d = c_->data[size_t(step.number)];
    // statusWords is meaningful for APDU steps alone, so other steps report an empty span. The
    // span returned below points into the shared data and lives as long as that does.
    if (!d.apdu)
        return {};
    return d.statusWords;
}

} // namespace sequence
