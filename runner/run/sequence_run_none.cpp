// The runner without sequence files (the Windows build): every use says so.
#include "runner/run/exitstatus.h"
#include "runner/run/sequence_run.h"
#include "runner/terminal/printable.h"

#include <cstdio>

namespace runner {

namespace {
const char kNotAvailable[] = "sequence files are not available in this build of "
                             "quilmark-autotest (it has no regular expression engine)";
}

bool SequencesAvailable() {
    return false;
}

// The file is not opened and the values are ignored; callers meet the same null and error text as
// for a bad file.
std::unique_ptr<RunSequence> LoadRunSequence(const std::string &path, const SequenceValues &,
                                             std::string *error) {
    *error = path + ": " + kNotAvailable;
    return nullptr;
}

// Empty, but it must be defined: the header's unique_ptr member needs a complete type to create
// and delete.
struct SequenceLoader::Cache {};

SequenceLoader::SequenceLoader() : cache_(std::make_unique<Cache>()) {}
SequenceLoader::~SequenceLoader() = default;

size_t SequenceLoader::compiled() const {
    return 0;
}

// Nothing reaches the cache, so compiled() is rightly 0 however often this is called.
std::unique_ptr<RunSequence>
SequenceLoader::load(const std::string &path, const SequenceValues &values, std::string *error) {
    return LoadRunSequence(path, values, error);
}

// The same status as for a file that fails its check.
int CheckSequence(const std::string &path, const SequenceValues &) {
    std::fprintf(stderr, "%s: %s\n", PrintableText(path).c_str(), kNotAvailable);
    return kExitUsage;
}

} // namespace runner
