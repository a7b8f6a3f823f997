// Reading a sequence file and compiling its top table, its variables and the values in it; each
// step is compiled in loader_steps.cpp.
#include "sequence/loader.h"

#include "sequence/loader_internal.h"

#include "autotest/tomlscan.h"
#include "files/read.h"

#include <algorithm>

namespace sequence {

namespace {

// A regular expression of the file over reply bytes, its memory bounded.
std::unique_ptr<RE2> Compile(std::string_view pattern, std::string *error) {
    RE2::Options options;
    options.set_max_mem(kMaxRegexMemory);
    // RE2 would print the error by itself; here it goes back through error, so that regex() can
    // report it at the pattern's place in the file.
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingLatin1); // replies are bytes
    // '.' matches a newline byte too, so "A.B" matches the reply bytes 41 0A 42.
    options.set_dot_nl(true);
    auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re->ok()) {
        *error = re->error();
        return nullptr;
    }
    return re;
}

} // namespace

// Each key outside allowed is reported at its own place. The value readers below take a missing
// key as nullopt without a word, so a misspelled optional key would go unnoticed without this
// check. A new key must be added to the caller's list as well as read.
void Loader::knownKeys(const toml::table &table, std::initializer_list<std::string_view> allowed,
                       const std::string &what) {
    for (auto &&[key, value] : table) {
        (void)value;
        if (std::find(allowed.begin(), allowed.end(), key.str()) == allowed.end())
            problem(key.source(), "unknown key '" + std::string(key.str()) + "' in " + what);
    }
}

// Nullopt means that key is absent, which is no problem here, or that its value was refused and a
// problem noted. Callers may therefore supply a default with value_or: after a refused value the
// default lets the loading go on, and load() still returns null at the end because diagnostics_ is
// not empty.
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
    // max counts bytes, not characters, and a text of exactly max bytes passes.
    if (s->get().size() > max) {
        problem(*node,
                "'" + std::string(key) + "' is longer than " + std::to_string(max) + " bytes");
        return std::nullopt;
    }
    return s->get();
}

// Both bounds are allowed values. A float is refused even when it is whole: with low 0 and high
// 10, 10 passes, while 11 and 10.0 get the same message.
std::optional<int64_t> Loader::integer(const toml::table &table, std::string_view key, int64_t low,
                                       int64_t high) {
    const toml::node *node = table.get(key);
    if (!node)
        return std::nullopt;
    const auto *n = node->as_integer();
    if (!n || n->get() < low || n->get() > high) {
        problem(*node, Quoted(key) + " must be a whole number from " + std::to_string(low) +
                           " to " + std::to_string(high));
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

// Null means that the key is absent or that a problem was noted for it. A caller that requires the
// key tells the two apart with table.get(key), as repeat() and capture() do, so that a pattern
// that does not compile is not reported as missing as well.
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

// Cuts text into parts: a literal with index -1, or an empty literal with a variable's index. With
// 'a' as variable 0, "C${a}$$x" becomes {"C", -1}, {"", 0}, {"$x", -1}. Neighbouring literal text
// is gathered into one part, so a text without references gives one part and an empty text none;
// compileCommand() counts on that. secret may be null; it is set to true but not back to false, so
// the caller provides its first value.
bool Loader::compile(const toml::node &where, std::string_view text, Sequence::Template *out,
                     bool *secret) {
    out->clear();
    std::string literal;
    size_t i = 0;
    bool good = true;
    while (i < text.size()) {
        // Tested before '${', so that "$${a}" is the literal "${a}" and not a reference. A '$'
        // before any other character, or at the end, stands for itself.
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '$') {
            literal += '$';
            i += 2;
            continue;
        }
        if (text[i] != '$' || i + 1 >= text.size() || text[i + 1] != '{') {
            literal += text[i++];
            continue;
        }
        // The name runs to the first '}' and so cannot hold one. Without a '}' the scan ends here,
        // with the parts found so far left in out.
        const size_t close = text.find('}', i + 2);
        if (close == std::string_view::npos) {
            problem(where, "'${' without its '}'");
            return false;
        }
        const std::string name(text.substr(i + 2, close - i - 2));
        // 'cycle' is not an entry of seq_->variables but has an index of its own, which is why
        // variables() and captureNames() do not let the name be taken.
        int index = Sequence::kCycle;
        if (name != "cycle") {
            index = seq_->variableIndex(name);
            if (index < 0) {
                // The scan goes on after an unknown name, so that further ones in the same text
                // are reported too. The part added below then has a negative index, but the
                // template is dropped with the failed load.
                problem(where, "variable '" + name +
                                   "' is never set: not in [vars], and no step captures it");
                good = false;
            } else if (secret && seq_->variables[size_t(index)].secret) {
                *secret = true;
            }
        }
        if (!literal.empty())
            out->push_back({std::move(literal), -1});
        // A moved-from string has no specified content, so it is emptied before the next literal
        // is gathered.
        literal.clear();
        out->push_back({{}, index});
        i = close + 1;
    }
    if (!literal.empty())
        out->push_back({std::move(literal), -1});
    return good;
}

// The caller stores the returned pointer, and the compiled template is filed under the same
// pointer in seq_->lines. Null when the key is absent or its value was refused. The result of
// compile() is not needed, since it has noted any problem itself.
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

// The table's own values come first, then the given ones over them. This runs before
// captureNames(), so seq_->variables holds just the names of [vars] here, and a value given for a
// variable that is set by a capture alone is refused as unknown.
void Loader::variables(const toml::table &root, const Values &values) {
    struct Pattern {
        std::string variable;
        std::unique_ptr<RE2> re;
    };
    // Held until the given values are checked below. The compiled sequence does not receive these
    // patterns, so they do not bind what steps capture later.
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
                // Stops at the first variable too many, so the limit is reported once and not
                // again for each name left.
                if (seq_->variables.size() >= kMaxVariables) {
                    problem(key.source(),
                            "more than " + std::to_string(kMaxVariables) + " variables");
                    break;
                }
                Sequence::Variable v{name, {}, false};
                if (const auto *s = value.as_string()) {
                    v.value = s->get();
                } else if (const auto *n = value.as_integer()) {
                    // The number's value is kept, not its spelling: 0x10 becomes "16". Digits that
                    // must stay as written need a string.
                    v.value = std::to_string(n->get());
                } else if (const auto *t = value.as_table()) {
                    knownKeys(*t, {"value", "secret", "pattern"}, "variable '" + name + "'");
                    v.value = text(*t, "value", kMaxValueBytes).value_or("");
                    v.secret = boolean(*t, "secret").value_or(false);
                    if (auto re = regex(*t, "pattern")) {
                        // The default may fail its pattern as long as a value is given from
                        // outside, which is checked further down. So { pattern = "[0-9]{4}" }
                        // without a 'value' makes the variable required: its empty default does
                        // not match, and without --set that is a problem.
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
                // This catches the plain string, whose length has not been checked yet; in the
                // table form text() has already refused a value that is too long.
                if (v.value.size() > kMaxValueBytes)
                    problem(value, "the value of '" + name + "' is longer than " +
                                       std::to_string(kMaxValueBytes) + " bytes");
                declared_.insert(name);
                seq_->variables.push_back(std::move(v));
            }
        }
    }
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
        // A given value replaces the default and so must meet the same pattern, over its whole
        // length. After a mismatch it is still assigned, but the noted problem makes the load
        // fail.
        for (const Pattern &p : patterns)
            if (p.variable == name && !RE2::FullMatch(given, *p.re))
                problem("--set " + name + ": the value does not match the variable's pattern '" +
                        p.re->pattern() + "'");
        seq_->variables[size_t(index)].value = given;
    }
}

// Variables that steps capture are set too, whether [vars] declares them or not.
void Loader::captureNames(const toml::array &steps) {
    // This runs before any step is compiled, so that a step may use a variable that a later step
    // captures. Faulty captures are passed over silently here, because capture() reports them. A
    // name from [vars] keeps its value and its secret mark; a new one starts empty and not secret.
    for (const toml::node &node : steps) {
        const toml::table *step = node.as_table();
        const toml::node *capture = step ? step->get("capture") : nullptr;
        if (!capture || !capture->as_table())
            continue;
        for (auto &&[key, value] : *capture->as_table()) {
            (void)value;
            const std::string name(key.str());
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

// Every step's name first, so that a branch may name a later step.
void Loader::stepNames(const toml::array &steps) {
    for (const toml::node &node : steps) {
        // load() has made sure that each node is a table, hence the dereference without a check.
        const toml::table &t = *node.as_table();
        std::string name = this->text(t, "name", kMaxNameBytes).value_or("");
        // "end" and "stop" have a meaning of their own as branch targets, so a step with such a
        // name could not be reached by it.
        if (!ValidName(name) || name == "end" || name == "stop")
            problem(t.get("name") ? t.get("name")->source() : t.source(),
                    "a step needs a 'name' of 1 to 64 letters, digits, '_', '-' or '.', not "
                    "\"end\" or \"stop\"");
        else if (std::find(stepNames_.begin(), stepNames_.end(), name) != stepNames_.end())
            problem(*t.get("name"), "two steps are named '" + name + "'");
        // A faulty or repeated name is added too: entry i must remain the name of step i, since
        // step(), branch() and resolve() go by position.
        stepNames_.push_back(std::move(name));
    }
}

// The order matters: the default idle ticks, the variables, the captured names and the step names
// must be known before the first step is compiled, and branch targets are filled in after the
// last. Most problems do not stop the work, so that one load can list many; the early returns are
// for a text or a step list that the rest cannot work on.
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
    seq_->name = this->text(root, "name", kMaxNameBytes).value_or("");
    if (!ValidName(seq_->name))
        problem(root.get("name") ? root.get("name")->source() : root.source(),
                "the sequence needs a 'name' of 1 to 64 letters, digits, '_', '-' or '.'");
    // Checked for its type and length; the text itself is not kept.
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
    if (!steps || steps->empty() || !steps->is_array_of_tables()) {
        problem(stepsNode ? stepsNode->source() : root.source(),
                "the sequence needs its steps as [[step]] tables");
        return nullptr;
    }
    if (steps->size() > kMaxSteps) {
        problem(*stepsNode, "more than " + std::to_string(kMaxSteps) + " steps");
        return nullptr;
    }
    captureNames(*steps);
    stepNames(*steps);
    // Sized once, before the first step: branch() puts pointers to fields of these steps into
    // targets_, and a growing vector would leave them dangling. data runs parallel to steps, with
    // the same index.
    seq_->steps.resize(steps->size());
    seq_->data.resize(steps->size());
    for (size_t i = 0; i < steps->size(); ++i)
        step(*steps->get(i)->as_table(), i);
    resolve();
    // Skipped after a problem: a target that names no step is left at 0, which the search would
    // take for a way back to the first step.
    if (diagnostics_->empty())
        warnOfClosedLoops(*steps);
    // Compiled after captureNames(), so these lines may also refer to variables that a step
    // captures.
    seq_->table.startLine = line(root, "start-line");
    seq_->table.endLine = line(root, "end-line");
    if (!diagnostics_->empty())
        return nullptr;
    seq_->table.test = autotest::Test::Icc;
    seq_->table.steps = seq_->steps;
    seq_->table.showsCounts = true;
    seq_->table.resetsCountsOnStart = false;
    // Points into seq_->name, which must not change from here on. Moving seq_ below moves the
    // shared pointer, not the object it points to.
    seq_->table.name = seq_->name.c_str();
    seq_->warnings = std::move(warnings_);
    return std::unique_ptr<Sequence>(new Sequence(std::move(seq_)));
}

std::unique_ptr<Sequence> LoadText(std::string_view text, const std::string &sourceName,
                                   const Values &values, std::vector<Diagnostic> *diagnostics) {
    // An index and not an iterator, since the loader's push_back could invalidate one. Entries the
    // caller already had stay in front, unsorted.
    const size_t before = diagnostics->size();
    std::unique_ptr<Sequence> s = Loader(sourceName, diagnostics).load(text, values);
    // In the file's order (a branch's target is checked once every step is known).
    std::stable_sort(diagnostics->begin() + std::ptrdiff_t(before), diagnostics->end(),
                     [](const Diagnostic &a, const Diagnostic &b) {
                         return std::pair(a.line, a.column) < std::pair(b.line, b.column);
                     });
    return s;
}

bool ReadFile(const std::string &path, std::string *out, std::vector<Diagnostic> *diagnostics) {
    // No link is followed and nothing but a regular file is read: a FIFO or device would hang
    // or never end. The texts are the sequence format's own.
    files::ReadFailure f;
    if (files::ReadRegularFile(path, kMaxFileBytes, out, &f))
        return true;
    const std::string message = f.fault == files::ReadFault::Link
                                    ? "a symbolic link; give the file itself"
                                : f.fault == files::ReadFault::TooLarge
                                    ? "larger than " + std::to_string(kMaxFileBytes / 1024) + " KiB"
                                : f.fault == files::ReadFault::NotRegular ? f.reason
                                                                          : f.system;
    // Line and column 0 stand for the file as a whole, as in the loader's problems that have no
    // place.
    diagnostics->push_back({path, 0, 0, message});
    return false;
}

std::unique_ptr<Sequence> Load(const std::string &path, const Values &values,
                               std::vector<Diagnostic> *diagnostics) {
    std::string text;
    if (!ReadFile(path, &text, diagnostics))
        return nullptr;
    return LoadText(text, path, values, diagnostics);
}

} // namespace sequence
