/*
 * Matches parsed TOML nodes to option kinds, and turns nodes into option values and keys into text
 * fit for a message.
 */
#include "runner/options/toml_values.h"

#include <cctype>

namespace runner {

const char *KindName(OptionKind kind) {
    switch (kind) {
    case OptionKind::Integer:
        return "an integer";
    case OptionKind::Flag:
        return "true or false";
    case OptionKind::Number:
        return "a number";
    default:
        return "a string";
    }
}

bool OfKind(const toml::node &node, OptionKind kind) {
    switch (kind) {
    case OptionKind::Integer:
        return node.is_integer();
    case OptionKind::Flag:
        return node.is_boolean();
    // True for integers and floats alike, so 5 passes here, while 5.0 is no Integer.
    case OptionKind::Number:
        return node.is_number();
    default:
        return node.is_string();
    }
}

OptionValue ValueOf(const toml::node &node) {
    OptionValue v;
    if (const auto *i = node.as_integer()) {
        v.integer = i->get();
        // Filled as well, so a Number option written as 5 finds 5.0 here.
        v.number = double(i->get());
    } else if (const auto *f = node.as_floating_point()) {
        v.number = f->get();
    } else if (const auto *b = node.as_boolean()) {
        v.flag = b->get();
    } else if (const auto *t = node.as_string()) {
        v.text = t->get().c_str();
    }
    // A date, array or table matches no branch and leaves v as constructed.
    return v;
}

std::string KeyName(std::string_view key) {
    std::string name;
    // The cast keeps bytes above 127 from reaching isalnum as negatives, which is undefined; "a b"
    // becomes "a?b".
    for (const char c : key.substr(0, 64))
        name += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '?';
    return key.size() > 64 ? name + "..." : name;
}

} // namespace runner
