#include "autotest/tomlscan.h"

#include <cctype>
#include <vector>

namespace autotest {

namespace {

// A lexer of TOML that knows just enough to count levels: statements (a table header or
// KEY = VALUE), values, arrays and inline tables, strings and comments. Where the text is not
// TOML it skips a byte and goes on; the parser reports the text later.
class DepthScan {
  public:
    DepthScan(std::string_view text, int maxDepth) : t_(text), max_(maxDepth) {}

    bool tooDeep(int *line, int *column) {
        run();
        if (!deep_)
            return false;
        *line = deepLine_;
        *column = deepColumn_;
        return true;
    }

  private:
    enum class Mode { Statement, Value, Key, After };
    struct Open {
        char kind; // '[' an array, '{' an inline table
        int depth; // the level of the array or table itself
    };

    char at(size_t offset = 0) const { return i_ + offset < t_.size() ? t_[i_ + offset] : '\0'; }
    bool end() const { return i_ >= t_.size(); }

    void advance() {
        const char c = t_[i_++];
        if (c == '\n') {
            ++line_;
            column_ = 1;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++column_; // a UTF-8 character counts once, at its first byte
        }
    }

    // A level past the bound at the current place; true when it is.
    bool over(int depth) {
        if (depth <= max_)
            return false;
        deep_ = true;
        deepLine_ = line_;
        deepColumn_ = column_;
        return true;
    }

    void skipComment() {
        while (!end() && at() != '\n')
            advance();
    }

    // A string from its quote to its end: basic ("...", escapes), literal ('...'), and their
    // multi-line forms, which may end in up to two more quotes. An unterminated one-line string
    // ends at the line's end.
    void skipString() {
        const char q = at();
        const bool basic = q == '"';
        if (at(1) == q && at(2) == q) {
            advance(), advance(), advance();
            while (!end()) {
                if (basic && at() == '\\') {
                    advance();
                    if (!end())
                        advance();
                } else if (at() == q && at(1) == q && at(2) == q) {
                    advance(), advance(), advance();
                    for (int extra = 0; extra < 2 && at() == q; ++extra)
                        advance();
                    return;
                } else {
                    advance();
                }
            }
            return;
        }
        advance();
        while (!end() && at() != '\n') {
            if (basic && at() == '\\') {
                advance();
                if (!end() && at() != '\n')
                    advance();
            } else if (at() == q) {
                advance();
                return;
            } else {
                advance();
            }
        }
    }

    // A key up to '=' (or what ends it), dotted parts counted: base plus the parts is the level
    // of its value. Quoted parts are one part whatever they hold.
    int keyParts(int base) {
        int parts = 1;
        if (over(base + parts))
            return parts;
        while (!end()) {
            const char c = at();
            if (c == '=' || c == ']' || c == '}' || c == ',' || c == '\n' || c == '#')
                break;
            if (c == '"' || c == '\'') {
                skipString();
                continue;
            }
            if (c == '.' && over(base + ++parts))
                return parts;
            advance();
        }
        return parts;
    }

    void close() {
        if (!open_.empty())
            open_.pop_back();
        advance();
        mode_ = Mode::After;
    }

    void run() {
        int header = 0; // the level of the table the statements go into
        int depth = 0;  // the level of the value to come (Mode::Value)
        while (!end() && !deep_) {
            const char c = at();
            if (c == ' ' || c == '\t' || c == '\r') {
                advance();
                continue;
            }
            if (c == '#') {
                skipComment();
                continue;
            }
            if (c == '\n') {
                advance();
                if (open_.empty())
                    mode_ = Mode::Statement;
                continue;
            }
            switch (mode_) {
            case Mode::Statement:
                if (c == '[') {
                    advance();
                    const bool array = at() == '[';
                    if (array)
                        advance();
                    header = keyParts(array ? 1 : 0) + (array ? 1 : 0);
                    mode_ = Mode::After;
                } else {
                    const int parts = keyParts(header);
                    if (at() == '=') {
                        advance();
                        depth = header + parts;
                        mode_ = Mode::Value;
                    } else {
                        mode_ = Mode::After;
                    }
                }
                break;
            case Mode::Value:
                if (c == '[' || c == '{') {
                    if (over(depth + 1))
                        break;
                    open_.push_back({c, depth});
                    advance();
                    ++depth;
                    mode_ = c == '[' ? Mode::Value : Mode::Key;
                } else if (c == ']' || c == '}') {
                    close(); // an empty array, or a comma before the end
                } else if (c == '"' || c == '\'') {
                    skipString();
                    mode_ = Mode::After;
                } else {
                    // A number, date, true or false: up to what ends a value.
                    while (!end() && at() != ',' && at() != ']' && at() != '}' && at() != '#' &&
                           at() != '\n' && at() != ' ' && at() != '\t')
                        advance();
                    mode_ = Mode::After;
                }
                break;
            case Mode::Key:
                if (c == '}') {
                    close();
                } else {
                    const int parts = keyParts(open_.back().depth);
                    if (at() == '=') {
                        advance();
                        depth = open_.back().depth + parts;
                        mode_ = Mode::Value;
                    } else if (at() == ',' || at() == ']') {
                        advance(); // not TOML: the parser says what
                    }
                }
                break;
            case Mode::After:
                if (c == ',' && !open_.empty()) {
                    advance();
                    depth = open_.back().depth + 1;
                    mode_ = open_.back().kind == '[' ? Mode::Value : Mode::Key;
                } else if ((c == ']' || c == '}') && !open_.empty()) {
                    close();
                } else {
                    advance(); // not TOML: the parser says what
                }
                break;
            }
        }
    }

    std::string_view t_;
    int max_;
    size_t i_ = 0;
    int line_ = 1, column_ = 1;
    Mode mode_ = Mode::Statement;
    std::vector<Open> open_; // at most max_ deep: a bracket past it ends the scan
    bool deep_ = false;
    int deepLine_ = 0, deepColumn_ = 0;
};

// What the parser may quote and still show: one character of the syntax, or the line break or
// tab it saw ("\n"). Any other escape ("unknown escape sequence '\q'") is part of a value.
bool Syntax(std::string_view quoted) {
    if (quoted.size() == 1)
        return !std::isalnum(static_cast<unsigned char>(quoted[0]));
    return quoted == "\\n" || quoted == "\\r" || quoted == "\\t";
}

} // namespace

bool TomlTooDeep(std::string_view text, int maxDepth, int *line, int *column) {
    return DepthScan(text, maxDepth).tooDeep(line, column);
}

std::string TomlMessageWithoutValues(std::string_view message) {
    std::string out;
    size_t i = 0;
    while (i < message.size()) {
        const char c = message[i];
        if (c != '\'' && c != '"') {
            out += c;
            ++i;
            continue;
        }
        const size_t close = message.find(c, i + 1);
        const std::string_view quoted = message.substr(
            i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
        out += c;
        out += Syntax(quoted) ? std::string(quoted) : std::string("...");
        out += c;
        if (close == std::string_view::npos)
            break;
        i = close + 1;
    }
    return out;
}

} // namespace autotest
