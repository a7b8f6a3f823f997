// What every reader of a TOML file (a sequence, a rack file) does before and after the TOML
// parser: a pre-scan that refuses nesting deeper than kMaxTomlDepth (the parser recurses once a
// level, so a deep file would overflow the stack), and the parser's messages without the file's
// values in them. No Qt, no TOML parser.
#pragma once

#include <string>
#include <string_view>

namespace autotest {

// The deepest a value may sit: each part of a dotted key, each part of a table header ([[x]] one
// more for its array), each array and each inline table the value is in counts one level.
// `a.b.c = 1` is 3 levels deep, `[[step]]` then `capture = { id = { slice = [5, 8] } }` is 5.
constexpr int kMaxTomlDepth = 32;

// Where the text first goes deeper than maxDepth: line and column from 1 (columns in
// characters, as the parser counts them). False when it goes no deeper. Strings, quoted keys and
// comments nest nothing, whatever brackets or dots they hold. One pass, no recursion; text that
// is not TOML is left to the parser.
bool TomlTooDeep(std::string_view text, int maxDepth, int *line, int *column);

// A message of the TOML parser with what it quotes from the file left out ("'4711...' is not
// representable in 64 bits" is "'...' is not representable in 64 bits"): only a quoted single
// character of the syntax ('=', ']') or a line break or tab ('\n') stays, so no part of a value
// does.
std::string TomlMessageWithoutValues(std::string_view message);

} // namespace autotest
