// A loaded test sequence as the auto-test engine runs it: the Sequence owns its engine table and
// is the table's StepProgram. It builds the commands from variables (secrets masked in what is
// shown), judges replies by the steps' expectations, captures values into variables and fills the
// lines. The loader (sequence/loader.h) makes it; what it made is shared read-only by every run.
// No Qt.
#pragma once

#include "autotest/engine.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sequence {

// The bounds of a file and of what it can make the engine do.
constexpr size_t kMaxFileBytes = 256 * 1024;
constexpr size_t kMaxSteps = 256;
constexpr size_t kMaxVariables = 64;
constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxValueBytes = 256;   // a variable's value, given or captured
constexpr size_t kMaxTextBytes = 1024;   // a command, line or regular expression in the file
constexpr size_t kMaxLineBytes = 2048;   // a log line with its variables filled
constexpr int kMaxRegexMemory = 1 << 20; // each compiled regular expression
constexpr int kMaxRepeat = 10000000;     // a repeat's limit: the commands it sends in a row
constexpr int kMaxWaitMs = 60000;
constexpr int kMaxIdleTicks = 100000;

// One problem of a file. line and column count from 1; 0 when the problem has no place in the
// file (a --set value, a file that cannot be read).
struct Diagnostic {
    std::string file;
    int line = 0;
    int column = 0;
    std::string message;
    // "FILE:LINE:COLUMN: message", or "FILE: message" without a place.
    std::string text() const;
};

// A compiled sequence and one run's state of it. What the loader made (the steps, the lines, the
// regular expressions) is shared by every run of it and never changes after the load, so runs on
// other threads use it at once (RE2 matches from many threads); each run has its own variables'
// values and its own buffers.
class Sequence final : public autotest::StepProgram {
  public:
    ~Sequence() override;
    Sequence(const Sequence &) = delete;
    Sequence &operator=(const Sequence &) = delete;

    // Another run of this sequence for another engine: its compiled steps shared, read-only, its
    // variables as the load left them.
    std::unique_ptr<Sequence> another() const;

    // The engine's table. One engine at a time: the captured values are this run's.
    const autotest::Table &table() const { return table_; }
    const std::string &name() const;
    // What is not wrong but likely a mistake: steps that branch only among themselves.
    const std::vector<Diagnostic> &warnings() const;
    // A variable's value now (captured or given), or null for a name the sequence lacks.
    const std::string *value(std::string_view name) const;
    // Whether the sequence declares the variable name secret (false for a name it lacks).
    bool secret(std::string_view name) const;

    // StepProgram.
    bool build(const autotest::Step &step, int cycle, std::string_view *command,
               std::string_view *shown) override;
    autotest::Outcome judge(const autotest::Step &step, const char *reply, int length) override;
    bool repeatEnds(const autotest::Step &step, const char *reply, int length) override;
    int repeatLimit(const autotest::Step &step) override;
    void take(const autotest::Step &step, const char *reply, int length) override;
    std::string text(const char *line, int cycle) override;
    int pauseMs(const autotest::Step &step) override;
    std::span<const std::string> statusWords(const autotest::Step &step) override;

  private:
    friend class Loader;
    // Defined in sequence/compiled.h, which the program and the loader share.
    struct StepData;
    struct Variable;
    struct Compiled;

    // A text with its ${name} references: literal parts and variable indices in turn.
    struct Part {
        std::string literal;
        int variable = -1; // -1: the literal; kCycle: the cycle number
    };
    static constexpr int kCycle = -2;
    using Template = std::vector<Part>;

    explicit Sequence(std::shared_ptr<const Compiled> compiled);
    void expand(const Template &t, int cycle, bool masked, std::string &out) const;
    void expandText(std::string_view text, int cycle, std::string &out) const;

    std::shared_ptr<const Compiled> c_;
    std::vector<std::string> values_;       // the variables' values now, by index
    autotest::Table table_{};               // the compiled table with this run as its program
    std::string command_, shown_, scratch_; // reused by build()
};

} // namespace sequence
