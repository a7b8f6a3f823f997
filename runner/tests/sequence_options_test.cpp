// The command line of sequences: --sequence in place of --test, --set values, --check alone, and
// the refusals of what cannot be meant.
#include "runner/options/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

runner::CommandLine Parse(std::vector<const char *> args, runner::Options &o, std::string *error) {
    args.insert(args.begin(), "quilmark-autotest");
    return runner::ParseOptions(int(args.size()), args.data(), o, error);
}

TEST(SequenceOptions, Accepted) {
    runner::Options o;
    std::string error;
    ASSERT_EQ(Parse({"--port", "p", "--sequence", "s.toml", "--set", "key=A=B", "--set", "b="}, o,
                    &error),
              runner::CommandLine::Run)
        << error;
    EXPECT_EQ(o.sequence, "s.toml");
    EXPECT_FALSE(o.test);
    EXPECT_EQ(o.sets, (std::map<std::string, std::string>{{"key", "A=B"}, {"b", ""}}));
    runner::Options check;
    ASSERT_EQ(Parse({"--check", "s.toml", "--set", "key=1"}, check, &error),
              runner::CommandLine::Run);
    EXPECT_EQ(check.check, "s.toml");
}

TEST(SequenceOptions, Refused) {
    const struct {
        std::vector<const char *> args;
        const char *error;
    } cases[] = {
        {{"--port", "p", "--sequence", "s", "--test", "icc"},
         "--sequence and --test exclude each other"},
        {{"--port", "p", "--test", "icc", "--set", "a=1"},
         "--set is for a sequence (--sequence FILE)"},
        {{"--port", "p", "--sequence", "s", "--set", "a=1", "--set", "a=2"}, "--set a given twice"},
        {{"--port", "p", "--sequence", "s", "--set", "=1"}, "--set needs NAME=VALUE"},
        {{"--port", "p", "--sequence", "s", "--set", "a"}, "--set needs NAME=VALUE"},
        {{"--port", "p", "--sequence", "s", "--key", "FFFFFFFFFFFF"},
         "--key is for the RF test; a sequence takes --set"},
        {{"--sequence", "s"}, "--port is required"},
        {{"--check", "s", "--port", "p"}, "--check takes no other option than --set"},
        {{"--sequence", "a", "--sequence", "b"}, "--sequence given twice"},
        {{"--check"}, "--check needs a file name"},
    };
    for (const auto &c : cases) {
        runner::Options o;
        std::string error;
        EXPECT_EQ(Parse(c.args, o, &error), runner::CommandLine::Bad) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

} // namespace
