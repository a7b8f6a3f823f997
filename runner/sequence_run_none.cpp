// The runner without sequence files (the Windows build): every use says so.
#include "runner/exitstatus.h"
#include "runner/reports.h"
#include "runner/sequence_run.h"

#include <cstdio>

namespace runner {

namespace {
const char kNotAvailable[] = "sequence files are not available in this build of "
                             "quilmark-autotest (it has no regular expression engine)";
}

bool SequencesAvailable() {
    return false;
}

// Fails whatever the path, without opening the file. The path goes into *error as it is, so
// whoever prints it must make it printable.
std::unique_ptr<RunSequence> LoadRunSequence(const std::string &path, const SequenceValues &,
                                             std::string *error) {
    *error = path + ": " + kNotAvailable;
    return nullptr;
}

// Ends with the status a bad file gets where sequences are supported, so a caller sees a failed
// check.
int CheckSequence(const std::string &path, const SequenceValues &) {
    std::fprintf(stderr, "%s: %s\n", PrintableText(path).c_str(), kNotAvailable);
    return kExitUsage;
}

} // namespace runner
