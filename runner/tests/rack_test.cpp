// The rack file: what it gives each reader (the defaults under its own keys, through the command
// line's grammar), and what it refuses, each with its file, line and column.
#include "runner/options/rack_file.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

namespace {

TEST(Rack, ReadersTakeTheDefaultsUnderTheirOwnKeys) {
    const char *text = R"(
[defaults]
test = "icc"
cycles = 40
tick_ms = 0
max_error_rate = 5
reconnect = false

[[reader]]
id = "bench-3/slot-1"
port = "/dev/ttyUSB0"

[[reader]]
id = "bench-3/slot-2"
port = "rfc2217://bench-3:4001"
baud = 115200
test = "rf"
key = "FF FF FF FF FF FF"
block = 8
key_b = true
cycles = 7
duration = "1h30m"
max_error_rate = 2.5
reconnect = true
reconnect_timeout = "10m"
stop_on_error = true
)";
    runner::Rack rack;
    std::string error;
    ASSERT_TRUE(runner::ParseRack(text, "rack.toml", &rack, &error)) << error;
    ASSERT_EQ(rack.readers.size(), 2u);
    const runner::RackReader &a = rack.readers[0], &b = rack.readers[1];
    EXPECT_EQ(a.id, "bench-3/slot-1");
    EXPECT_EQ(a.folder, "bench-3_slot-1");
    EXPECT_EQ(a.options.port, "/dev/ttyUSB0");
    EXPECT_EQ(a.options.baud, 9600);
    EXPECT_EQ(*a.options.test, autotest::Test::Icc);
    EXPECT_EQ(a.options.cycles, 40u);
    EXPECT_EQ(a.options.tickMs, 0);
    EXPECT_EQ(*a.options.maxErrorRate, 5.0);
    EXPECT_FALSE(a.options.reconnect.on);
    EXPECT_FALSE(a.options.stopOnError);
    EXPECT_TRUE(a.options.log.empty() && a.options.report.empty());

    EXPECT_EQ(b.options.baud, 115200);
    EXPECT_EQ(*b.options.test, autotest::Test::Rf);
    EXPECT_EQ(b.options.key, "FF FF FF FF FF FF");
    EXPECT_EQ(b.options.block, 8);
    EXPECT_TRUE(b.options.keyB);
    EXPECT_EQ(b.options.cycles, 7u);
    EXPECT_EQ(b.options.durationSeconds, 5400);
    EXPECT_EQ(*b.options.maxErrorRate, 2.5);
    EXPECT_TRUE(b.options.reconnect.on);
    EXPECT_EQ(b.options.reconnect.timeoutSeconds, 600);
    EXPECT_EQ(b.options.reconnect.timeoutText, "10m");
    EXPECT_TRUE(b.options.stopOnError);
    EXPECT_EQ(b.options.tickMs, 0) << "from the defaults";
}

TEST(Rack, ASequenceFileBesideTheRackWithTheValuesOfBothSetTables) {
    const char *text = R"(
[defaults]
sequence = "icc-apdu.toml"
set = { aid = "A000000003", key = "112233445566" }

[[reader]]
id = "a"
port = "/dev/ttyUSB0"
set = { key = "FFFFFFFFFFFF" }

[[reader]]
id = "b"
port = "/dev/ttyUSB1"
test = "icc"

[[reader]]
id = "c"
port = "/dev/ttyUSB2"
sequence = "/usr/share/quilmark/sequences/builtin/rf.toml"
)";
    runner::Rack rack;
    std::string error;
    ASSERT_TRUE(runner::ParseRack(text, "/etc/quilmark/rack1.toml", &rack, &error)) << error;
    ASSERT_EQ(rack.readers.size(), 3u);
    const runner::Options &a = rack.readers[0].options, &b = rack.readers[1].options,
                          &c = rack.readers[2].options;
    EXPECT_EQ(a.sequence, "/etc/quilmark/icc-apdu.toml");
    EXPECT_FALSE(a.test);
    EXPECT_EQ(a.sets,
              (std::map<std::string, std::string>{{"aid", "A000000003"}, {"key", "FFFFFFFFFFFF"}}));
    EXPECT_TRUE(b.sequence.empty()); // its own test over the defaults' sequence
    EXPECT_TRUE(b.sets.empty());
    EXPECT_EQ(*b.test, autotest::Test::Icc);
    EXPECT_EQ(c.sequence, "/usr/share/quilmark/sequences/builtin/rf.toml");
}

TEST(Rack, RefusesWhatCannotBeUsedWithItsLineAndColumn) {
    const std::string reader = "[[reader]]\nid = \"a\"\nport = \"/p/a\"\ntest = \"icc\"\n";
    const struct {
        std::string text;
        const char *where; // "rack.toml:LINE:COLUMN: " and the start of the message
    } cases[] = {
        // TOML itself.
        {"[[reader]\n", "rack.toml:1:"},
        {reader + "cycles = 3\ncycles = 4\n", "rack.toml:6:"},
        {reader + "id2 = \"x\n", "rack.toml:5:"},
        // The file's shape.
        {"", "rack.toml:1:1: no [[reader]] table"},
        {"[defaults]\ntest = \"icc\"\n", "rack.toml:1:1: no [[reader]] table"},
        {"[reader]\nid = \"a\"\n", "rack.toml:1:1: reader is an array of tables"},
        {reader + "[bench]\nname = 1\n", "rack.toml:5:2: unknown table or key bench"},
        {"title = \"x\"\n" + reader, "rack.toml:1:1: unknown table or key title"},
        {"[defaults]\nport = \"/p/x\"\n" + reader, "rack.toml:2:1: port belongs to a [[reader]]"},
        {"[defaults]\nid = \"x\"\n" + reader, "rack.toml:2:1: id belongs to a [[reader]]"},
        // A reader's keys.
        {reader + "cycels = 3\n", "rack.toml:5:1: unknown key cycels"},
        {reader + "cycles = \"3\"\n", "rack.toml:5:10: cycles must be an integer"},
        {reader + "cycles = 3.0\n", "rack.toml:5:10: cycles must be an integer"},
        {reader + "stop_on_error = 1\n", "rack.toml:5:17: stop_on_error must be true or false"},
        {reader + "duration = 90\n", "rack.toml:5:12: duration must be a string"},
        {reader + "max_error_rate = \"5\"\n", "rack.toml:5:18: max_error_rate must be a number"},
        {"[[reader]]\nport = \"/p/a\"\ntest = \"icc\"\n",
         "rack.toml:1:1: a [[reader]] needs an id"},
        {"[[reader]]\nid = \"a\"\ntest = \"icc\"\n", "rack.toml:1:1: reader a needs a port"},
        {"[[reader]]\nid = \"a\"\nport = \"/p/a\"\n", "rack.toml:1:1: reader a needs a test"},
        {"[[reader]]\nid = 7\nport = \"/p/a\"\n", "rack.toml:2:6: id must be a string"},
        {"[[reader]]\nid = \"a\"\nport = \"\"\ntest = \"icc\"\n", "rack.toml:3:8: port is empty"},
        {"[[reader]]\nid = \"a\"\nport = \"rfc2217://host\"\ntest = \"icc\"\n",
         "rack.toml:3:8: port: no port number: use rfc2217://HOST:PORT"},
        {"[defaults]\ntest = \"icc\"\n[[reader]]\nid = \"a\"\nport = \"socket://h:4001/x\"\n",
         "rack.toml:5:8: port: nothing may follow the port number"},
        {"[[reader]]\nid = \"a\\u0000b\"\nport = \"/p\"\n", "rack.toml:2:6: id holds a NUL"},
        // Values through the command line's grammar, named as the file names them.
        {reader + "cycles = 0\n", "rack.toml:5:10: cycles needs a positive number"},
        {reader + "cycles = -3\n", "rack.toml:5:10: cycles needs a positive number"},
        {reader + "baud = 12345\n", "rack.toml:5:8: baud is one of the reader's rates"},
        {"[[reader]]\nid = \"a\"\nport = \"/p\"\ntest = \"nfc\"\n", "rack.toml:4:8: test is mag"},
        {reader + "duration = \"1h1h\"\n", "rack.toml:5:12: duration needs a time"},
        {reader + "reconnect_timeout = \"5\"\n", "rack.toml:5:21: reconnect_timeout needs a time"},
        {reader + "max_error_rate = 101\n", "rack.toml:5:18: max_error_rate needs a percentage"},
        {reader + "max_error_rate = nan\n", "rack.toml:5:18: max_error_rate needs a percentage"},
        {reader + "tick_ms = 60001\n", "rack.toml:5:11: tick_ms needs milliseconds"},
        {reader + "key = \"12 34\"\n", "rack.toml:5:7: key needs six hex bytes"},
        {reader + "key_b = true\n", "rack.toml:5:9: key_b is for the RF test"},
        {"[defaults]\nblock = 9\n" + reader, "rack.toml:2:9: block is for the RF test"},
        // A sequence in place of a test, and its values.
        {reader + "sequence = \"s.toml\"\n",
         "rack.toml:5:12: test and sequence exclude each other"},
        {reader + "[reader.set]\nkey = \"x\"\n", "rack.toml:1:1: reader a has set values but no"},
        {"[[reader]]\nid = \"a\"\nport = \"/p\"\nsequence = \"s.toml\"\nset = 3\n",
         "rack.toml:5:7: set must be a table"},
        {"[[reader]]\nid = \"a\"\nport = \"/p\"\nsequence = \"s.toml\"\nkey = \"FFFFFFFFFFFF\"\n",
         "rack.toml:5:7: key is for the RF test"},
        // Readers among each other.
        {reader + reader, "rack.toml:6:6: id a is given twice"},
        {reader + "[[reader]]\nid = \"b\"\nport = \"/p/a\"\ntest = \"icc\"\n",
         "rack.toml:7:8: readers a and b are on one port"},
        {"[[reader]]\nid = \"x/1\"\nport = \"/p/1\"\ntest = \"icc\"\n"
         "[[reader]]\nid = \"X_1\"\nport = \"/p/2\"\ntest = \"icc\"\n",
         "rack.toml:6:6: ids x/1 and X_1 make one folder name"},
        {"[[reader]]\nid = \"..\"\nport = \"/p\"\ntest = \"icc\"\n",
         "rack.toml:2:6: id .. makes no folder name"},
        {"[[reader]]\nid = \"\"\nport = \"/p\"\ntest = \"icc\"\n",
         "rack.toml:2:6: id  makes no folder name"},
        {"[[reader]]\nid = \"" + std::string(129, 'x') + "\"\nport = \"/p\"\ntest = \"icc\"\n",
         "rack.toml:2:6: id is longer than 128 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        runner::Rack rack;
        std::string error;
        EXPECT_FALSE(runner::ParseRack(c.text, "rack.toml", &rack, &error));
        EXPECT_EQ(error.rfind(c.where, 0), 0u) << error;
    }
}

TEST(Rack, KeysAreNeverEchoed) {
    // A key of the wrong length, and a key on a test that takes none: the message names the key,
    // never its value.
    for (const char *text :
         {"[[reader]]\nid = \"a\"\nport = \"/p\"\ntest = \"rf\"\nkey = \"0123456789ABCDEF\"\n",
          "[[reader]]\nid = \"a\"\nport = \"/p\"\ntest = \"icc\"\nkey = \"0123456789AB\"\n",
          "[[reader]]\nid = \"a\"\nport = \"/p\"\ntest = \"rf\"\nkey = 0x0123456789AB\n",
          // TOML errors in the key's line: toml++ would quote the value.
          "[[reader]]\nid = \"a\"\nport = \"/p\"\ntest = \"rf\"\nkey = 0x0123456789ABFFFFFFFFF\n",
          "[[reader]]\nid = \"a\"\nport = \"/p\"\ntest = \"rf\"\nkey = 0123456789AB\n",
          "[[reader]]\nid = \"a\"\nport = \"/p\"\ntest = \"rf\"\nkey = \"01\\q23456789AB\"\n",
          // A sequence's values, on lines that do not say "key".
          "[[reader]]\nid = \"a\"\nport = \"/p\"\nsequence = \"s.toml\"\n"
          "set = { pin = 90123456789012345678901 }\n",
          "[defaults]\nsequence = \"s.toml\"\n[defaults.set]\n"
          "pin = 0x0123456789ABFFFFFFFFF\n"}) {
        runner::Rack rack;
        std::string error;
        EXPECT_FALSE(runner::ParseRack(text, "rack.toml", &rack, &error));
        EXPECT_EQ(error.find("0123456789"), std::string::npos) << error;
        EXPECT_EQ(error.find("\\q"), std::string::npos) << error;
        EXPECT_EQ(error.find("1250999896491"), std::string::npos) << error;
    }
}

TEST(Rack, BoundsItsSizeAndReaders) {
    std::string many;
    for (size_t i = 0; i <= runner::kMaxRackReaders; ++i)
        many += "[[reader]]\nid = \"r" + std::to_string(i) + "\"\nport = \"/p/" +
                std::to_string(i) + "\"\ntest = \"icc\"\n";
    runner::Rack rack;
    std::string error;
    EXPECT_FALSE(runner::ParseRack(many, "rack.toml", &rack, &error));
    EXPECT_EQ(error, "rack.toml:1025:1: more than 256 readers");
    EXPECT_FALSE(runner::ParseRack(std::string(runner::kMaxRackFileBytes + 1, '#'), "rack.toml",
                                   &rack, &error));
    EXPECT_EQ(error, "rack.toml: larger than 1024 KiB");
}

TEST(Rack, FolderNames) {
    const struct {
        const char *id, *folder;
    } cases[] = {
        {"bench-3/slot-1", "bench-3_slot-1"},
        {"slot 1", "slot_1"},
        {"a\\b:c", "a_b_c"},
        {"r\xc3\xa9", "r__"},
        {".hidden", ".hidden"},
        {"x.y", "x.y"},
        {"", ""},
        {".", ""},
        {"..", ""},
        {"a.", ""},
        {"/", "_"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(runner::FolderName(c.id), c.folder) << c.id;
}

TEST(Rack, CommandLineBesideARackFile) {
    const struct {
        std::vector<std::string> args;
        const char *error; // nullptr: accepted
    } cases[] = {
        {{"--rack", "r.toml", "--out", "d"}, nullptr},
        {{"--rack", "r.toml", "--out", "d", "--snapshot", "5s", "--operator", "kim"}, nullptr},
        {{"--rack", "r.toml", "--out", "d", "--keep", "3"}, nullptr},
        {{"--rack", "r.toml"}, "--rack needs --out DIR"},
        {{"--out", "d", "--port", "P", "--test", "icc", "--report", "x.json"},
         "--report is not for --out"},
        {{"--port", "P", "--test", "icc", "--keep", "2"}, "--keep is for --out DIR"},
        {{"--rack", "r.toml", "--out", "d", "--keep", "0"}, "--keep needs a positive number"},
        {{"--merge", "a", "--keep", "2"}, "--merge takes no option but --out"},
        {{"--rack", "r.toml", "--out", "d", "--cycles", "3"}, "--cycles goes in the rack file"},
        {{"--rack", "r.toml", "--out", "d", "--port", "P"}, "--port goes in the rack file"},
        {{"--rack", "r.toml", "--out", "d", "--id", "x"}, "--id goes in the rack file"},
        {{"--rack", "r.toml", "--out", "d", "--no-reconnect"}, "--no-reconnect goes in the rack"},
        {{"--rack", "r.toml", "--out", "d", "--report", "x.json"}, "--report is not for --rack"},
        {{"--rack", "r.toml", "--out", "d", "--snapshot", "5"}, "--snapshot needs a time"},
        {{"--rack", "", "--out", "d"}, "--rack needs a file name"},
        {{"--rack", "r.toml", "--out", "d", "--rack", "s.toml"}, "--rack given twice"},
    };
    for (const auto &c : cases) {
        std::vector<const char *> argv = {"quilmark-autotest"};
        for (const std::string &a : c.args)
            argv.push_back(a.c_str());
        runner::Options o;
        std::string error;
        const runner::CommandLine got =
            runner::ParseOptions(int(argv.size()), argv.data(), o, &error);
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        if (!c.error) {
            EXPECT_EQ(got, runner::CommandLine::Run) << error;
            EXPECT_EQ(o.rack, "r.toml");
            EXPECT_EQ(o.out, "d");
        } else {
            EXPECT_EQ(got, runner::CommandLine::Bad);
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        }
    }
}

// The snapshot interval: bounded, so its conversion to clock ticks cannot overflow (999999999d
// came out as a time in the past, and the reports were rewritten on every tick), and "off" for a
// rack, which has snapshots without the option.
TEST(Rack, SnapshotIntervalIsBoundedAndCanBeOff) {
    const struct {
        const char *value;
        double seconds; // < 0: refused
    } cases[] = {
        {"1s", 1},          {"60s", 60},  {"7d", 7 * 86400.0}, {"6d23h59m59s", 604799},
        {"off", 0},         {"7d1s", -1}, {"8d", -1},          {"999999999d", -1},
        {"999999999s", -1}, {"0s", -1},   {"Off", -1},         {"", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        const char *argv[] = {"quilmark-autotest", "--rack", "r.toml", "--out", "d",
                              "--snapshot",        c.value};
        runner::Options o;
        std::string error;
        const runner::CommandLine got = runner::ParseOptions(int(std::size(argv)), argv, o, &error);
        if (c.seconds < 0) {
            EXPECT_EQ(got, runner::CommandLine::Bad);
            EXPECT_EQ(error.rfind("--snapshot needs a time from 1s to 7d", 0), 0u) << error;
        } else {
            ASSERT_EQ(got, runner::CommandLine::Run) << error;
            ASSERT_TRUE(o.snapshotSeconds);
            EXPECT_EQ(*o.snapshotSeconds, c.seconds);
        }
    }
}

#ifndef _WIN32
// Two readers on one port are refused whatever names they give it: an alias the link maps
// (COM1 is /dev/ttyS0), a name without a folder, or another device node of the same device.
TEST(Rack, OnePortUnderTwoNamesIsRefused) {
    const qmtest::ScratchDir dir("qm-rack-port");
    const std::string node = dir.file("null");
    const bool haveNode = ::mknod(node.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
    const struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {"COM1", "/dev/ttyS0", true},
        {"com2", "ttyS1", true},
        {"ttyUSB0", "/dev/ttyUSB0", true},
        {"/dev/ttyS0", "/dev/ttyS0", true},
        {"COM1", "COM2", false},
        {"/dev/null", "/dev/zero", false},
        {"rfc2217://h:4001", "rfc2217://h:4002", false},
        {haveNode ? node : "/dev/null", "/dev/null", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.a + " and " + c.b);
        const std::string text = "[defaults]\ntest = \"icc\"\n[[reader]]\nid = \"a\"\nport = \"" +
                                 c.a + "\"\n[[reader]]\nid = \"b\"\nport = \"" + c.b + "\"\n";
        runner::Rack rack;
        std::string error;
        EXPECT_EQ(runner::ParseRack(text, "rack.toml", &rack, &error), !c.same);
        if (c.same) {
            EXPECT_EQ(error.rfind("rack.toml:8:8: readers a and b are on one port", 0), 0u)
                << error;
        }
    }
}
#endif

// A rack's id has the rule of --id: no control character, C0, DEL or C1 (it goes to terminals,
// logs and metrics labels).
TEST(Rack, IdsWithControlCharactersAreRefusedAsByTheCommandLine) {
    for (const char *id :
         {"a\\u001b[2Jb", "bell\\u0007", "del\\u007f", "csi\\u009b31m", "osc\\u009d"}) {
        SCOPED_TRACE(id);
        const std::string text =
            std::string("[[reader]]\nid = \"") + id + "\"\nport = \"/p\"\ntest = \"icc\"\n";
        runner::Rack rack;
        std::string error;
        EXPECT_FALSE(runner::ParseRack(text, "rack.toml", &rack, &error));
        EXPECT_EQ(error, "rack.toml:2:6: id holds a control character");
    }
    const struct {
        std::string id;
        bool good;
    } names[] = {
        {"slot-1", true},     {"caf\xc3\xa9", true}, {"a\x1b", false},
        {"a\x07", false},     {"a\x7f", false},      {"a\xc2\x9b", false},
        {"a\xc2\x9d", false}, {"a\x9b", false},      {"a\xff", true}, // a stray byte, no control
    };
    for (const auto &n : names) {
        SCOPED_TRACE(n.id);
        const char *argv[] = {"quilmark-autotest", "--port", "/p", "--test", "icc", "--id",
                              n.id.c_str()};
        runner::Options o;
        std::string error;
        EXPECT_EQ(runner::ParseOptions(int(std::size(argv)), argv, o, &error),
                  n.good ? runner::CommandLine::Run : runner::CommandLine::Bad)
            << error;
    }
}

} // namespace
