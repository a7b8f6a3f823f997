// The pre-scan of a TOML file's nesting, by every way TOML nests and by every way text may look
// as if it nested without doing so; and the parser's messages without the file's values.
#include "autotest/tomlscan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Times(const std::string &part, int n, const std::string &separator = "") {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += (i ? separator : "") + part;
    return out;
}

// "" when the text is within the bound, else "LINE:COLUMN".
std::string Deep(const std::string &text) {
    int line = 0, column = 0;
    if (!autotest::TomlTooDeep(text, autotest::kMaxTomlDepth, &line, &column))
        return "";
    return std::to_string(line) + ":" + std::to_string(column);
}

TEST(TomlScan, RefusesEveryWayOfNestingOneLevelPastTheBound) {
    constexpr int max = autotest::kMaxTomlDepth;
    static_assert(max == 32, "the cases below count 32 levels");
    const struct {
        const char *what;
        std::string at, past; // the deepest that is accepted, one level more
        const char *where;    // where past is refused
    } cases[] = {
        {"dotted keys", Times("a", 32, ".") + " = 1", Times("a", 33, ".") + " = 1", "1:64"},
        {"a table header", "[" + Times("a", 32, ".") + "]", "[" + Times("a", 33, ".") + "]",
         "1:65"},
        {"an array of tables", "[[" + Times("a", 31, ".") + "]]", "[[" + Times("a", 32, ".") + "]]",
         "1:64"},
        {"keys under a header", "[a.b]\n" + Times("c", 30, ".") + " = 1",
         "[a.b]\n" + Times("c", 31, ".") + " = 1", "2:60"},
        {"arrays", "x = " + Times("[", 31) + Times("]", 31),
         "x = " + Times("[", 32) + Times("]", 32), "1:36"},
        {"inline tables", "x = " + Times("{a=", 31) + "1" + Times("}", 31),
         "x = " + Times("{a=", 32) + "1" + Times("}", 32), "1:98"},
        {"dotted keys in inline tables", "x = {" + Times("a", 30, ".") + " = [1]}",
         "x = {" + Times("a", 31, ".") + " = [1]}", "1:70"},
        {"arrays of inline tables over lines",
         "x = [\n" + Times("[{a = ", 15) + "1" + Times("}]", 15) + "\n]",
         "x = [\n" + Times("[{a = ", 15) + "[1]" + Times("}]", 15) + "\n]", "2:91"},
        {"an array's second element", "x = [1, " + Times("[", 30) + Times("]", 30) + "]",
         "x = [1, " + Times("[", 31) + Times("]", 31) + "]", "1:39"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Deep(c.at), "") << c.what;
        EXPECT_EQ(Deep(c.past), c.where) << c.what;
    }
    EXPECT_EQ(Deep(Times("a", 60000, ".") + " = 1"), "1:" + std::to_string(2 * max + 0));
    EXPECT_EQ(Deep("x = " + Times("[", 100000)), "1:" + std::to_string(4 + max));
}

TEST(TomlScan, StringsQuotedKeysAndCommentsNestNothing) {
    const std::string deep = Times("[{a.", 100);
    const std::string cases[] = {
        "\"" + Times("a", 100, ".") + "\" = 1",               // a quoted key with dots
        "'" + Times("a", 100, ".") + "'.b = 1",               // a literal one
        "[\"" + Times("a", 100, ".") + "\"]",                 // a quoted header
        "x = \"" + deep + "\" # " + deep,                     // a string, a comment
        "x = '" + deep + "'",                                 // a literal string
        "x = \"\\\"" + deep + "\"",                           // an escaped quote
        "x = \"\"\"\n" + deep + "\n[[" + deep + "\n\"\"\"",   // a multi-line string
        "x = '''\n" + deep + "'''''\n[ok]",                   // ending in two more quotes
        "x = [ # " + deep + "\n 1, \"" + deep + "\",\n]",     // comments inside an array
        "# " + deep + "\n[a] # " + deep,                      // comment lines
        "x = 1.5\ny = 1979-05-27T07:32:00Z\nz = {a = 1.5e3}", // dots of numbers
    };
    for (const std::string &text : cases)
        EXPECT_EQ(Deep(text), "") << text;
    // After a string that holds brackets, the nesting that follows still counts.
    EXPECT_EQ(Deep("x = \"]]]}}}\"\ny = " + Times("[", 40)), "2:36");
    EXPECT_EQ(Deep("x = '''\n]]]\n'''\n" + Times("a", 40, ".") + " = 1"), "4:64");
}

TEST(TomlScan, MessagesKeepTheSyntaxAndLeaveOutValues) {
    const struct {
        const char *message, *shown;
    } cases[] = {
        {"'4711081547110815' is not representable in 64 bits",
         "'...' is not representable in 64 bits"},
        {"expected ']', saw '\\n'", "expected ']', saw '\\n'"},
        {"saw 'G'", "saw '...'"},
        {"unknown escape sequence '\\q'", "unknown escape sequence '...'"},
        {"cannot redefine existing table 'secret.pin'", "cannot redefine existing table '...'"},
        {"unterminated 'F00D", "unterminated '...'"},
        {"a \"quoted\" word", "a \"...\" word"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(autotest::TomlMessageWithoutValues(c.message), c.shown);
}

} // namespace
