// The loader: a table of bad files, each with the place and the message of its first problem,
// the bounds of an untrusted file, values given from outside, and a good file's table.
#include "runner/run/sequence_run.h"
#include "sequence/sequence.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// The head every case below shares: a name and one working step.
const std::string kHead = "name = \"t\"\n[[step]]\nname = \"eject\"\nsend = \"C30\"\n";

// "a.a.a...": a key of parts parts.
std::string Dotted(int parts) {
    // The string holds parts - 1 dots, and a count of 1 or less still gives "a". Dotted(32) is 63
    // characters, with its 31st and last dot at column 62, which is where the nesting case below
    // expects its error.
    std::string key = "a";
    for (int i = 1; i < parts; ++i)
        key += ".a";
    return key;
}

// Loads the text under the name t.toml and returns each diagnostic as its printed line, in
// reported order, so a test can compare whole messages. A good text gives an empty list.
std::vector<std::string> Problems(const std::string &text, const sequence::Values &values = {}) {
    std::vector<sequence::Diagnostic> diagnostics;
    const auto s = sequence::LoadText(text, "t.toml", values, &diagnostics);
    // Holds for every text the tests pass through here: no sequence exactly when there is a
    // diagnostic. Warnings of a good file must therefore stay out of this list; they are read from
    // the sequence itself.
    EXPECT_EQ(s == nullptr, !diagnostics.empty());
    std::vector<std::string> out;
    for (const sequence::Diagnostic &d : diagnostics)
        out.push_back(d.text());
    return out;
}

// One bad text and the complete message it must give. Only the first problem is compared, so a
// text may cause further ones.
struct Bad {
    const char *what;
    std::string text;
    std::string first; // the first problem as reported
};

TEST(Loader, BadFilesSayWhereAndWhat) {
    const std::vector<Bad> cases = {
        {"TOML syntax", "name = \"t\"\n[[step]\nname = \"a\"\n",
         "t.toml:2:8: Error while parsing table header: expected ']', saw '\\n'"},
        {"unknown top-level key", "nmae = \"t\"\n" + kHead,
         "t.toml:1:1: unknown key 'nmae' in the sequence"},
        {"unknown step key", kHead + "sned = \"C30\"\n",
         "t.toml:5:1: unknown key 'sned' in step 'eject'"},
        {"unknown branch key", kHead + "on-failure = { nxt = \"eject\" }\n",
         "t.toml:5:16: unknown key 'nxt' in 'on-failure'"},
        {"a step that does not exist", kHead + "on-success = { next = \"ejcet\" }\n",
         "t.toml:5:23: no step is named 'ejcet' (a step's name, \"end\" or \"stop\")"},
        {"a variable never set", kHead + "[[step]]\nname = \"b\"\nsend = \"CQ5${kye}\"\n",
         "t.toml:7:8: variable 'kye' is never set: not in [vars], and no step captures it"},
        {"a variable never set, in a line", kHead + "on-failure = { log = \"no ${card}\" }\n",
         "t.toml:5:22: variable 'card' is never set: not in [vars], and no step captures it"},
        {"a repeat without a limit", kHead + "repeat = { until = '^.{4}2' }\n",
         "t.toml:5:10: a repeat needs a 'limit' (1 to 10000000 replies)"},
        {"a regular expression that does not compile", kHead + "expect = \"^P(30\"\n",
         "t.toml:5:10: 'expect': the regular expression does not compile: missing ): ^P(30"},
        {"two steps of one name", kHead + "[[step]]\nname = \"eject\"\n",
         "t.toml:6:8: two steps are named 'eject'"},
        {"an APDU that is not hex", "name = \"t\"\n[[step]]\nname = \"a\"\napdu = \"00 A4 0G\"\n",
         "t.toml:4:8: 'apdu' is hex digits, two a byte (spaces, commas or colons between them)"},
        {"an idle count that lands on a step",
         kHead + "on-failure = { next = \"end\", idle = 107 }\n",
         "t.toml:5:23: 'idle' of a sequence of 1 steps is 0, 1 to 106, or more than 107"},
        {"a status word pattern",
         "name = \"t\"\n[[step]]\nname = \"a\"\napdu = \"0084000008\"\n"
         "sw = [\"90\"]\n",
         "t.toml:5:7: a status word is four hex digits, 'x' for any (\"9000\", \"61xx\")"},
        {"a wrong type", kHead + "wait-ms = \"100\"\n",
         "t.toml:5:11: 'wait-ms' must be a whole number from 0 to 60000"},
        {"no steps", "name = \"t\"\n",
         "t.toml:1:1: the sequence needs its steps as [[step]] tables"},
        {"a reserved step name", "name = \"t\"\n[[step]]\nname = \"end\"\n",
         "t.toml:3:8: a step needs a 'name' of 1 to 64 letters, digits, '_', '-' or '.', not "
         "\"end\" or \"stop\""},
        {"a default that its pattern refuses",
         "name = \"t\"\n[vars]\nkey = { value = \"12\", pattern = '[0-9A-F]{12}' }\n" +
             kHead.substr(11),
         "t.toml:3:17: the value of 'key' does not match its pattern"},
        {"a value the parser cannot hold (never echoed)",
         "name = \"t\"\n[vars]\npin = 47110815471108154711\n" + kHead.substr(11),
         "t.toml:3:27: Error while parsing decimal integer: '...' is not representable in 64 "
         "bits"},
        {"nesting past the bound, before the parser recurses into it",
         "name = \"t\"\n[vars]\n" + Dotted(32) + " = 1\n",
         "t.toml:3:62: too deeply nested (more than 32 levels)"},
    };
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> problems = Problems(c.text);
        // Must end the test on an empty list, since front() below needs an element.
        ASSERT_FALSE(problems.empty());
        EXPECT_EQ(problems.front(), c.first);
    }
}

// The loader goes on after a problem instead of stopping at the first. The text has four
// independent ones: an unknown key, a variable never set, an unclosed parenthesis and a repeat
// without a limit. Only their number is checked, not their order.
TEST(Loader, EveryProblemIsListed) {
    const auto problems = Problems("name = \"t\"\nbogus = 1\n[[step]]\nname = \"a\"\nsend = "
                                   "\"C${x}\"\nexpect = \"(\"\nrepeat = { until = \"P\" }\n");
    EXPECT_EQ(problems.size(), 4u);
}

TEST(Loader, ValuesFromOutside) {
    // The default fits its own pattern, so any problem reported below comes from the value given
    // from outside.
    const std::string text = "name = \"t\"\n[vars]\nkey = { value = \"7A3C95E1D04B\", secret = "
                             "true, pattern = '[0-9A-F]{12}' }\n[[step]]\nname = \"load\"\nsend "
                             "= \"CQ5${key}\"\n";
    // Problems with outside values carry the file name but no line or column, as they have no
    // place in the text.
    EXPECT_EQ(
        Problems(text, {{"kye", "FFFFFFFFFFFF"}}),
        std::vector<std::string>{"t.toml: --set kye: the sequence has no variable of that name"});
    // Four digits where the pattern wants twelve. The message quotes the pattern and leaves the
    // value out.
    EXPECT_EQ(Problems(text, {{"key", "FFFF"}}),
              std::vector<std::string>{"t.toml: --set key: the value does not match the "
                                       "variable's pattern '[0-9A-F]{12}'"});
    std::vector<sequence::Diagnostic> d;
    const auto s = sequence::LoadText(text, "t.toml", {{"key", "FFFFFFFFFFFF"}}, &d);
    ASSERT_TRUE(s);
    // The command carries the key; what is shown of it, never.
    std::string_view command, shown;
    ASSERT_TRUE(s->build(s->table().steps[0], 1, &command, &shown));
    EXPECT_EQ(command, "CQ5FFFFFFFFFFFF");
    // The literal part stays readable and the key is masked with one star for each of its twelve
    // characters.
    EXPECT_EQ(shown, "CQ5************");
    // The same masking applies to text for lines. The cycle number is the one passed in, and a
    // doubled dollar sign yields a literal one, so the last ${key} is not replaced.
    EXPECT_EQ(s->text("key ${key} in cycle ${cycle}, $${key}", 3),
              "key ************ in cycle 3, ${key}");
}

TEST(Loader, UntrustedBounds) {
    std::string many = "name = \"t\"\n";
    // The <= makes one step more than the bound, 257 for a bound of 256. Each name is different,
    // so the duplicate name check cannot be what refuses the file.
    for (int i = 0; i <= int(sequence::kMaxSteps); ++i)
        many += "[[step]]\nname = \"s" + std::to_string(i) + "\"\n";
    EXPECT_EQ(Problems(many).front().substr(0, 28), "t.toml:2:1: more than 256 st");
    // One byte over the bound. The content is a single TOML comment, so it has no syntax error
    // that could be reported instead.
    EXPECT_EQ(Problems(std::string(sequence::kMaxFileBytes + 1, '#')).front(),
              "t.toml: larger than 256 KiB");
    // A regular expression whose program outgrows the bound does not compile.
    EXPECT_NE(Problems(kHead + "expect = '((((a{100}){100}){100}){100})'\n")
                  .front()
                  .find("the regular expression does not compile"),
              std::string::npos);
    // A command built from values that outgrows a frame halts rather than goes out cut.
    std::string text = "name = \"t\"\n[vars]\nv = \"" + std::string(256, 'A') +
                       "\"\n[[step]]\nname = \"a\"\nsend = \"${v}${v}${v}${v}${v}\"\n";
    std::vector<sequence::Diagnostic> d;
    const auto s = sequence::LoadText(text, "t.toml", {}, &d);
    // Loading succeeds: the excess shows up only when a command is built.
    ASSERT_TRUE(s);
    std::string_view command, shown;
    // Five copies of a 256-character value make 1280 characters, and build answers false.
    EXPECT_FALSE(s->build(s->table().steps[0], 1, &command, &shown));
}

TEST(Loader, FileAccess) {
    qmtest::ScratchDir dir("qm-sequence");
    const std::string good = dir.write("good.toml", kHead);
    std::vector<sequence::Diagnostic> d;
    EXPECT_TRUE(sequence::Load(good, {}, &d));
    // The link leads to the file that has just loaded, so the refusal can only be due to the link.
    const std::string link = dir.file("link.toml");
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    EXPECT_FALSE(sequence::Load(link, {}, &d));
    ASSERT_FALSE(d.empty());
    // The same list is handed to each load in turn, so the newest problem is read from its back.
    EXPECT_EQ(d.back().text(), link + ": a symbolic link; give the file itself");
    EXPECT_FALSE(sequence::Load(dir.path(), {}, &d));
    EXPECT_EQ(d.back().text(), dir.path() + ": not a regular file");
}

// What a good file compiles to: constant commands are sent as the built-in tests send theirs,
// built ones per exchange; the default branches go on after a success and end the cycle with an
// error otherwise.
TEST(Loader, GoodFileTable) {
    std::vector<sequence::Diagnostic> d;
    const auto s = sequence::LoadText(
        "name = \"t\"\n[vars]\naid = \"F053494D41505001\"\n[[step]]\nname = \"select\"\napdu = "
        "\"00 A4 04 00 08 ${aid}\"\nsw = [\"9000\", \"61xx\"]\n[[step]]\nname = \"challenge\"\n"
        "apdu = \"0084000008\"\nto = \"sam\"\n",
        "t.toml", {}, &d);
    ASSERT_TRUE(s) << (d.empty() ? "" : d.front().text());
    const auto &steps = s->table().steps;
    ASSERT_EQ(steps.size(), 2u);
    // The first step's APDU contains ${aid} and is built for each exchange; the second has no
    // variable, so its text is fixed at load time.
    EXPECT_EQ(steps[0].command, autotest::Command::Program);
    EXPECT_EQ(steps[1].command, autotest::Command::Fixed);
    // The prefix is C91 for a step with to = "sam" and C90 for one without 'to', as the built
    // command below shows. The APDU digits follow it.
    EXPECT_STREQ(steps[1].text, "C910084000008");
    EXPECT_EQ(steps[0].positive.next, 1);
    // Index 0 is the first step, so going there ends the cycle.
    EXPECT_EQ(steps[0].negative.next, 0);
    EXPECT_TRUE(steps[0].negative.error);
    std::string_view command, shown;
    ASSERT_TRUE(s->build(steps[0], 1, &command, &shown));
    EXPECT_EQ(command, "C9000A4040008F053494D41505001");
    // The shown form is left empty here, where no variable in the command is secret.
    EXPECT_TRUE(shown.empty());
    // The status word is the last four digits of the reply, not the 9000 that follows the P. The
    // first reply starts P9000 but ends in 4900, so it is negative; 611A fits 61xx and is
    // positive. A reply starting with N is negative.
    const struct {
        const char *reply;
        autotest::Outcome outcome;
    } replies[] = {{"P90006F108407F0534900", autotest::Outcome::Negative},
                   {"P9000611A", autotest::Outcome::Positive},
                   {"P90009000", autotest::Outcome::Positive},
                   {"P90006A82", autotest::Outcome::Negative},
                   {"N9063", autotest::Outcome::Negative}};
    for (const auto &r : replies)
        EXPECT_EQ(s->judge(steps[0], r.reply, int(strlen(r.reply))), r.outcome) << r.reply;
}

} // namespace

TEST(Loader, ARacksReadersShareWhatTheirFilesCompileTo) {
    // Files of one text with the same values compile once, each reader a run of its own; other
    // values, another text or a file that is not good do not share.
    qmtest::ScratchDir dir("qm-sequence");
    const std::string text = "name = \"t\"\n[vars]\nv = \"1\"\n[[step]]\nname = \"a\"\nsend = "
                             "\"C${v}\"\nexpect = '^P'\n";
    const std::string a = dir.write("a.toml", text), copy = dir.write("copy.toml", text);
    // The added line still makes a valid file, so this one compiles, but separately because its
    // text differs.
    const std::string other = dir.write("other.toml", text + "wait-ms = 5\n");
    const std::string bad = dir.write("bad.toml", kHead + "nesting." + Dotted(40) + " = 1\n");
    runner::SequenceLoader loader;
    std::string error;
    // Keeps every run alive to the end, so that the addresses compared below belong to objects
    // that exist at the same time.
    std::vector<std::unique_ptr<runner::RunSequence>> runs;
    for (const auto &[path, values] : std::vector<std::pair<std::string, runner::SequenceValues>>{
             {a, {}}, {a, {}}, {copy, {}}, {a, {{"v", "2"}}}, {other, {}}}) {
        runs.push_back(loader.load(path, values, &error));
        ASSERT_TRUE(runs.back()) << error;
    }
    // Five loads, three compilations: the first three loads share one, v = "2" needs a second and
    // the other text a third.
    EXPECT_EQ(loader.compiled(), 3u);
    // The address of the step array serves as the identity of a compiled table: equal pointers
    // mean shared steps, not merely equal ones.
    auto steps = [&](size_t i) { return runs[i]->table().steps.data(); };
    EXPECT_EQ(steps(0), steps(1));
    EXPECT_EQ(steps(0), steps(2));
    EXPECT_NE(steps(0), steps(3));
    EXPECT_NE(steps(0), steps(4));
    // The steps are shared but the program is not, so each run has its own even for the same file.
    EXPECT_NE(runs[0]->table().program, runs[1]->table().program);
    EXPECT_FALSE(loader.load(bad, {}, &error));
    EXPECT_EQ(error, bad + ":5:66: too deeply nested (more than 32 levels)");
    EXPECT_FALSE(loader.load(dir.file("none.toml"), {}, &error));
    // Neither the refused file nor the missing one adds to the count.
    EXPECT_EQ(loader.compiled(), 3u);
}

TEST(Loader, WarnsOfStepsThatBranchOnlyAmongThemselves) {
    // A good file's warnings: steps whose every branch leads among themselves, so a cycle that
    // reaches them never comes back to the first step. Any branch out ("end", "stop", the first
    // step, a step that leads out) is a way out.
    const std::string head = "name = \"t\"\n[[step]]\nname = \"first\"\nsend = \"C30\"\n";
    auto step = [](const char *name, const char *success, const char *negative,
                   const char *failure) {
        return std::string("[[step]]\nname = \"") + name + "\"\nsend = \"C10\"\n" +
               "on-success = { next = \"" + success + "\" }\non-negative = { next = \"" + negative +
               "\" }\non-failure = { next = \"" + failure + "\" }\n";
    };
    // In the two-step case 'in' is not named, because its failure branch goes to "end". In the
    // case of a way out through another step, 'a' never leaves directly, but 'b' goes to the first
    // step on a failure, which clears both.
    const struct {
        const char *what;
        std::string text;
        std::vector<std::string> warnings;
    } cases[] = {
        {"a step on itself",
         head + step("spin", "spin", "spin", "spin"),
         {"t.toml:5:1: step 'spin' branches only to itself: a cycle that comes to them "
          "never ends but by --duration, --max-polls or a stop"}},
        {"two steps, and a third before them that leads in",
         head + step("in", "a", "a", "end") + step("a", "b", "a", "b") + step("b", "a", "b", "a"),
         {"t.toml:11:1: steps 'a', 'b' branch only among themselves: a cycle that comes to them "
          "never ends but by --duration, --max-polls or a stop"}},
        {"a negative reply back to itself, a positive one on",
         head + step("s", "end", "s", "s"),
         {}},
        {"a way out through another step",
         head + step("a", "b", "a", "a") + step("b", "a", "b", "first"),
         {}},
        {"stop is a way out", head + step("a", "a", "a", "stop"), {}},
        {"no loop at all", head + step("a", "end", "end", "end"), {}},
    };
    for (const auto &c : cases) {
        std::vector<sequence::Diagnostic> d;
        const auto s = sequence::LoadText(c.text, "t.toml", {}, &d);
        ASSERT_TRUE(s) << c.what << ": " << (d.empty() ? "" : d.front().text());
        std::vector<std::string> warnings;
        for (const sequence::Diagnostic &w : s->warnings())
            warnings.push_back(w.text());
        // Compares the whole list, so a case with no warnings also fails on an unexpected one, and
        // a trapped group must give a single warning.
        EXPECT_EQ(warnings, c.warnings) << c.what;
    }
}
