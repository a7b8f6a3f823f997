// quilmark-autotest's options in one table: each option's name, the kind of its value, where it
// may be given (for one reader, for one reader's output files, or for the program), its key in a
// rack file, its lines of --help and the function that takes its value. The command line's
// parser, the usage text, a rack file's keys and the scope checks all read this table, so a new
// option is one row. Pure: nothing is printed or opened here.
#pragma once

#include "runner/options/options.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace runner {

enum class OptionKind {
    Flag,    // no value; in a rack file true or false
    Integer, // in a rack file an integer
    Number,  // in a rack file an integer or a float
    Text,    // in a rack file a string
    List,    // one or more words up to the next option (--merge)
    Pair,    // NAME=VALUE, repeatable, each name once (--set); in a rack file a table of strings
    Stop,    // --help, --version: the parser stops there
};

enum class OptionScope {
    Reader,       // what one reader runs with: in a rack file, not beside --rack
    ReaderOutput, // one reader's output files: not with --rack (each reader's go under --out)
    Program,      // what the program does: the rack, the merge, the metrics, the operator
};

// One option's value, from the command line (text only) or from a rack file (the TOML value as
// it is: an integer, a number, a string or a flag).
struct OptionValue {
    const char *text = nullptr; // the word after the option, or a string; nullptr: none
    std::optional<long long> integer;
    std::optional<double> number;
    bool flag = true;
};

struct OptionSpec {
    std::string_view name; // "--max-polls"
    std::string_view args; // its value in --help ("N"), "" for a flag
    OptionKind kind;
    OptionScope scope;
    std::string_view rackKey; // "max_polls"; "" when a rack file does not take it
    bool rfOnly;              // for the RF test (--test rf) alone
    // Takes the value into o; false when it is refused, with the reason after the option's name
    // in *why, or, when set leaves *why empty, with refusal.
    bool (*set)(const OptionValue &value, Options &o, std::string *why);
    std::string_view refusal; // " needs a positive number"
    std::string_view help;    // its --help lines, '\n' between them
};

// Every option, in the order of --help.
std::span<const OptionSpec> OptionTable();
// The option of a command-line word ("-h" is --help), or of a rack file's key; nullptr: none.
const OptionSpec *FindOption(std::string_view name);
const OptionSpec *FindRackKey(std::string_view key);

// Takes value into o; false with the message, which names the option as name does (the option's
// own name on the command line, its key in a rack file).
bool ApplyOption(const OptionSpec &spec, const OptionValue &value, Options &o,
                 std::string_view name, std::string *error);

// Why an RF option (given as name) has no place in a run of another test or of a sequence; rack:
// the other options named by their rack keys.
std::string RfOnlyRefusal(std::string_view name, bool sequence, bool rack);

} // namespace runner
