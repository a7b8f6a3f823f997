// What the loader makes of a sequence file and the program runs: the inner parts of
// Sequence::Compiled, shared by sequence/program.cpp and the loader. Not for other folders.
#pragma once

#include "sequence/program.h"

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sequence {

struct Sequence::Variable {
    std::string name;
    std::string value;
    bool secret = false;
};

struct Sequence::StepData {
    Template command;     // the step's send or apdu text
    bool apdu = false;    // command is hex, sent behind prefix
    std::string prefix;   // "C90" (IC card) or "C91" (SAM)
    bool secret = false;  // the command holds a secret: shown masked
    bool program = false; // built per exchange (Command::Program)
    std::unique_ptr<RE2> expect;
    std::string expectStart;
    std::vector<std::string> statusWords; // an APDU step's, "9000" by default
    std::unique_ptr<RE2> data;            // an APDU step's response data (hex)
    struct Capture {
        int variable;
        std::unique_ptr<RE2> regex; // group 1 when it has groups, else the whole match
        int from = 0, length = 0;   // without a regex: the slice
    };
    std::vector<Capture> captures;
    std::unique_ptr<RE2> until;
    int limit = 0;
    int waitMs = 0;
};

// What the loader made. The table's pointers point into steps and strings; nothing here changes
// once the load is done.
struct Sequence::Compiled {
    std::string name;
    std::vector<Variable> variables; // with the values the load gave them
    std::vector<StepData> data;      // by step number
    std::vector<autotest::Step> steps;
    std::vector<std::unique_ptr<std::string>> strings; // what the table's pointers point to
    std::unordered_map<const char *, Template> lines;  // the table's lines, compiled
    autotest::Table table{};                           // without a program: each run names its own
    std::vector<Diagnostic> warnings;                  // what --check says of a good file

    int variableIndex(std::string_view name) const {
        for (size_t i = 0; i < variables.size(); ++i)
            if (variables[i].name == name)
                return int(i);
        return -1;
    }
};

// The reader command of an APDU text: prefix and the hex digits, upper case, without the
// spaces, commas and colons between them. False for any other character or an odd digit count.
// With keepStars a '*' (a masked secret) counts as a digit.
bool ApduCommand(const std::string &prefix, const std::string &hex, bool keepStars,
                 std::string &out);

} // namespace sequence
