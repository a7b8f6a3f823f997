// Reading and compiling a test sequence file: a TOML file of named steps becomes a Sequence
// (sequence/program.h) whose engine table the auto-test engine runs like the built-in tests. A
// file is untrusted input: its size, its steps, variables, values, regular expressions and
// commands are bounded, and every problem is reported as FILE:LINE:COLUMN: message. No Qt.
#pragma once

#include "sequence/program.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sequence {

// Values given for variables from outside the file (--set, a rack file), by name.
using Values = std::map<std::string, std::string>;

// Reads and compiles the file at path: a regular file (not a link) of at most kMaxFileBytes.
// values override the file's defaults; a value for a variable the file does not declare, or one
// its pattern refuses, is a problem too. Null with every problem found in diagnostics (at most
// 100) when the file is not good.
std::unique_ptr<Sequence> Load(const std::string &path, const Values &values,
                               std::vector<Diagnostic> *diagnostics);
// The bytes of the file at path as Load reads them; false with the problem in diagnostics.
bool ReadFile(const std::string &path, std::string *text, std::vector<Diagnostic> *diagnostics);
// The same for a file's text; sourceName stands for the file in the diagnostics.
std::unique_ptr<Sequence> LoadText(std::string_view text, const std::string &sourceName,
                                   const Values &values, std::vector<Diagnostic> *diagnostics);

} // namespace sequence
