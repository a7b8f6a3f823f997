// quilmark-autotest's command line: the options, their one grammar and the refusals of what
// cannot be meant (an option given twice, options that exclude each other, a key of the wrong
// length, RF options with another test). Pure: nothing is printed or opened here.
#pragma once

#include "autotest/engine.h"
#include "link/trace.h"
#include "protocol/mifare.h"
#include "runner/metrics/settings.h"
#include "runner/run/reconnect.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace files {
class Folder;
}

namespace runner {

// The rates the reader offers (the console's Baudrate list).
constexpr int kBaudRates[] = {9600, 19200, 38400, 57600, 115200};

// What one reader runs with: its port and test, the test's options, its output files and its
// wire trace. A rack file gives one of these per [[reader]] (runner/options/rack_file.h).
struct ReaderOptions {
    std::string port;
    int baud = 9600;
    std::optional<autotest::Test> test;
    uint64_t cycles = 0; // 0: unbounded
    double durationSeconds = 0;
    bool stopOnError = false;
    std::optional<double> maxErrorRate;
    std::string log, report, csv, junit, html;
    // The folder log, report, csv, junit and html are in, held open since the start (a rack's
    // reader folder; files/outfile.h): each is written there by its last part, whatever is at
    // the folder's name by then. nullptr: each by its path.
    std::shared_ptr<const files::Folder> outFolder;
    std::string key = mifare::kDefaultKeyText;
    int block = 4;
    bool keyB = false;
    int tickMs = 10;
    int waitMs = 0;
    int outage = 5;
    int maxPolls = 1000;
    ReconnectOptions reconnect;
    // Who the reports name: the reader's id (default: the port as given).
    std::string id;
    static constexpr size_t kMaxNameBytes = 128;
    std::string trace; // the wire trace's file (link/trace.h), empty: none
    uint64_t traceMax = qlink::kTraceMaxDefault;
    // --sequence FILE in place of --test, its variables' values from --set NAME=VALUE.
    std::string sequence;
    std::map<std::string, std::string> sets;
};

// What the program does around its readers: the operator the reports name ("" when not given),
// a rack, a merge, the snapshots, the metrics, a check of a sequence file.
struct ProgramOptions {
    std::string operatorName;
    // --merge DIR...: the summary of earlier runs' report folders, written into out ("": the
    // current folder). No run is made.
    std::vector<std::string> merge;

    // A rack of readers in one process (runner/options/rack_file.h): the rack file, the folder
    // every reader's reports go under, and how often the JSON and HTML reports are rewritten while
    // it runs (with --rack 60 s when not given; a single reader's only when given; 0 for --snapshot
    // off: none), at most kMaxSnapshotSeconds.
    std::string rack, out; // out: also --merge's, and a single reader's folder of runs
    // --keep N: the run folders under out kept, the newest N (0: every one).
    uint64_t keep = 0;
    std::optional<double> snapshotSeconds;
    static constexpr double kMaxSnapshotSeconds = 7 * 86400;
    // The metrics: served over HTTP, written to a file.
    std::optional<ListenAddress> metricsListen;
    std::string metricsFile;
    std::string webConfig; // --web-config: the listener's TLS and basic authentication
    MetricsSettings metrics() const {
        return {metricsListen, metricsFile, snapshotSeconds, webConfig};
    }
    // --check FILE alone: a sequence file checked without a reader.
    std::string check;
};

// The whole command line (runner/options/option_table.h says which option goes where).
struct Options : ReaderOptions, ProgramOptions {};

enum class CommandLine {
    Run,     // the options are complete: run
    Help,    // --help: print Usage()
    Version, // --version
    Bad,     // the reason is in error
};

// Reads argv[1..argc) into o (which keeps its defaults for what is not given). For Bad, error
// holds one line without the program's name ("--cycles given twice").
CommandLine ParseOptions(int argc, const char *const *argv, Options &o, std::string *error);

// A duration: whole numbers each followed by its unit, days, hours, minutes and seconds in this
// order, each unit at most once ("90s", "30m", "8h", "1h30m", "2d12h"), more than 0 in all.
bool ParseDuration(std::string_view text, double *seconds);

// True when text holds a control character: C0 (below 0x20), DEL, C1 (U+0080..U+009F), or a byte
// 0x80..0x9F that is not part of a valid UTF-8 sequence (which an 8-bit terminal takes as C1).
// Names for the reports (--id, --operator, a rack's id) hold none.
bool HasControlCharacter(std::string_view text);

// The --help text, from the option table (runner/options/option_table.h).
const char *Usage();

} // namespace runner
