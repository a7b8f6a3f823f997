// The runner's output files, checked together before the first exchange, so that an unattended
// run never learns at its end that it cannot write what it ran for.
#pragma once

#include <string>
#include <vector>

namespace files {
class Folder;
}

namespace runner {

struct Output {
    const char *option; // "--report"
    std::string path;   // as given, UTF-8
    // The folder held open that path's file is in (files/outfile.h), nullptr: none.
    const files::Folder *in = nullptr;
};

struct OutputsCheck {
    enum Verdict {
        Usable,
        SameFile, // two options name one file
        Unusable, // an output cannot be written
    } verdict = Usable;
    std::string message; // "--report PATH: reason", naming the output as given
};

// For every output: its folder exists; what is at its name is a regular file or nothing (not a
// link, device, FIFO or folder); and a new file can be made beside it (the report's temporary
// file: TemporaryFileFits), which is removed again. Two outputs are the same file when their names
// are equal in their folders resolved (links among them followed: "./x", "x" and "link/x" for a
// link to "."; on Windows in any case), or when both are there and are one file (hard links).
// Outputs with an empty path are left out. The first problem found is returned.
OutputsCheck CheckOutputs(const std::vector<Output> &outputs);

} // namespace runner
