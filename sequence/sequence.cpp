/*
 * Turns a TOML text into a Sequence and then answers the engine's calls while that sequence runs.
 * LoadText() hands the text to a Loader, which parses it, gathers the variables, compiles the
 * steps into two vectors with the same indices (the engine's Step and a StepData) and last turns
 * branch names into step numbers. Problems are collected rather than thrown, and a load that noted
 * one gives null. The finished Compiled is shared read-only between runs, while a run's values_
 * change as take() captures from replies and build() and text() read them back.
 */
#include "sequence/sequence.h"

#include "autotest/tomlscan.h"
#include "link/link.h"

#include <re2/re2.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace sequence {

using autotest::Branch;
using autotest::Outcome;
using autotest::Step;

namespace {

// Idle ticks run from the step after a cycle's last up to this one, then the first step.
constexpr int kIdleWrap = autotest::kLastIdleStep + 1;
// Problems past this count are dropped, which bounds the list for a file that is wrong throughout.
// The load fails all the same, since it asks only whether the list is empty.
constexpr size_t kMaxDiagnostics = 100;

// The characters allowed leave out '$', '{' and '}', so the first '}' after a '${' is sure to end
// the name. The casts to unsigned char matter because std::isalnum is undefined for negative
// values.
bool ValidName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes)
        return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
            return false;
    return true;
}

// A status word pattern: four hex digits, 'x' for any.
bool ValidStatusWord(std::string_view sw) {
    // The fixed size is what lets StatusWordMatches() index a pattern from 0 to 3 without a check
    // of its own.
    if (sw.size() != 4)
        return false;
    for (const char c : sw)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != 'x' && c != 'X')
            return false;
    return true;
}

// Compares without regard to case: '61xx' matches '6110' and '61FF' but not '9000'. sw is not
// terminated, so the caller must have four readable bytes there, which judge() ensures by its
// check of the length.
bool StatusWordMatches(std::string_view pattern, const char *sw) {
    for (size_t i = 0; i < 4; ++i) {
        const char p = pattern[i];
        if (p == 'x' || p == 'X')
            continue;
        if (std::toupper(static_cast<unsigned char>(p)) !=
            std::toupper(static_cast<unsigned char>(sw[i])))
            return false;
    }
    return true;
}

// Gives null and sets error when the pattern does not compile; error is left alone on success. An
// expression too large for the memory limit is refused in the same way. Logging is off because the
// text reaches the user as a diagnostic, and with dot_nl a '.' also matches a newline byte in a
// reply.
std::unique_ptr<RE2> Compile(std::string_view pattern, std::string *error) {
    RE2::Options options;
    options.set_max_mem(kMaxRegexMemory);
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingLatin1); // replies are bytes
    options.set_dot_nl(true);
    auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re->ok()) {
        *error = re->error();
        return nullptr;
    }
    return re;
}

// Lengths come as int; a negative one would turn into a huge size_t, so it is taken as an empty
// text.
re2::StringPiece Piece(const char *text, int length) {
    return re2::StringPiece(text, size_t(length > 0 ? length : 0));
}

} // namespace

std::string Diagnostic::text() const {
    if (line <= 0)
        return file + ": " + message;
    return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message;
}

// Its position in Compiled::variables is its identity: Part::variable, Capture::variable and a
// run's values_ use the same index. value is only the starting value, which the Sequence
// constructor copies for the run.
struct Sequence::Variable {
    std::string name;
    std::string value;
    bool secret = false;
};

// What a step needs beyond the engine's own Step, found by the same number. An expression the step
// does not give is a null pointer and an absent expectStart is empty, which is how judge() picks
// its test. The unique_ptr members make it movable but not copyable.
struct Sequence::StepData {
    Template command;     // the step's send or apdu text
    bool apdu = false;    // command is hex, sent behind prefix
    std::string prefix;   // "C90" (IC card) or "C91" (SAM)
    bool secret = false;  // the command holds a secret: shown masked
    bool program = false; // built per exchange (Command::Program)
    std::unique_ptr<RE2> expect;
    std::string expectStart;
    std::vector<std::string> statusWords; // an APDU step's, "9000" by default
    std::unique_ptr<RE2> data;            // an APDU step's response data (hex)
    // One way of filling a variable from a reply. The loader refuses a capture with both a regex
    // and a slice, so a null regex means that from and length hold a checked slice.
    struct Capture {
        int variable;
        std::unique_ptr<RE2> regex; // group 1 when it has groups, else the whole match
        int from = 0, length = 0;   // without a regex: the slice
    };
    std::vector<Capture> captures;
    // Null for a step without a repeat, which repeatEnds() takes as done at the first reply.
    std::unique_ptr<RE2> until;
    int limit = 0;
    int waitMs = 0;
};

// What the loader made. The table's pointers point into steps and strings; nothing here changes
// once the load is done.
struct Sequence::Compiled {
    std::string name;
    // Entries are appended during the load and not reordered, because templates and captures refer
    // to them by index.
    std::vector<Variable> variables; // with the values the load gave them
    std::vector<StepData> data;      // by step number
    std::vector<autotest::Step> steps;
    // The strings are held through pointers so that they keep their address when the vector grows.
    // A short std::string stores its characters inside itself, so moving it would leave the
    // table's pointers dangling.
    std::vector<std::unique_ptr<std::string>> strings; // what the table's pointers point to
    // The key is the address of the kept text, hashed as a pointer and not by its characters. Two
    // branches with the same log text therefore have two entries.
    std::unordered_map<const char *, Template> lines;  // the table's lines, compiled
    autotest::Table table{};                           // without a program: each run names its own
    std::vector<Diagnostic> warnings;                  // what --check says of a good file

    // Gives -1 for an unknown name. A linear search is enough, as the loader admits at most
    // kMaxVariables names.
    int variableIndex(std::string_view name) const {
        for (size_t i = 0; i < variables.size(); ++i)
            if (variables[i].name == name)
                return int(i);
        return -1;
    }
};

// compiled is empty after the move, so everything else reads through c_; c_ must stay declared
// before table_ for the initializer to work. The values are copied so that captures in one run do
// not show in another.
Sequence::Sequence(std::shared_ptr<const Compiled> compiled)
    : c_(std::move(compiled)), table_(c_->table) {
    values_.reserve(c_->variables.size());
    for (const Variable &v : c_->variables)
        values_.push_back(v.value);
    // The table is copied per run because it names its program. It now holds this object's
    // address, which is why sequences are handed out by unique_ptr and cannot be copied.
    table_.program = this;
}

Sequence::~Sequence() = default;

// The new run starts from the values the load left, not from what this run has captured since.
// std::make_unique could not call the private constructor.
std::unique_ptr<Sequence> Sequence::another() const {
    return std::unique_ptr<Sequence>(new Sequence(c_));
}

const std::string &Sequence::name() const {
    return c_->name;
}

const std::vector<Diagnostic> &Sequence::warnings() const {
    return c_->warnings;
}

// The string stays at its address for the life of the run, since values_ is not resized after
// construction, but its content changes when take() captures into it.
const std::string *Sequence::value(std::string_view name) const {
    const int i = c_->variableIndex(name);
    return i < 0 ? nullptr : &values_[size_t(i)];
}

// Joins the parts, reading the values as they are now. For 'A${pin}B' with a secret pin of four
// bytes the result is 'A****B' when masked is set and holds the value itself when not. A part's
// index is not checked here: the loader gives no sequence when a reference is unknown.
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
        // This test comes before the one for '${', so '$${x}' is a way to write the plain text
        // '${x}'. Loader::compile() has the same order, and the two must agree for a line to read
        // the same by either path.
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '$') {
            out += '$';
            i += 2;
            continue;
        }
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
            const size_t close = text.find('}', i + 2);
            // Without a closing brace, or with an unknown name, control falls through to the plain
            // copy below: the '$' is copied alone and the scan goes on with the '{'.
            if (close != std::string_view::npos) {
                const std::string_view name = text.substr(i + 2, close - i - 2);
                if (name == "cycle") {
                    out += std::to_string(cycle);
                    i = close + 1;
                    continue;
                }
                const int v = c_->variableIndex(name);
                if (v >= 0) {
                    // The value is appended without being scanned again, so text captured from a
                    // reply cannot bring in references of its own.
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
    // The loop's bound is tested before a reference is filled, so one value can take the text past
    // the limit: 2047 bytes and a value of 256 make 2303, cut here to 2048.
    if (out.size() > kMaxLineBytes)
        out.resize(kMaxLineBytes);
}

namespace {

// The reader command of an APDU text: prefix and the hex digits, upper case, without the
// spaces, commas and colons between them. False for any other character or an odd digit count.
// With keepStars a '*' (a masked secret) counts as a digit.
bool ApduCommand(const std::string &prefix, const std::string &hex, bool keepStars,
                 std::string &out) {
    // out is written from the start and is left partly filled when the result is false. With
    // prefix 'C90', the text '00 a4:04,00' gives 'C9000A40400'.
    out = prefix;
    for (const char c : hex) {
        if (c == ' ' || c == ',' || c == ':' || c == '\t')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)) && !(keepStars && c == '*'))
            return false;
        out += char(std::toupper(static_cast<unsigned char>(c)));
    }
    // The prefix is left out of the count, since its length need not be even. '00 A' has three
    // digits and fails, and so does a text of separators alone.
    return out.size() > prefix.size() && (out.size() - prefix.size()) % 2 == 0;
}

} // namespace

// Makes the command from the variables' values at this moment, so it has to run after the take()
// of the steps it depends on. The two views point into command_ and shown_ and hold until the next
// build() of this run. False means that no command could be made, and both views are then left
// unset.
bool Sequence::build(const Step &step, int cycle, std::string_view *command,
                     std::string_view *shown) {
    const StepData &d = c_->data[size_t(step.number)];
    if (d.apdu) {
        expand(d.command, cycle, false, scratch_);
        if (!ApduCommand(d.prefix, scratch_, false, command_))
            return false;
        // A second pass makes the text for display, with secrets as stars. scratch_ is free again
        // because command_ is already complete. The result of ApduCommand() is not needed: a value
        // '12 34' masks to five stars, an odd count, but shown_ still receives them all.
        if (d.secret) {
            expand(d.command, cycle, true, scratch_);
            ApduCommand(d.prefix, scratch_, true, shown_);
        }
    } else {
        expand(d.command, cycle, false, command_);
        if (d.secret)
            expand(d.command, cycle, true, shown_);
    }
    // The loader can measure a constant command, but the length of one with variables depends on
    // their values, so the limit is applied at each build. shown stays empty for a step without a
    // secret.
    if (command_.empty() || command_.size() > LINK_MAX_COMMAND)
        return false;
    *command = command_;
    *shown = d.secret ? std::string_view(shown_) : std::string_view();
    return true;
}

// Picks one test for the step: status word and data for an APDU, else the expect expression, else
// the expected start, else a leading 'P'. The loader refuses an APDU step that also has expect or
// expect-start, so the order does not hide a setting the file gave.
Outcome Sequence::judge(const Step &step, const char *reply, int length) {
    const StepData &d = c_->data[size_t(step.number)];
    if (d.apdu) {
        // P, the command's two characters, two status characters, then the response APDU in hex:
        // its data and the status word's four digits.
        if (reply[0] != 'P' || length < 9)
            return Outcome::Negative;
        // For a reply of 13 bytes the status word is at offsets 9 to 12 and the data is the four
        // digits at 5 to 8. At the minimum of nine bytes the data is empty, and the expression for
        // it is matched against an empty text.
        const char *sw = reply + length - 4;
        bool swMatches = false;
        // One matching pattern is enough. The list is not empty, because the loader puts '9000' in
        // when the step names none.
        for (const std::string &pattern : d.statusWords)
            swMatches = swMatches || StatusWordMatches(pattern, sw);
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

// RE2::PartialMatch finds the expression anywhere in the reply; a pattern that must cover the
// whole reply needs its own anchors.
bool Sequence::repeatEnds(const Step &step, const char *reply, int length) {
    const StepData &d = c_->data[size_t(step.number)];
    return !d.until || RE2::PartialMatch(Piece(reply, length), *d.until);
}

int Sequence::repeatLimit(const Step &step) {
    return c_->data[size_t(step.number)].limit;
}

// Stores the reply's parts in this run's values_. A capture that finds nothing leaves the variable
// as it was, so a value from an earlier step or cycle stays in use until a later reply replaces
// it.
void Sequence::take(const Step &step, const char *reply, int length) {
    const StepData &d = c_->data[size_t(step.number)];
    for (const StepData::Capture &c : d.captures) {
        std::string &value = values_[size_t(c.variable)];
        if (c.regex) {
            re2::StringPiece group;
            // RE2 fills arguments from groups and fails when there are fewer groups than
            // arguments. An expression with groups therefore yields group 1 through
            // PartialMatch(), and one without goes through Match(), whose first submatch is the
            // whole match.
            const int groups = c.regex->NumberOfCapturingGroups();
            bool matched = false;
            if (groups > 0) {
                matched = RE2::PartialMatch(Piece(reply, length), *c.regex, &group);
            } else {
                re2::StringPiece input = Piece(reply, length);
                matched = c.regex->Match(input, 0, input.size(), RE2::UNANCHORED, &group, 1);
            }
            // group points into the reply, so its bytes are copied here. If the expression matched
            // but its optional group 1 took no part, the group is empty and so is the new value.
            if (matched)
                value.assign(group.data(), std::min(group.size(), kMaxValueBytes));
        } else if (c.from < length) {
            value.assign(reply + c.from, size_t(std::min(c.length, length - c.from)));
        }
    }
}

// Fills a line with secrets masked. Null gives an empty string, which covers branches without a
// log text.
std::string Sequence::text(const char *line, int cycle) {
    std::string out;
    if (!line)
        return out;
    // The engine passes back the pointers it got from the table, so the address finds the template
    // made by Loader::line(). Text from elsewhere is not in the map and is scanned on the spot.
    const auto compiled = c_->lines.find(line);
    if (compiled == c_->lines.end()) {
        expandText(line, cycle, out);
        return out;
    }
    expand(compiled->second, cycle, true, out);
    // The limit on a line's source does not bound the filled text: 1024 bytes hold 256 references
    // of the form '${a}', and with values of 256 bytes they would make 65536.
    if (out.size() > kMaxLineBytes)
        out.resize(kMaxLineBytes);
    return out;
}

int Sequence::pauseMs(const Step &step) {
    return c_->data[size_t(step.number)].waitMs;
}

// Reading and compiling a file. Every problem is noted with its place and the loader goes on,
// so --check lists them all.
class Loader {
  public:
    // source_ is a reference, so the string must outlive the loader. A loader serves one load: the
    // names and targets it gathers are not cleared, and seq_ is given away at the end.
    Loader(const std::string &source, std::vector<Diagnostic> *diagnostics)
        : source_(source), diagnostics_(diagnostics) {}

    std::unique_ptr<Sequence> load(std::string_view text, const Values &values);

  private:
    void problem(const toml::source_region &where, const std::string &message) {
        if (diagnostics_->size() >= kMaxDiagnostics)
            return;
        diagnostics_->push_back({source_, int(where.begin.line), int(where.begin.column), message});
    }
    void problem(const toml::node &where, const std::string &message) {
        problem(where.source(), message);
    }
    void problem(const std::string &message) {
        if (diagnostics_->size() < kMaxDiagnostics)
            diagnostics_->push_back({source_, 0, 0, message});
    }
    // Keys of table outside allowed are problems.
    void knownKeys(const toml::table &table, std::initializer_list<std::string_view> allowed,
                   const std::string &what);
    // The value of key as a string; a problem when it is there and not a string or too long.
    std::optional<std::string> text(const toml::table &table, std::string_view key,
                                    size_t max = kMaxTextBytes);
    std::optional<int64_t> integer(const toml::table &table, std::string_view key, int64_t low,
                                   int64_t high);
    std::optional<bool> boolean(const toml::table &table, std::string_view key);
    std::unique_ptr<RE2> regex(const toml::table &table, std::string_view key);
    // A text's ${name} references, each checked against the variables there are.
    bool compile(const toml::node &where, std::string_view text, Sequence::Template *out,
                 bool *secret);
    // Gives a pointer that stays good as long as the Compiled does. The text must not be edited
    // afterwards, since steps, branches and the key of lines refer to it.
    const char *keep(std::string text) {
        seq_->strings.push_back(std::make_unique<std::string>(std::move(text)));
        return seq_->strings.back()->c_str();
    }
    // A line (branch log, start or end line): its references are checked now, filled when
    // written.
    const char *line(const toml::table &table, std::string_view key);
    void variables(const toml::table &root, const Values &values);
    void captureNames(const toml::array &steps);
    void step(const toml::table &table, size_t number);
    void branch(const toml::table &step, std::string_view key, size_t number, bool success,
                Branch *out);
    void resolve();
    void warnOfClosedLoops(const toml::array &steps);

    const std::string &source_;
    std::vector<Diagnostic> *diagnostics_;
    // Writable only during the load; the Sequence receives it as a pointer to const.
    std::shared_ptr<Sequence::Compiled> seq_; // what the load makes
    std::set<std::string> declared_;          // variables of [vars]
    // The file's own 'idle', used by branches that go to 'end' without giving one.
    int defaultIdle_ = 0;
    // Branch targets by name, resolved when every step is known.
    struct Target {
        // Points at a Branch's next inside seq_->steps, so that vector must not be resized between
        // step() and resolve().
        int *next;
        std::string name;
        toml::source_region where;
    };
    std::vector<Target> targets_;
    // Holds an entry for each step, bad names included, so that an index here is the step's
    // number.
    std::vector<std::string> stepNames_;
    std::vector<Diagnostic> warnings_; // of a good file
};

// Without this check a misspelt optional key would be passed over in silence and its default used.
void Loader::knownKeys(const toml::table &table, std::initializer_list<std::string_view> allowed,
                       const std::string &what) {
    for (auto &&[key, value] : table) {
        (void)value;
        if (std::find(allowed.begin(), allowed.end(), key.str()) == allowed.end())
            problem(key.source(), "unknown key '" + std::string(key.str()) + "' in " + what);
    }
}

// A key that is absent and one that is wrong both give nullopt, but the second has noted a
// problem. Callers can thus go on with a default, because the noted problem stops the load in the
// end.
std::optional<std::string> Loader::text(const toml::table &table, std::string_view key,
                                        size_t max) {
    const toml::node *node = table.get(key);
    if (!node)
        return std::nullopt;
    const auto *s = node->as_string();
    if (!s) {
        problem(*node, "'" + std::string(key) + "' must be a string");
        return std::nullopt;
    }
    if (s->get().size() > max) {
        problem(*node,
                "'" + std::string(key) + "' is longer than " + std::to_string(max) + " bytes");
        return std::nullopt;
    }
    return s->get();
}

// Both ends of the range are allowed. A float such as 5.0 is refused, since it is not an integer
// node. The check against high is also what makes the callers' casts to int lossless.
std::optional<int64_t> Loader::integer(const toml::table &table, std::string_view key, int64_t low,
                                       int64_t high) {
    const toml::node *node = table.get(key);
    if (!node)
        return std::nullopt;
    const auto *n = node->as_integer();
    if (!n || n->get() < low || n->get() > high) {
        problem(*node, "'" + std::string(key) + "' must be a whole number from " +
                           std::to_string(low) + " to " + std::to_string(high));
        return std::nullopt;
    }
    return n->get();
}

std::optional<bool> Loader::boolean(const toml::table &table, std::string_view key) {
    const toml::node *node = table.get(key);
    if (!node)
        return std::nullopt;
    const auto *b = node->as_boolean();
    if (!b) {
        problem(*node, "'" + std::string(key) + "' must be true or false");
        return std::nullopt;
    }
    return b->get();
}

// Null stands for an absent key as well as for a pattern that does not compile. A caller that must
// tell the two apart looks at the table again, as the capture code in step() does.
std::unique_ptr<RE2> Loader::regex(const toml::table &table, std::string_view key) {
    const std::optional<std::string> pattern = text(table, key);
    if (!pattern)
        return nullptr;
    std::string error;
    std::unique_ptr<RE2> re = Compile(*pattern, &error);
    if (!re)
        problem(*table.get(key), "'" + std::string(key) +
                                     "': the regular expression does not "
                                     "compile: " +
                                     error);
    return re;
}

// Splits the text into parts: 'P1=${a}$$' becomes the literal 'P1=', the index of a and the
// literal '$'. Neighbouring plain characters are gathered into one part, so a text without
// references has at most one. secret is set when a secret variable is used and otherwise left
// alone, so the caller must start it as false; it may be null.
bool Loader::compile(const toml::node &where, std::string_view text, Sequence::Template *out,
                     bool *secret) {
    out->clear();
    std::string literal;
    size_t i = 0;
    bool good = true;
    while (i < text.size()) {
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '$') {
            literal += '$';
            i += 2;
            continue;
        }
        if (text[i] != '$' || i + 1 >= text.size() || text[i + 1] != '{') {
            literal += text[i++];
            continue;
        }
        const size_t close = text.find('}', i + 2);
        if (close == std::string_view::npos) {
            problem(where, "'${' without its '}'");
            return false;
        }
        const std::string name(text.substr(i + 2, close - i - 2));
        // 'cycle' keeps this index and is not looked up, which is why no variable may have that
        // name.
        int index = Sequence::kCycle;
        if (name != "cycle") {
            index = seq_->variableIndex(name);
            if (index < 0) {
                problem(where, "variable '" + name +
                                   "' is never set: not in [vars], and no step captures it");
                // The scan goes on after an unknown name so that others in the same text are noted
                // too. An unclosed '${' ends it, as there is no telling where the name stops.
                good = false;
            } else if (secret && seq_->variables[size_t(index)].secret) {
                *secret = true;
            }
        }
        if (!literal.empty())
            out->push_back({std::move(literal), -1});
        // A moved-from string has an unspecified content, so it is emptied before the next literal
        // is gathered.
        literal.clear();
        out->push_back({{}, index});
        i = close + 1;
    }
    if (!literal.empty())
        out->push_back({std::move(literal), -1});
    return good;
}

// Keeps the text and files its template under the kept pointer, which text() later looks up. Null
// means that the table has no such line. The variables must be known by now, captured ones
// included, or their names count as unknown.
const char *Loader::line(const toml::table &table, std::string_view key) {
    const std::optional<std::string> t = text(table, key);
    if (!t)
        return nullptr;
    Sequence::Template compiled;
    compile(*table.get(key), *t, &compiled, nullptr);
    const char *kept = keep(*t);
    seq_->lines.emplace(kept, std::move(compiled));
    return kept;
}

// Takes the variables of [vars] first and then the values given from outside, which replace the
// file's own. Patterns are held until the end because they apply to both.
void Loader::variables(const toml::table &root, const Values &values) {
    struct Pattern {
        std::string variable;
        std::unique_ptr<RE2> re;
    };
    std::vector<Pattern> patterns;
    if (const toml::node *node = root.get("vars")) {
        const toml::table *vars = node->as_table();
        if (!vars) {
            problem(*node, "'vars' must be a table of names and values");
        } else {
            for (auto &&[key, value] : *vars) {
                const std::string name(key.str());
                if (!ValidName(name) || name == "cycle") {
                    problem(key.source(), "a variable's name is 1 to 64 letters, digits, '_', "
                                          "'-' or '.', and not 'cycle'");
                    continue;
                }
                if (seq_->variables.size() >= kMaxVariables) {
                    problem(key.source(),
                            "more than " + std::to_string(kMaxVariables) + " variables");
                    break;
                }
                Sequence::Variable v{name, {}, false};
                if (const auto *s = value.as_string()) {
                    v.value = s->get();
                } else if (const auto *n = value.as_integer()) {
                    // The number is stored in decimal, so 0x10 becomes '16'. A value with leading
                    // zeros has to be written as a string.
                    v.value = std::to_string(n->get());
                } else if (const auto *t = value.as_table()) {
                    knownKeys(*t, {"value", "secret", "pattern"}, "variable '" + name + "'");
                    // Inside the table the value must be a string: an integer is refused here
                    // although it is accepted as a bare value. A missing one starts empty.
                    v.value = text(*t, "value", kMaxValueBytes).value_or("");
                    v.secret = boolean(*t, "secret").value_or(false);
                    if (auto re = regex(*t, "pattern")) {
                        // A default that fails its pattern is excused when a value is given from
                        // outside, since that one is checked below. A variable can thus be
                        // declared without a usable value to make giving one compulsory.
                        if (!RE2::FullMatch(v.value, *re) && !values.count(name))
                            problem(t->get("value") ? *t->get("value") : value,
                                    v.value.empty()
                                        ? "'" + name +
                                              "' has no value: give one with "
                                              "--set " +
                                              name + "=VALUE"
                                        : "the value of '" + name + "' does not match its pattern");
                        patterns.push_back({name, std::move(re)});
                    }
                } else {
                    problem(value, "variable '" + name +
                                       "' needs a string, a number or a table with 'value'");
                }
                if (v.value.size() > kMaxValueBytes)
                    problem(value, "the value of '" + name + "' is longer than " +
                                       std::to_string(kMaxValueBytes) + " bytes");
                // The variable is added even when its value was refused, so that references to it
                // do not cause further problems.
                declared_.insert(name);
                seq_->variables.push_back(std::move(v));
            }
        }
    }
    // Captured names are not yet in the list when this runs, so a value can be given only to a
    // variable that [vars] declares.
    for (const auto &[name, given] : values) {
        const int index = seq_->variableIndex(name);
        if (index < 0) {
            problem("--set " + name + ": the sequence has no variable of that name");
            continue;
        }
        if (given.size() > kMaxValueBytes) {
            problem("--set " + name + ": longer than " + std::to_string(kMaxValueBytes) + " bytes");
            continue;
        }
        // The message names the pattern and leaves out the given value, which may be a secret.
        for (const Pattern &p : patterns)
            if (p.variable == name && !RE2::FullMatch(given, *p.re))
                problem("--set " + name + ": the value does not match the variable's pattern '" +
                        p.re->pattern() + "'");
        seq_->variables[size_t(index)].value = given;
    }
}

// Variables that steps capture are set too, whether [vars] declares them or not.
void Loader::captureNames(const toml::array &steps) {
    // Runs before the steps are compiled, so a command may use a variable that a later step
    // captures. Entries of the wrong shape are passed over in silence here, because step() reports
    // them with their place.
    for (const toml::node &node : steps) {
        const toml::table *step = node.as_table();
        const toml::node *capture = step ? step->get("capture") : nullptr;
        if (!capture || !capture->as_table())
            continue;
        for (auto &&[key, value] : *capture->as_table()) {
            (void)value;
            const std::string name(key.str());
            // A name that [vars] declares keeps its entry, and with it its starting value and
            // secrecy. One known only from captures starts empty and is not secret.
            if (!ValidName(name) || name == "cycle" || seq_->variableIndex(name) >= 0)
                continue;
            if (seq_->variables.size() >= kMaxVariables) {
                problem(key.source(), "more than " + std::to_string(kMaxVariables) + " variables");
                return;
            }
            seq_->variables.push_back({name, {}, false});
        }
    }
}

// The branch of key into out, which stays where it is until the targets are resolved.
void Loader::branch(const toml::table &step, std::string_view key, size_t number, bool success,
                    Branch *out) {
    // By default a success goes on to the next step, a negative reply or a failed exchange
    // counts an error and ends the cycle.
    Branch &b = *out;
    b = Branch{};
    // The log, pause and end-line settings start unset; the error flag follows the kind of branch,
    // and the file may override it.
    b.error = !success;
    std::string next = success ? "" : "end";
    int idle = defaultIdle_;
    // The place for a later problem is narrowed as more is known: the step, then the branch's
    // table, then its 'next' value.
    toml::source_region where = step.source();
    if (const toml::node *node = step.get(key)) {
        where = node->source();
        const toml::table *t = node->as_table();
        if (!t) {
            problem(*node, "'" + std::string(key) + "' must be a table such as { next = \"end\" }");
        } else {
            knownKeys(*t, {"next", "log", "error", "pause", "end-line", "idle"},
                      "'" + std::string(key) + "'");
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
                // Checked when an idle count is given for this branch. The file's general 'idle'
                // does not cause it, as it simply goes unused by a branch to another step.
                if (next != "end")
                    problem(*t->get("idle"), "'idle' goes with next = \"end\"");
            }
        }
    }
    // An unnamed target is the following step, or the end of the cycle for the last one. With
    // three steps, number 1 goes on to the third step and number 2 to 'end'.
    if (next.empty())
        next = number + 1 < stepNames_.size() ? stepNames_[number + 1] : "end";
    if (next == "stop") {
        b.next = autotest::kHalt;
    } else if (next == "end") {
        // Idle ticks: from kIdleWrap - idle up to the wrap, so the step number stays clear of
        // the sequence's own steps (negative when there are many).
        const int steps = int(stepNames_.size());
        // An idle of 3 gives kIdleWrap - 3, from where three ticks lead up to the wrap. With 10
        // steps the largest count of the first kind is kIdleWrap - 10, which gives 10, the first
        // number past the steps. A count just above that would land on a step of the sequence and
        // is refused; one above kIdleWrap gives a negative number.
        if (idle == 0)
            b.next = 0;
        else if (idle <= kIdleWrap - steps || idle > kIdleWrap)
            b.next = kIdleWrap - idle;
        else
            problem(where, "'idle' of a sequence of " + std::to_string(steps) +
                               " steps is 0, 1 to " + std::to_string(kIdleWrap - steps) +
                               ", or more than " + std::to_string(kIdleWrap));
    } else {
        // A stand-still value until resolve() writes the number. The name may belong to a step
        // further down, so it cannot be looked up against finished steps yet.
        b.next = 0;
        targets_.push_back({&b.next, next, where});
    }
}

// Fills seq_->steps[number] and seq_->data[number] together. It expects stepNames_ to be complete,
// both vectors to have their final size and the variables to be known. Problems do not stop it, so
// one pass notes as many as it can.
void Loader::step(const toml::table &t, size_t number) {
    knownKeys(t, {"name",         "send",         "apdu",       "to",          "expect",
                  "expect-start", "sw",           "data",       "capture",     "repeat",
                  "wait-ms",      "begins-cycle", "host-lines", "result-line", "start-line",
                  "show",         "follow-up",    "on-success", "on-negative", "on-failure"},
              "step '" + stepNames_[number] + "'");
    Step &s = seq_->steps[number];
    Sequence::StepData &d = seq_->data[number];
    // The run-time methods use this number to find the StepData, so it must equal the step's
    // index.
    s.number = int(number);
    s.name = keep(stepNames_[number]);
    // Stays None for a step without 'send' or 'apdu', which can wait and branch but has no reply
    // to judge. The check near the end refuses the keys that need one.
    s.command = autotest::Command::None;
    s.work = 0;

    const std::optional<std::string> send = text(t, "send");
    const std::optional<std::string> apdu = text(t, "apdu");
    if (send && apdu)
        problem(*t.get("apdu"), "a step has 'send' or 'apdu', not both");
    if (const auto to = text(t, "to", 16)) {
        if (!apdu)
            problem(*t.get("to"), "'to' goes with 'apdu'");
        else if (*to != "icc" && *to != "sam")
            problem(*t.get("to"), "'to' is \"icc\" (the IC card) or \"sam\"");
        d.prefix = *to == "sam" ? "C91" : "C90";
    } else {
        d.prefix = "C90";
    }
    if (send || apdu) {
        const toml::node &where = *t.get(send ? "send" : "apdu");
        const std::string &source = send ? *send : *apdu;
        d.apdu = !send;
        compile(where, source, &d.command, &d.secret);
        // Without references compile() leaves at most one part, so front() below holds the entire
        // text. An empty text has no parts, counts as constant and is reported as an empty
        // command.
        const bool constant = std::all_of(d.command.begin(), d.command.end(),
                                          [](const Sequence::Part &p) { return p.variable == -1; });
        std::string literal = constant && !d.command.empty() ? d.command.front().literal : "";
        // A constant APDU is turned into its reader command now, so a wrong digit is found at
        // load. One with variables can only be checked by build(), when their values are known.
        if (constant && d.apdu) {
            std::string wrapped;
            if (!ApduCommand(d.prefix, literal, false, wrapped))
                problem(where, "'apdu' is hex digits, two a byte (spaces, commas or colons "
                               "between them)");
            literal = wrapped;
        }
        if (constant && literal.empty())
            problem(where, "the command is empty");
        if (literal.size() > LINK_MAX_COMMAND)
            problem(where, "the command is longer than a frame takes (" +
                               std::to_string(LINK_MAX_COMMAND) + " bytes)");
        // A constant command that fits the engine's command buffer is sent as the built-in
        // tests send theirs; anything else is built per exchange.
        if (constant && !literal.empty() && literal.size() < 256 &&
            literal.find('\0') == std::string::npos) {
            s.command = autotest::Command::Fixed;
            s.text = keep(literal);
        } else {
            s.command = autotest::Command::Program;
            // What is kept is the text of the file, with names in place of values, so a secret's
            // value does not get into the step.
            s.text = keep(source);
            d.program = true;
        }
    }

    d.expect = regex(t, "expect");
    d.expectStart = text(t, "expect-start").value_or("");
    if (const toml::node *node = t.get("sw")) {
        if (!apdu)
            problem(*node, "'sw' goes with 'apdu'");
        // Shared by the two forms the key may have, a single string or an array of them. A bad
        // entry is reported at its own place.
        auto add = [&](const toml::node &n) {
            const auto *s = n.as_string();
            if (!s || !ValidStatusWord(s->get()))
                problem(n, "a status word is four hex digits, 'x' for any (\"9000\", \"61xx\")");
            else
                d.statusWords.push_back(s->get());
        };
        if (const auto *a = node->as_array()) {
            for (const toml::node &n : *a)
                add(n);
            if (a->empty())
                problem(*node, "'sw' lists at least one status word");
        } else {
            add(*node);
        }
    }
    // Filled for steps without an APDU too, where judge() does not look at it.
    if (d.statusWords.empty())
        d.statusWords.push_back("9000");
    d.data = regex(t, "data");
    if (d.data && !apdu)
        problem(*t.get("data"), "'data' goes with 'apdu'");
    if (apdu && (d.expect || !d.expectStart.empty()))
        problem(*t.get(d.expect ? "expect" : "expect-start"),
                "an APDU step expects 'sw' and 'data'");

    if (const toml::node *node = t.get("capture")) {
        if (const toml::table *captures = node->as_table()) {
            for (auto &&[key, value] : *captures) {
                const std::string name(key.str());
                const toml::table *c = value.as_table();
                if (!ValidName(name) || name == "cycle" || !c) {
                    problem(key.source(), "a capture is NAME = { regex = \"...\" } or "
                                          "NAME = { slice = [FROM, LENGTH] }");
                    continue;
                }
                knownKeys(*c, {"regex", "slice"}, "capture '" + name + "'");
                // captureNames() has already added the name, so the index is valid unless the
                // limit on variables was reached; it is then -1 and the capture is dropped below.
                Sequence::StepData::Capture capture{seq_->variableIndex(name), nullptr};
                capture.regex = regex(*c, "regex");
                if (const toml::node *slice = c->get("slice")) {
                    const toml::array *a = slice->as_array();
                    const auto *from = a && a->size() == 2 ? a->get(0)->as_integer() : nullptr;
                    const auto *length = a && a->size() == 2 ? a->get(1)->as_integer() : nullptr;
                    // from is held below the engine's reply size, since a slice that starts later
                    // could find nothing. Testing the 64-bit values first keeps the casts to int
                    // from losing digits.
                    if (!from || !length || from->get() < 0 ||
                        from->get() >= int64_t(autotest::kReplyBytes) || length->get() < 1 ||
                        length->get() > int64_t(kMaxValueBytes)) {
                        problem(*slice, "'slice' is [FROM, LENGTH]: FROM 0 to 511, LENGTH 1 to " +
                                            std::to_string(kMaxValueBytes));
                        continue;
                    }
                    capture.from = int(from->get());
                    capture.length = int(length->get());
                    if (capture.regex)
                        problem(*slice, "a capture has 'regex' or 'slice', not both");
                } else if (!capture.regex && !c->get("regex")) {
                    problem(value, "a capture needs 'regex' or 'slice'");
                    continue;
                }
                if (capture.variable >= 0 && (capture.regex || c->get("slice")))
                    d.captures.push_back(std::move(capture));
            }
        } else {
            problem(*node, "'capture' must be a table of NAME = { ... }");
        }
    }

    if (const toml::node *node = t.get("repeat")) {
        if (const toml::table *r = node->as_table()) {
            knownKeys(*r, {"until", "limit"}, "'repeat'");
            d.until = regex(*r, "until");
            if (!r->get("until"))
                problem(*node, "a repeat needs 'until', the regular expression of the reply "
                               "that ends it");
            // integer() has reported a limit of the wrong kind or range, so a message is added
            // only when the key is missing.
            if (const auto limit = integer(*r, "limit", 1, kMaxRepeat))
                d.limit = int(*limit);
            else if (!r->get("limit"))
                problem(*node, "a repeat needs a 'limit' (1 to " + std::to_string(kMaxRepeat) +
                                   " replies)");
            s.work |= autotest::kPoll;
        } else {
            problem(*node, "'repeat' must be a table { until = \"...\", limit = N }");
        }
    }
    d.waitMs = int(integer(t, "wait-ms", 0, kMaxWaitMs).value_or(0));
    if (boolean(t, "begins-cycle").value_or(false))
        s.work |= autotest::kNewCycle;
    if (boolean(t, "host-lines").value_or(false))
        s.work |= autotest::kHostLines;
    if (boolean(t, "start-line").value_or(false))
        s.work |= autotest::kStartLine;
    // The result line's label is a line of its own: its variables filled when it is written.
    if (t.get("result-line")) {
        // The label shares the treatment of log lines, so its template is found by pointer when it
        // is shown. The flag is set only with a label, and the engine is not told to show a null
        // one.
        if (const char *label = line(t, "result-line")) {
            s.work |= autotest::kResultLine;
            s.label = label;
        }
    }
    if (const auto show = text(t, "show", 32)) {
        if (*show == "tracks")
            s.work |= autotest::kTracks;
        else if (*show == "reply-data")
            s.work |= autotest::kAnswerToReset;
        else if (*show == "block-data")
            s.work |= autotest::kReadData;
        else
            problem(*t.get("show"), "'show' is \"tracks\", \"reply-data\" or \"block-data\"");
    }
    if (const toml::node *node = t.get("follow-up")) {
        const toml::table *f = node->as_table();
        if (!f) {
            problem(*node, "'follow-up' must be a table { name = \"...\", send = \"...\" }");
        } else {
            knownKeys(*f, {"name", "send", "reply-bytes", "show"}, "'follow-up'");
            const std::string name = text(*f, "name", kMaxNameBytes).value_or("");
            // This text does not go through compile(): it is kept as written, and no reference in
            // it is filled here. A zero byte is refused because the text is kept as a C string.
            const std::string command = text(*f, "send", 255).value_or("");
            if (!ValidName(name) || command.empty() || command.find('\0') != std::string::npos)
                problem(*node, "a follow-up needs a 'name' and a fixed 'send' command");
            s.second.name = keep(name);
            s.second.text = keep(command);
            // Without 'reply-bytes' the follow-up may take a reply up to the engine's full size.
            s.second.replyBytes = size_t(integer(*f, "reply-bytes", 1, autotest::kReplyBytes)
                                             .value_or(autotest::kReplyBytes));
            if (const auto show = text(*f, "show", 32)) {
                if (*show == "feed-speed")
                    s.work |= autotest::kFeedSpeed;
                else
                    problem(*f->get("show"), "a follow-up's 'show' is \"feed-speed\"");
            }
        }
    }
    // Each of these keys acts on a reply or a failed exchange, which a step without a command does
    // not have. 'on-success' is not in the list, as it is the branch such a step takes.
    if (s.command == autotest::Command::None) {
        for (const char *key : {"expect", "expect-start", "capture", "repeat", "host-lines",
                                "result-line", "show", "follow-up", "on-negative", "on-failure"})
            if (t.get(key))
                problem(*t.get(key), "'" + std::string(key) +
                                         "' needs a command ('send' or 'apdu') in its step");
    }
    // Both failing branches default to ending the cycle with an error. They are filled even for a
    // step without a command, so the struct holds defined values.
    branch(t, "on-success", number, true, &s.positive);
    branch(t, "on-negative", number, false, &s.negative);
    branch(t, "on-failure", number, false, &s.failed);
}

void Loader::resolve() {
    // Targets point into the steps, whose vector no longer grows.
    for (Target &target : targets_) {
        // The position found is the step's number, since stepNames_ is in step order. Names are
        // unique in a file that loads.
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
        // A step without a command has one way on. Its two other branches default to the end of
        // the cycle and would wrongly count as a way out.
        std::vector<int> targets = {s.positive.next};
        if (s.command != autotest::Command::None)
            targets.insert(targets.end(), {s.negative.next, s.failed.next});
        for (const int t : targets) {
            // Step 0 starts a new cycle, negative numbers are kHalt or long idles, and numbers
            // from n up are idle ticks, so all of these leave the loop. What remains is a plain
            // step of the sequence.
            if (t <= 0 || size_t(t) >= n)
                exits[i] = true;
            else
                next[i].push_back(size_t(t));
        }
    }
    // What each step leads to, by breadth-first search (at most kMaxSteps steps).
    std::vector<std::vector<bool>> reaches(n, std::vector<bool>(n, false));
    for (size_t from = 0; from < n; ++from) {
        // The start is queued but not marked as reached. reaches[v][v] therefore becomes true only
        // if some path comes back to v, which is the test for being on a loop.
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
            // Say step 1 leads to 2 and 2 back to 1, with no other branch: both reach each other,
            // none exits, and the loop is closed. If 2 also led to a step 3 that cannot return,
            // reaches[3][1] would be false and the loop of 1 open; a closed loop around 3 is then
            // reported on its own.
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

// The order here matters: the limits on size and depth come before the parser, the variables
// before the steps, and all step names before the branches. Problems that leave nothing to go on
// with return at once; others are gathered, and the decision falls near the end.
std::unique_ptr<Sequence> Loader::load(std::string_view text, const Values &values) {
    seq_ = std::make_shared<Sequence::Compiled>();
    if (text.size() > kMaxFileBytes) {
        problem("larger than " + std::to_string(kMaxFileBytes / 1024) + " KiB");
        return nullptr;
    }
    // The parser recurses once a level: a deeper file is refused before it runs.
    int deepLine = 0, deepColumn = 0;
    if (autotest::TomlTooDeep(text, autotest::kMaxTomlDepth, &deepLine, &deepColumn)) {
        diagnostics_->push_back({source_, deepLine, deepColumn,
                                 "too deeply nested (more than " +
                                     std::to_string(autotest::kMaxTomlDepth) + " levels)"});
        return nullptr;
    }
    // Declared outside the try block because the nodes read below belong to it and must live until
    // the load is done.
    toml::table root;
    try {
        root = toml::parse(text, source_);
    } catch (const toml::parse_error &e) {
        problem(e.source(), autotest::TomlMessageWithoutValues(e.description()));
        return nullptr;
    }
    knownKeys(
        root,
        {"name", "description", "idle", "cycle-fails-on", "start-line", "end-line", "vars", "step"},
        "the sequence");
    // The parameter text hides the method of that name, so the call needs this->.
    seq_->name = this->text(root, "name", kMaxNameBytes).value_or("");
    if (!ValidName(seq_->name))
        problem(root.get("name") ? root.get("name")->source() : root.source(),
                "the sequence needs a 'name' of 1 to 64 letters, digits, '_', '-' or '.'");
    // Read for its checks alone: it must be a string of allowed length, and the result is not
    // kept.
    this->text(root, "description");
    defaultIdle_ = int(integer(root, "idle", 0, kMaxIdleTicks).value_or(0));
    if (const auto fails = this->text(root, "cycle-fails-on", 32)) {
        if (*fails == "any-failure")
            seq_->table.anyFailureFailsCycle = true;
        else if (*fails != "error")
            problem(*root.get("cycle-fails-on"),
                    "'cycle-fails-on' is \"error\" or \"any-failure\"");
    }
    variables(root, values);

    const toml::node *stepsNode = root.get("step");
    const toml::array *steps = stepsNode ? stepsNode->as_array() : nullptr;
    // From here on the elements are known to be tables, which the unchecked as_table() calls below
    // rely on.
    if (!steps || steps->empty() || !steps->is_array_of_tables()) {
        problem(stepsNode ? stepsNode->source() : root.source(),
                "the sequence needs its steps as [[step]] tables");
        return nullptr;
    }
    if (steps->size() > kMaxSteps) {
        problem(*stepsNode, "more than " + std::to_string(kMaxSteps) + " steps");
        return nullptr;
    }
    // Comes after the outside values, so that those reach only declared variables, and before
    // anything is compiled, so that captured names are known to it.
    captureNames(*steps);
    for (const toml::node &node : *steps) {
        const toml::table &t = *node.as_table();
        std::string name = this->text(t, "name", kMaxNameBytes).value_or("");
        if (!ValidName(name) || name == "end" || name == "stop")
            problem(t.get("name") ? t.get("name")->source() : t.source(),
                    "a step needs a 'name' of 1 to 64 letters, digits, '_', '-' or '.', not "
                    "\"end\" or \"stop\"");
        else if (std::find(stepNames_.begin(), stepNames_.end(), name) != stepNames_.end())
            problem(*t.get("name"), "two steps are named '" + name + "'");
        // Added even when the name was refused; leaving it out would shift the numbers of the
        // steps that follow.
        stepNames_.push_back(std::move(name));
    }
    // The vectors get their final size before the first step is compiled, because targets_ holds
    // pointers into them.
    seq_->steps.resize(steps->size());
    seq_->data.resize(steps->size());
    for (size_t i = 0; i < steps->size(); ++i)
        step(*steps->get(i)->as_table(), i);
    resolve();
    // Run only on a file without problems so far: an unresolved branch still has 0 as its target,
    // which the search would take for a way out.
    if (diagnostics_->empty())
        warnOfClosedLoops(*steps);
    seq_->table.startLine = line(root, "start-line");
    seq_->table.endLine = line(root, "end-line");
    // The test is on the caller's whole list, so a load can succeed only if that list came in
    // empty.
    if (!diagnostics_->empty())
        return nullptr;
    seq_->table.test = autotest::Test::Icc;
    // Set once the steps are final, since the engine reads them through the table.
    seq_->table.steps = seq_->steps;
    seq_->table.showsCounts = true;
    seq_->table.resetsCountsOnStart = false;
    // The pointer is into the Compiled itself, which lives on the heap and is kept alive by each
    // run's c_, so handing the sequence over does not move it.
    seq_->table.name = seq_->name.c_str();
    seq_->warnings = std::move(warnings_);
    return std::unique_ptr<Sequence>(new Sequence(std::move(seq_)));
}

std::unique_ptr<Sequence> LoadText(std::string_view text, const std::string &sourceName,
                                   const Values &values, std::vector<Diagnostic> *diagnostics) {
    // Entries that were in the list before are left in their place; only those of this load are
    // sorted.
    const size_t before = diagnostics->size();
    std::unique_ptr<Sequence> s = Loader(sourceName, diagnostics).load(text, values);
    // In the file's order (a branch's target is checked once every step is known).
    std::stable_sort(diagnostics->begin() + std::ptrdiff_t(before), diagnostics->end(),
                     [](const Diagnostic &a, const Diagnostic &b) {
                         return std::pair(a.line, a.column) < std::pair(b.line, b.column);
                     });
    return s;
}

// Writes out only on success. On failure it adds one diagnostic without a line, gives false and
// leaves out as it was; the descriptor is closed on each path that opened it.
bool ReadFile(const std::string &path, std::string *out, std::vector<Diagnostic> *diagnostics) {
    auto fail = [&](const std::string &message) {
        diagnostics->push_back({path, 0, 0, message});
        return false;
    };
    // No link is followed and nothing but a regular file is read: a FIFO or device would hang
    // or never end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // ELOOP is what open() gives for a symbolic link under O_NOFOLLOW. The system's own wording
    // would speak of too many levels of links, so it gets a clearer message.
    if (fd < 0)
        return fail(errno == ELOOP ? "a symbolic link; give the file itself"
                                   : std::string(std::strerror(errno)));
    struct stat st {};
    // Asks about the open descriptor rather than the path, so the answer is about the very file
    // that is read below, even if the path is changed meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    // Refuses a large file before a byte of it is read.
    if (size_t(st.st_size) > kMaxFileBytes) {
        ::close(fd);
        return fail("larger than " + std::to_string(kMaxFileBytes / 1024) + " KiB");
    }
    std::string text;
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal may interrupt the read before it has taken anything; that is no error, and the
        // read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return fail(std::strerror(errno));
        }
        if (n == 0)
            break;
        text.append(buffer, size_t(n));
        // The size was taken before reading and the file may have grown since, so the limit is
        // applied again. The text can thus exceed it by no more than one buffer of 16384 bytes.
        if (text.size() > kMaxFileBytes) {
            ::close(fd);
            return fail("larger than " + std::to_string(kMaxFileBytes / 1024) + " KiB");
        }
    }
    ::close(fd);
    *out = std::move(text);
    return true;
}

std::unique_ptr<Sequence> Load(const std::string &path, const Values &values,
                               std::vector<Diagnostic> *diagnostics) {
    std::string text;
    if (!ReadFile(path, &text, diagnostics))
        return nullptr;
    // The path doubles as the source name, so problems of the content and problems of reading name
    // the file alike.
    return LoadText(text, path, values, diagnostics);
}

} // namespace sequence
