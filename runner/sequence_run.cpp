/*
 * Turns a sequence file into something the runner can run, or only checks it; both ways go through
 * sequence::Load. A loaded sequence is wrapped in Loaded, which hands out its table. When loading
 * fails, the diagnostics are joined into one text, which goes to the caller or to standard error.
 */
#include "runner/sequence_run.h"

#include "runner/exitstatus.h"
#include "runner/terminal.h"
#include "sequence/sequence.h"

#include <cstdio>

namespace runner {

namespace {

// Owns the sequence, so the reference from table() holds only while this object lives.
class Loaded final : public RunSequence {
  public:
    explicit Loaded(std::unique_ptr<sequence::Sequence> s) : sequence_(std::move(s)) {}
    const autotest::Table &table() const override { return sequence_->table(); }

  private:
    std::unique_ptr<sequence::Sequence> sequence_;
};

std::string Lines(const std::vector<sequence::Diagnostic> &problems) {
    std::string text;
    for (const sequence::Diagnostic &d : problems) {
        if (!text.empty())
            text += '\n';
        text += d.text();
    }
    return text;
}

} // namespace

bool SequencesAvailable() {
    return true;
}

std::unique_ptr<RunSequence> LoadRunSequence(const std::string &path, const SequenceValues &values,
                                             std::string *error) {
    std::vector<sequence::Diagnostic> problems;
    std::unique_ptr<sequence::Sequence> s = sequence::Load(path, values, &problems);
    // *error is written on failure only, and unescaped: the caller has to make it printable.
    if (!s) {
        *error = Lines(problems);
        return nullptr;
    }
    return std::make_unique<Loaded>(std::move(s));
}

int CheckSequence(const std::string &path, const SequenceValues &values) {
    std::vector<sequence::Diagnostic> problems;
    const std::unique_ptr<sequence::Sequence> s = sequence::Load(path, values, &problems);
    if (!s) {
        // PrintableText alone would turn the line feeds between the problems into visible symbols.
        std::fprintf(stderr, "%s\n", PrintableLines(Lines(problems)).c_str());
        return kExitUsage;
    }
    std::printf("%s: sequence '%s', %zu steps: good\n", PrintableText(path).c_str(),
                PrintableText(s->name()).c_str(), s->table().steps.size());
    return kExitOk;
}

} // namespace runner
