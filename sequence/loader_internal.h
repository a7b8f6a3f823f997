// The loader's inside, shared by sequence/loader.cpp (the file, its top table and variables, and
// the values in it), sequence/loader_steps.cpp (each step by concern) and
// sequence/loader_branches.cpp (the branches and the steps as a graph). Not for other folders:
// the public face is sequence/loader.h.
#pragma once

#include "sequence/compiled.h"
#include "sequence/loader.h"

#include <re2/re2.h>

#include <toml++/toml.h>

#include <cctype>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sequence {

constexpr size_t kMaxDiagnostics = 100;

// A sequence's, a step's, a variable's or a follow-up's name.
// A key as messages name it: 'key'. Built by appending, since GCC 12 warns falsely (-Wrestrict)
// of "'" + std::string inlined at -O3.
inline std::string Quoted(std::string_view key) {
    std::string text = "'";
    text += key;
    text += '\'';
    return text;
}

inline bool ValidName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes)
        return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
            return false;
    return true;
}

// Reading and compiling a file. Every problem is noted with its place and the loader goes on,
// so --check lists them all. The order in which the parts of a step are read is the order of
// problems that share a place, and which ones are kept past kMaxDiagnostics.
class Loader {
  public:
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

    // The values in a table (loader.cpp).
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
    const char *keep(std::string text) {
        seq_->strings.push_back(std::make_unique<std::string>(std::move(text)));
        return seq_->strings.back()->c_str();
    }
    // A line (branch log, start or end line): its references are checked now, filled when
    // written.
    const char *line(const toml::table &table, std::string_view key);

    // The file's top table (loader.cpp).
    void variables(const toml::table &root, const Values &values);
    void captureNames(const toml::array &steps);
    void stepNames(const toml::array &steps);

    // One step, by concern (loader_steps.cpp).
    void step(const toml::table &table, size_t number);
    // 'send' or 'apdu' with 'to'; true when the step has an 'apdu'.
    bool command(const toml::table &t, autotest::Step &s, Sequence::StepData &d);
    std::string apduPrefix(const toml::table &t, bool apdu);
    void compileCommand(const toml::node &where, const std::string &source, autotest::Step &s,
                        Sequence::StepData &d);
    // 'expect', 'expect-start', 'sw' and 'data': how a reply is judged.
    void judging(const toml::table &t, bool apdu, Sequence::StepData &d);
    void statusWords(const toml::node &node, bool apdu, Sequence::StepData &d);
    void captures(const toml::table &t, Sequence::StepData &d);
    void capture(const toml::key &key, const toml::node &value, Sequence::StepData &d);
    void repeat(const toml::table &t, autotest::Step &s, Sequence::StepData &d);
    // 'host-lines', 'start-line' and 'result-line': the lines a step writes.
    void lines(const toml::table &t, autotest::Step &s);
    void show(const toml::table &t, autotest::Step &s);
    void followUp(const toml::table &t, autotest::Step &s);

    // The branches and the steps as a graph (loader_branches.cpp).
    void branch(const toml::table &step, std::string_view key, size_t number, bool success,
                autotest::Branch *out);
    void resolve();
    void warnOfClosedLoops(const toml::array &steps);

    const std::string &source_;
    std::vector<Diagnostic> *diagnostics_;
    std::shared_ptr<Sequence::Compiled> seq_; // what the load makes
    std::set<std::string> declared_;          // variables of [vars]
    int defaultIdle_ = 0;
    // Branch targets by name, resolved when every step is known.
    struct Target {
        int *next;
        std::string name;
        toml::source_region where;
    };
    std::vector<Target> targets_;
    std::vector<std::string> stepNames_;
    std::vector<Diagnostic> warnings_; // of a good file
};

} // namespace sequence
