// Test sequences of one's own: a TOML file of named steps compiled into an engine table that the
// auto-test engine runs like the built-in tests. The loader (sequence/loader.h) reads and compiles
// a file; the program (sequence/program.h) is the Sequence it makes, which owns the table, its
// steps and everything they point to. No Qt.
#pragma once

#include "sequence/loader.h"  // IWYU pragma: export
#include "sequence/program.h" // IWYU pragma: export
