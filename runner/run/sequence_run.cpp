/*
 * Turns sequence files into tables for the engine, either one file at a time or through a cache
 * for many readers, and checks a file without running it. Both loading paths read the text first,
 * then compile and hash that same text. What they return is a Loaded, which owns its sequence and
 * so keeps the table it hands out alive. Failures travel as a list of diagnostics, joined into one
 * text only when there is no sequence to return.
 */
#include "runner/run/sequence_run.h"

#include "files/sha256.h"
#include "runner/run/exitstatus.h"
#include "runner/terminal/terminal.h"
#include "sequence/sequence.h"

#include <cstdio>

namespace runner {

namespace {

class Loaded final : public RunSequence {
  public:
    Loaded(std::unique_ptr<sequence::Sequence> s, std::string sha256)
        : sequence_(std::move(s)), sha256_(std::move(sha256)) {}
    const autotest::Table &table() const override { return sequence_->table(); }
    bool secret(const std::string &name) const override { return sequence_->secret(name); }
    const std::string &sha256() const override { return sha256_; }

  private:
    std::unique_ptr<sequence::Sequence> sequence_;
    std::string sha256_;
};

// Newlines go between problems and not after the last, so callers add their own ending.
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
    // Read once: the hash is of the bytes compiled, not of what is at the name later.
    std::vector<sequence::Diagnostic> problems;
    std::string text;
    std::unique_ptr<sequence::Sequence> s;
    // A failed read leaves s null, so unreadable and uncompilable files share the one error path
    // below.
    if (sequence::ReadFile(path, &text, &problems))
        s = sequence::LoadText(text, path, values, &problems);
    if (!s) {
        *error = Lines(problems);
        return nullptr;
    }
    return std::make_unique<Loaded>(std::move(s), files::Sha256Hex(text));
}

// Each compiled sequence by its file's text and the values it was loaded with; it stays as its
// first run, which the readers' runs share.
struct SequenceLoader::Cache {
    std::map<std::string, std::unique_ptr<sequence::Sequence>> byText;
};

SequenceLoader::SequenceLoader() : cache_(std::make_unique<Cache>()) {}
// Defined here because unique_ptr needs the whole of Cache to delete it, and the header only
// declares it.
SequenceLoader::~SequenceLoader() = default;

size_t SequenceLoader::compiled() const {
    return cache_->byText.size();
}

std::unique_ptr<RunSequence>
SequenceLoader::load(const std::string &path, const SequenceValues &values, std::string *error) {
    std::vector<sequence::Diagnostic> problems;
    std::string text;
    if (!sequence::ReadFile(path, &text, &problems)) {
        *error = Lines(problems);
        return nullptr;
    }
    // The key: every value with its length, then the text, so no two keys run together.
    std::string key;
    // The map is sorted by name, so equal values give equal keys in whatever order they were set:
    // a=12 adds "1:a2:12". The path is left out, which lets copies of a file share one entry.
    for (const auto &[name, value] : values)
        key +=
            std::to_string(name.size()) + ":" + name + std::to_string(value.size()) + ":" + value;
    key += "|" + text;
    auto found = cache_->byText.find(key);
    if (found == cache_->byText.end()) {
        // Only successes are stored: a bad file is compiled again for the next reader, and its
        // problems are reported under that reader's path.
        std::unique_ptr<sequence::Sequence> s = sequence::LoadText(text, path, values, &problems);
        if (!s) {
            *error = Lines(problems);
            return nullptr;
        }
        found = cache_->byText.emplace(std::move(key), std::move(s)).first;
    }
    // The cached sequence itself is not handed out; each caller gets another run of it, with the
    // hash of the text just read.
    return std::make_unique<Loaded>(found->second->another(), files::Sha256Hex(text));
}

int CheckSequence(const std::string &path, const SequenceValues &values) {
    std::vector<sequence::Diagnostic> problems;
    const std::unique_ptr<sequence::Sequence> s = sequence::Load(path, values, &problems);
    if (!s) {
        std::fprintf(stderr, "%s\n", PrintableLines(Lines(problems)).c_str());
        return kExitUsage;
    }
    for (const sequence::Diagnostic &w : s->warnings()) {
        // The prefix goes into a copy's message, so text() still puts the position in front of it.
        // Warnings do not change the exit status.
        sequence::Diagnostic shown = w;
        shown.message = "warning: " + w.message;
        std::fprintf(stderr, "%s\n", PrintableText(shown.text()).c_str());
    }
    std::printf("%s: sequence '%s', %zu steps: good\n", PrintableText(path).c_str(),
                PrintableText(s->name()).c_str(), s->table().steps.size());
    return kExitOk;
}

} // namespace runner
