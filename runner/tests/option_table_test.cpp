// The option table against what is built from it and what documents it: --help, the command
// line, a rack file's keys and the manual page.
#include "runner/options/option_table.h"
#include "runner/options/rack_file.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using runner::CommandLine;

// A command line that takes each option, and what it comes to.
struct Example {
    std::vector<std::string> args;
    CommandLine result = CommandLine::Run;
};

// A secret's file as the options take it: this user's own, closed to others.
std::string SecretFile(const std::string &name, const std::string &contents) {
    static const qmtest::ScratchDir dir;
    const std::string path = dir.write(name, contents);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
    return path;
}

std::map<std::string, Example> Examples() {
    const std::vector<std::string> icc = {"--port", "P", "--test", "icc"};
    const std::vector<std::string> rf = {"--port", "P", "--test", "rf"};
    const std::vector<std::string> rack = {"--rack", "r.toml", "--out", "d"};
    auto with = [](std::vector<std::string> line, std::vector<std::string> more) {
        line.insert(line.end(), more.begin(), more.end());
        return line;
    };
    return {
        {"--port", {icc}},
        {"--baud", {with(icc, {"--baud", "19200"})}},
        {"--test", {icc}},
        {"--cycles", {with(icc, {"--cycles", "3"})}},
        {"--duration", {with(icc, {"--duration", "1h30m"})}},
        {"--stop-on-error", {with(icc, {"--stop-on-error"})}},
        {"--max-error-rate", {with(icc, {"--max-error-rate", "2.5"})}},
        {"--log", {with(icc, {"--log", "run.log"})}},
        {"--report", {with(icc, {"--report", "r.json"})}},
        {"--csv", {with(icc, {"--csv", "c.csv"})}},
        {"--junit", {with(icc, {"--junit", "j.xml"})}},
        {"--html", {with(icc, {"--html", "r.html"})}},
        {"--key", {with(rf, {"--key", "FF FF FF FF FF FF"})}},
        {"--block", {with(rf, {"--block", "8"})}},
        {"--key-b", {with(rf, {"--key-b"})}},
        {"--tick-ms", {with(icc, {"--tick-ms", "0"})}},
        {"--wait-ms", {with(icc, {"--wait-ms", "5000"})}},
        {"--outage", {with(icc, {"--outage", "3"})}},
        {"--reconnect", {with(icc, {"--reconnect"})}},
        {"--no-reconnect", {with(icc, {"--no-reconnect"})}},
        {"--reconnect-timeout", {with(icc, {"--reconnect-timeout", "90s"})}},
        {"--max-polls", {with(icc, {"--max-polls", "20"})}},
        {"--rack", {rack}},
        {"--out", {with(icc, {"--out", "d"})}},
        {"--snapshot", {with(rack, {"--snapshot", "off"})}},
        {"--keep", {with(icc, {"--out", "d", "--keep", "3"})}},
        {"--id", {with(icc, {"--id", "bench-1"})}},
        {"--operator", {with(icc, {"--operator", "A. Tester"})}},
        {"--merge", {{"--merge", "a", "b", "--out", "d"}}},
        {"--metrics-listen",
         {with(icc, {"--metrics-listen", "127.0.0.1:9464"}),
          runner::MetricsListenAvailable() ? CommandLine::Run : CommandLine::Bad}},
        {"--web-config",
         {with(icc, {"--metrics-listen", "127.0.0.1:9464", "--web-config", "web.yml"}),
          runner::MetricsListenAvailable() ? CommandLine::Run : CommandLine::Bad}},
        {"--metrics-file", {with(icc, {"--metrics-file", "m.prom"})}},
        {"--trace", {with(icc, {"--trace", "t.trace"})}},
        {"--trace-max", {with(icc, {"--trace", "t.trace", "--trace-max", "1MB"})}},
        {"--sequence", {{"--port", "P", "--sequence", "s.toml"}}},
        {"--set", {{"--port", "P", "--sequence", "s.toml", "--set", "a=1", "--set", "b="}}},
        {"--set-file",
         {{"--port", "P", "--sequence", "s.toml", "--set-file",
           "pin=" + SecretFile("pin", "4711\n")}}},
        {"--key-file", {with(rf, {"--key-file", SecretFile("key", "A0 A1 A2 A3 A4 A5\n")})}},
        {"--check", {{"--check", "s.toml", "--set", "a=1"}}},
        {"--help", {with(icc, {"--help"}), CommandLine::Help}},
        {"--version", {with(icc, {"--version"}), CommandLine::Version}},
    };
}

CommandLine Parse(const std::vector<std::string> &args, std::string *error) {
    std::vector<const char *> argv = {"quilmark-autotest"};
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    runner::Options o;
    return runner::ParseOptions(int(argv.size()), argv.data(), o, error);
}

// The options --help lists: the first word of each line that starts with "  --".
std::set<std::string> OptionsInHelp() {
    std::set<std::string> names;
    std::istringstream help(runner::Usage());
    for (std::string line; std::getline(help, line);)
        if (line.rfind("  --", 0) == 0)
            names.insert(line.substr(2, line.find(' ', 2) - 2));
    return names;
}

TEST(OptionTable, EveryOptionInHelpIsInTheTableAndAccepted) {
    std::set<std::string> inTable;
    for (const runner::OptionSpec &spec : runner::OptionTable())
        EXPECT_TRUE(inTable.insert(std::string(spec.name)).second) << spec.name << " twice";
    EXPECT_EQ(OptionsInHelp(), inTable);
    const auto examples = Examples();
    for (const std::string &name : OptionsInHelp()) {
        SCOPED_TRACE(name);
        const auto example = examples.find(name);
        ASSERT_NE(example, examples.end()) << "no example of a command line with it";
        std::string error;
        EXPECT_EQ(Parse(example->second.args, &error), example->second.result) << error;
    }
}

// A rack key is its option's name in the file's form ("--max-polls" is max_polls), one option
// each; every option of one reader can be given in a rack file, and is taken there.
TEST(OptionTable, EveryRackKeyIsOneOptionAndTakenInARackFile) {
    std::map<std::string, int> keys;
    for (const runner::OptionSpec &spec : runner::OptionTable()) {
        SCOPED_TRACE(spec.name);
        if (spec.rackKey.empty()) {
            // reconnect = false stands for --no-reconnect.
            EXPECT_TRUE(spec.scope != runner::OptionScope::Reader || spec.name == "--no-reconnect");
            continue;
        }
        ++keys[std::string(spec.rackKey)];
        EXPECT_EQ(spec.scope, runner::OptionScope::Reader);
        std::string fileForm(spec.name.substr(2));
        for (char &c : fileForm)
            c = c == '-' ? '_' : c;
        EXPECT_EQ(spec.rackKey, fileForm);
    }
    for (const auto &[key, count] : keys)
        EXPECT_EQ(count, 1) << key;

    // Each key that is not the reader's name, port, test or sequence, with its command-line
    // example's value as the file gives it.
    const auto examples = Examples();
    for (const auto &[key, count] : keys) {
        const runner::OptionSpec &spec = *runner::FindRackKey(key);
        if (key == "id" || key == "port" || key == "test" || key == "sequence" || key == "set" ||
            key == "set_file")
            continue;
        SCOPED_TRACE(key);
        const std::vector<std::string> &args = examples.at(std::string(spec.name)).args;
        const std::string word = args.back();
        // A literal string: a Windows path's backslashes are no escapes there.
        const std::string value = spec.kind == runner::OptionKind::Flag   ? "true"
                                  : spec.kind == runner::OptionKind::Text ? "'" + word + "'"
                                                                          : word;
        const std::string text =
            "[[reader]]\nid = \"a\"\nport = \"/p/a\"\ntest = \"rf\"\n" + key + " = " + value + "\n";
        runner::Rack rack;
        std::string error;
        ASSERT_TRUE(runner::ParseRack(text, "rack.toml", &rack, &error)) << error;
        // The same value as the command line's.
        std::vector<const char *> argv = {"quilmark-autotest"};
        for (const std::string &a : args)
            argv.push_back(a.c_str());
        runner::Options fromLine;
        ASSERT_EQ(runner::ParseOptions(int(argv.size()), argv.data(), fromLine, &error),
                  CommandLine::Run)
            << error;
        const runner::Options &fromFile = rack.readers[0].options;
        EXPECT_EQ(fromFile.baud, fromLine.baud);
        EXPECT_EQ(fromFile.cycles, fromLine.cycles);
        EXPECT_EQ(fromFile.durationSeconds, fromLine.durationSeconds);
        EXPECT_EQ(fromFile.stopOnError, fromLine.stopOnError);
        EXPECT_EQ(fromFile.maxErrorRate, fromLine.maxErrorRate);
        EXPECT_EQ(fromFile.key, fromLine.key);
        EXPECT_EQ(fromFile.block, fromLine.block);
        EXPECT_EQ(fromFile.keyB, fromLine.keyB);
        EXPECT_EQ(fromFile.tickMs, fromLine.tickMs);
        EXPECT_EQ(fromFile.waitMs, fromLine.waitMs);
        EXPECT_EQ(fromFile.outage, fromLine.outage);
        EXPECT_EQ(fromFile.maxPolls, fromLine.maxPolls);
        EXPECT_EQ(fromFile.reconnect.on, fromLine.reconnect.on);
        EXPECT_EQ(fromFile.reconnect.timeoutSeconds, fromLine.reconnect.timeoutSeconds);
    }
}

// The manual page's OPTIONS section names every option, and no option the table does not have.
TEST(OptionTable, ManPageNamesEveryOption) {
    std::ifstream in(QM_MAN_PAGE, std::ios::binary);
    ASSERT_TRUE(in) << QM_MAN_PAGE;
    std::stringstream page;
    page << in.rdbuf();
    const std::string text = page.str();
    const size_t begin = text.find("\n# OPTIONS\n");
    ASSERT_NE(begin, std::string::npos);
    const std::string options = text.substr(begin, text.find("\n# ", begin + 1) - begin);
    std::set<std::string> named; // each "**\--name**"
    for (size_t at = options.find("**\\--"); at != std::string::npos;
         at = options.find("**\\--", at + 1))
        named.insert(options.substr(at + 3, options.find("**", at + 3) - at - 3));
    std::set<std::string> inTable;
    for (const runner::OptionSpec &spec : runner::OptionTable())
        inTable.insert(std::string(spec.name));
    EXPECT_EQ(named, inTable);
}

} // namespace
