// The runner's command line: one grammar for durations, and what it refuses rather than guess.
#include "runner/options/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using runner::CommandLine;

// Parses "--port P --test T" followed by args.
CommandLine Parse(std::vector<std::string> args, runner::Options *o, std::string *error,
                  const char *test = "icc") {
    args.insert(args.begin(), {"quilmark-autotest", "--port", "P", "--test", test});
    std::vector<const char *> argv;
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    return runner::ParseOptions(int(argv.size()), argv.data(), *o, error);
}

TEST(Duration, OneGrammarUnitsInOrderEachOnce) {
    const struct {
        const char *text;
        double seconds; // 0: refused
    } cases[] = {
        {"90s", 90},     {"30m", 1800},       {"8h", 28800},  {"2d", 172800},
        {"1h30m", 5400}, {"1d2h3m4s", 93784}, {"1h0m", 3600}, {"0h1s", 1},
        {"5", 0},        {"1h30", 0},         {"1h1h", 0},    {"2d2d", 0},
        {"30m1h", 0},    {"1s1m", 0},         {"0s", 0},      {"", 0},
        {"h", 0},        {"1x", 0},           {"-1s", 0},     {"1.5h", 0},
        {"1 h", 0},      {"1234567890s", 0},  {"1H", 0},      {"s1", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        double seconds = -1;
        EXPECT_EQ(runner::ParseDuration(c.text, &seconds), c.seconds > 0);
        if (c.seconds > 0)
            EXPECT_EQ(seconds, c.seconds);
        else
            EXPECT_EQ(seconds, -1) << "left alone when refused";
    }
}

TEST(Options, RefusesWhatCannotBeMeant) {
    const struct {
        std::vector<std::string> args;
        const char *test;
        const char *error; // the start of the message
    } cases[] = {
        {{"--duration", "5"}, "icc", "--duration needs a time"},
        {{"--duration", "1h1h"}, "icc", "--duration needs a time"},
        {{"--reconnect-timeout", "2d2d"}, "icc", "--reconnect-timeout needs a time"},
        {{"--cycles", "3", "--cycles", "4"}, "icc", "--cycles given twice"},
        {{"--log", "a", "--log", "b"}, "icc", "--log given twice"},
        {{"--port", "Q"}, "icc", "--port given twice"},
        {{"--reconnect", "--no-reconnect"}, "icc", "--reconnect and --no-reconnect exclude"},
        {{"--no-reconnect", "--reconnect"}, "icc", "--reconnect and --no-reconnect exclude"},
        {{"--reconnect", "--reconnect"}, "icc", "--reconnect given twice"},
        {{"--key", "7A 3C 95 E1 D0 4B 11"}, "rf", "--key needs six hex bytes"},
        {{"--key", "7A3C95E1D04B1122"}, "rf", "--key needs six hex bytes"},
        {{"--key", "7A3C95E1D0"}, "rf", "--key needs six hex bytes"},
        {{"--key", "7A3C95E1D04B5"}, "rf", "--key needs six hex bytes"},
        {{"--key", "7A3C95E1D04Bzz"}, "rf", "--key needs six hex bytes"},
        {{"--key-b"}, "icc", "--key-b is for the RF test"},
        {{"--key-b"}, "mag", "--key-b is for the RF test"},
        {{"--key", "7A3C95E1D04B"}, "mag", "--key is for the RF test"},
        {{"--block", "5"}, "icc", "--block is for the RF test"},
        {{"--baud", "50"}, "icc", "--baud is one of the reader's rates"},
        {{"--baud", "4800"}, "icc", "--baud is one of the reader's rates"},
        {{"--baud", "230400"}, "icc", "--baud is one of the reader's rates"},
        {{"--baud", "+9600"}, "icc", "--baud is one of the reader's rates"},
        {{"--cycles", " 5"}, "icc", "--cycles needs a positive number"},
        {{"--cycles", "0"}, "icc", "--cycles needs a positive number"},
        {{"--max-error-rate", ""}, "icc", "--max-error-rate needs a percentage"},
        {{"--max-error-rate", "nan"}, "icc", "--max-error-rate needs a percentage"},
        {{"--frobnicate"}, "icc", "unknown option --frobnicate"},
        {{"--id", ""}, "icc", "--id needs a name of 1 to 128 bytes"},
        {{"--operator", "a\nb"}, "icc", "--operator needs a name"},
        {{"--operator", std::string(129, 'x')}, "icc", "--operator needs a name"},
        {{"--id", "a", "--id", "b"}, "icc", "--id given twice"},
        {{"--frobnicate", "--frobnicate"}, "icc", "unknown option --frobnicate"},
        {{"extra"}, "icc", "unknown option extra"},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown + "--test " + c.test);
        runner::Options o;
        std::string error;
        EXPECT_EQ(Parse(c.args, &o, &error, c.test), CommandLine::Bad);
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST(Options, TakesEachRateTheKeyAndTheRfOptions) {
    for (const int rate : runner::kBaudRates) {
        runner::Options o;
        std::string error;
        ASSERT_EQ(Parse({"--baud", std::to_string(rate)}, &o, &error), CommandLine::Run) << error;
        EXPECT_EQ(o.baud, rate);
    }
    runner::Options o;
    std::string error;
    ASSERT_EQ(Parse({"--key", "FF,FF,FF,FF,FF,FF", "--key-b", "--block", "7", "--no-reconnect",
                     "--duration", "1d12h", "--reconnect-timeout", "90s"},
                    &o, &error, "rf"),
              CommandLine::Run)
        << error;
    EXPECT_EQ(o.key, "FF,FF,FF,FF,FF,FF");
    EXPECT_TRUE(o.keyB);
    EXPECT_EQ(o.block, 7);
    EXPECT_FALSE(o.reconnect.on);
    EXPECT_EQ(o.durationSeconds, 129600);
    EXPECT_EQ(o.reconnect.timeoutSeconds, 90);
    EXPECT_EQ(o.reconnect.timeoutText, "90s");
}

// A network port's user part (a password, maybe) is never kept: every report and line takes the
// port from here. The name stays refused at open, for the same reason.
TEST(Options, KeepsNoUserPartOfANetworkPort) {
    runner::Options o;
    std::string error;
    const char *argv[] = {"quilmark-autotest", "--port", "rfc2217://user:secret@reader:4001",
                          "--test", "icc"};
    ASSERT_EQ(runner::ParseOptions(5, argv, o, &error), CommandLine::Run) << error;
    EXPECT_EQ(o.port, "rfc2217://***@reader:4001");
}

// A network port's name is checked where it is given, before anything opens, with the reason the
// network port's open would give.
TEST(Options, RefusesANetworkPortNameThatNoOpenWouldTake) {
    const struct {
        const char *port;
        const char *error;
    } cases[] = {
        {"rfc2217://host", "--port: no port number: use rfc2217://HOST:PORT or socket://HOST:PORT"},
        {"socket://host:0", "--port: the port number must be 1 to 65535"},
        {"RFC2217://[::1]4001", "--port: an IPv6 address goes in brackets before the port"},
        {"socket://host:4001?timeout=3", "--port: nothing may follow the port number"},
    };
    for (const auto &c : cases) {
        runner::Options o;
        std::string error;
        const char *argv[] = {"quilmark-autotest", "--port", c.port, "--test", "icc"};
        EXPECT_EQ(runner::ParseOptions(5, argv, o, &error), CommandLine::Bad) << c.port;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.port << ": " << error;
    }
}

} // namespace
