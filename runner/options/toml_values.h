// A rack file's TOML values as the option table takes them, for the rack file's reader. toml++ is
// included here alone, with parse errors as values, not exceptions.
#pragma once

#include "runner/options/option_table.h"

#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <string>
#include <string_view>

namespace runner {

// A rack key's TOML type in words, as its option takes it ("an integer").
const char *KindName(OptionKind kind);
// Whether node is of the type kind takes.
bool OfKind(const toml::node &node, OptionKind kind);
// A value as its option takes it: a rack file's integer, number, flag or string as it is.
OptionValue ValueOf(const toml::node &node);
// A key as the file names it, in a message: bounded and without its bytes from outside.
std::string KeyName(std::string_view key);

} // namespace runner
