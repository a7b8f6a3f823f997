// Sequence files for the runner: --sequence FILE with its --set values, --check FILE, and the
// loader a rack file's sequence key calls. Builds without sequences (the Windows runner: RE2 has
// no MinGW build) link sequence_run_none.cpp, which says so. No Qt.
#pragma once

#include "autotest/engine.h"

#include <map>
#include <memory>
#include <string>

namespace runner {

// A loaded sequence: its table, valid as long as this object, for one engine at a time.
class RunSequence {
  public:
    virtual ~RunSequence() = default;
    virtual const autotest::Table &table() const = 0;
    // Whether the sequence declares the variable name secret.
    virtual bool secret(const std::string &name) const = 0;
    // The SHA-256 of the file's bytes as they were loaded (files/sha256.h).
    virtual const std::string &sha256() const = 0;
};

using SequenceValues = std::map<std::string, std::string>;

// Whether this build runs sequence files.
bool SequencesAvailable();

// Loads the sequence file at path with values for its variables (--set, a rack file's values).
// Null when it is not good, with its problems in error, one a line (FILE:LINE:COLUMN: message).
std::unique_ptr<RunSequence> LoadRunSequence(const std::string &path, const SequenceValues &values,
                                             std::string *error);

// Loads the sequence files of a rack's readers. Readers whose files hold the same text, with the
// same values, share one compiled sequence (its steps and regular expressions, read-only), each
// with a run of its own (its variables, its buffers): a rack of many readers on one file compiles
// it once.
class SequenceLoader {
  public:
    SequenceLoader();
    ~SequenceLoader();
    SequenceLoader(const SequenceLoader &) = delete;
    SequenceLoader &operator=(const SequenceLoader &) = delete;
    // As LoadRunSequence.
    std::unique_ptr<RunSequence> load(const std::string &path, const SequenceValues &values,
                                      std::string *error);
    // How many different sequences it compiled.
    size_t compiled() const;

  private:
    struct Cache;
    std::unique_ptr<Cache> cache_;
};

// --check FILE: validates the file (and values) without a reader, prints each problem on
// standard error as FILE:LINE:COLUMN: message, and returns the exit status: 0 good, 2 not.
int CheckSequence(const std::string &path, const SequenceValues &values);

} // namespace runner
