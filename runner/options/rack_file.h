// A rack file: the readers one quilmark-autotest process runs at once, each with its port, its
// test and the test's options, in TOML ([defaults] and [[reader]] tables). Its keys are the option
// table's (runner/options/option_table.h) and every value goes through its option's own parser, so
// a rack file has the command line's grammar and refusals; what cannot be used is refused before
// anything opens, with the file, line and column. A rack file is untrusted input: its size and its
// readers are bounded, it is opened without following a link at its name, and no key value is ever
// echoed. No Qt.
#pragma once

#include "runner/options/options.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

constexpr size_t kMaxRackFileBytes = size_t(1) << 20;
constexpr size_t kMaxRackReaders = 256;
constexpr size_t kMaxReaderIdBytes = 128;

struct RackReader {
    std::string id;     // the operator's name for the reader, as in the file
    std::string folder; // id made safe as a folder name (FolderName)
    Options options;    // its port, test and the test's options; no output files
};

struct Rack {
    std::vector<RackReader> readers; // in the file's order
    std::string sha256;              // of the file's bytes as LoadRack read them
};

// The rack file at path (UTF-8), read without following a link at its name, at most
// kMaxRackFileBytes. False with "PATH: reason" or "PATH:LINE:COLUMN: reason" in error.
bool LoadRack(const std::string &path, Rack *rack, std::string *error);
// The rack file's text; name is how messages call it.
bool ParseRack(std::string_view text, const std::string &name, Rack *rack, std::string *error);

// id as a folder name: ASCII letters, digits, '.', '-' and '_' kept, every other byte '_'
// ("bench-3/slot-1" is "bench-3_slot-1"). "" for an id that makes no folder: empty, "." or "..",
// or one ending in '.' (which Windows drops, so it would be another reader's folder).
std::string FolderName(std::string_view id);

} // namespace runner
