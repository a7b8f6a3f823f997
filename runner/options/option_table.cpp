/*
 * Holds one constant table that serves both the command line and the rack file: a row pairs an
 * option's spellings with the function that takes its value and the words for refusing it. Control
 * goes in two steps, a lookup by either spelling to get the row, then ApplyOption, which runs the
 * row's function on the value. That function writes into the caller's Options or returns false,
 * and ApplyOption turns false into a message. The templates make such functions from a pointer to
 * the field, so a plain option needs only a row, while the others point into optionparse. The
 * table never changes, so what a run sets is in Options alone.
 */
#include "runner/options/option_table.h"

#include "runner/options/option_parsers.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace runner {

namespace {

using namespace optionparse;

// The field is a template argument, not a parameter, so that each instance has the plain signature
// a row can point at: SetText<&Options::log> and SetText<&Options::csv> are two separate
// functions. It leaves the reason unset, so a refusal is worded by the row, which is why one
// template can serve both " needs a file name" and " needs a folder name".
template <auto Field> bool SetText(const OptionValue &v, Options &o, std::string *) {
    // Covers a missing word and an empty one alike, so an option given as "" is refused here and
    // does not reach the field.
    if (!Given(v))
        return false;
    o.*Field = v.text;
    return true;
}

// Cannot refuse, so its rows carry an empty refusal text.
template <auto Field> bool SetFlag(const OptionValue &v, Options &o, std::string *) {
    // The value's own flag is stored, not a fixed true: a value that carries false clears the
    // field.
    o.*Field = v.flag;
    return true;
}

// Low and High are inclusive and hold for a typed integer as well as for digits in a word. Both
// must fit the field's type, since they are the only guard before the value is narrowed. With 0
// and 60000, "60000" is taken, while "60001", "-1" and "5 " are refused and the field keeps what
// it had.
template <auto Field, long long Low, long long High>
bool SetInt(const OptionValue &v, Options &o, std::string *) {
    long long n = 0;
    if (!IntegerOf(v, Low, High, &n))
        return false;
    // The range was checked while n was still a long long, so the cast to the field's own type
    // comes after the last test. decltype of o.*Field is a reference, which has to be stripped to
    // name the type to convert to.
    o.*Field = std::remove_reference_t<decltype(o.*Field)>(n);
    return true;
}

// A name for the reports: 1 to Options::kMaxNameBytes bytes, no control characters.
template <auto Field> bool SetName(const OptionValue &v, Options &o, std::string *why) {
    // Given comes first because strlen must not see a null pointer. The limit counts bytes, not
    // letters, so a letter that takes two bytes in UTF-8 counts twice. The reason is built here
    // from kMaxNameBytes, so the message follows the constant and the rows of --id and --operator
    // leave their refusal text empty.
    if (!Given(v) || std::strlen(v.text) > Options::kMaxNameBytes || HasControlCharacter(v.text)) {
        *why = " needs a name of 1 to " + std::to_string(Options::kMaxNameBytes) +
               " bytes without control characters";
        return false;
    }
    o.*Field = v.text;
    return true;
}

using K = OptionKind;
using S = OptionScope;

// The refusal texts start with a space because ApplyOption puts them straight after the option's
// name, with nothing between: "--csv" gives "--csv needs a file name".
constexpr const char *kNeedsFile = " needs a file name";
// Shared by --duration and --reconnect-timeout; --snapshot has a text of its own, as it also has
// limits and takes "off".
constexpr const char *kNeedsTime =
    " needs a time such as 90s, 30m, 8h or 1h30m (units d, h, m, s in this order, each once)";
constexpr const char *kNeedsCount = " needs a positive number";
// The two numbers repeat the SetInt bounds in the rows of --tick-ms and --wait-ms; a change to one
// needs the other.
constexpr const char *kNeedsMillis = " needs milliseconds from 0 to 60000";

// clang-format off
constexpr OptionSpec kTable[] = {
    {"--port", "NAME", K::Text, S::Reader, "port", false, SetPort, " needs a name",
     "serial port (COM1 = /dev/ttyS0, a name with '/' is a path), or a\nnetwork port: rfc2217://HOST:PORT or socket://HOST:PORT"},
    {"--baud", "N", K::Integer, S::Reader, "baud", false, SetBaud,
     " is one of the reader's rates: 9600, 19200, 38400, 57600, 115200",
     "baud rate: 9600 (default), 19200, 38400, 57600 or 115200"},
    {"--test", "mag|icc|rf", K::Text, S::Reader, "test", false, SetTest, " is mag, icc or rf",
     "magnetic card, ICC or RF auto test"},
    {"--cycles", "N", K::Integer, S::Reader, "cycles", false,
     SetInt<&Options::cycles, 1, LLONG_MAX>, kNeedsCount, "stop after N cycles"},
    {"--duration", "D", K::Text, S::Reader, "duration", false, SetDuration, kNeedsTime,
     "stop at the first cycle end after D: whole numbers with their\n"
     "units d, h, m, s in this order, each once (90s, 30m, 8h, 1h30m)"},
    {"--stop-on-error", "", K::Flag, S::Reader, "stop_on_error", false,
     SetFlag<&Options::stopOnError>, "", "stop after the first cycle with an error"},
    {"--max-error-rate", "P", K::Number, S::Reader, "max_error_rate", false, SetMaxErrorRate,
     " needs a percentage from 0 to 100", "exit status 1 when more than P % of the cycles failed"},
    {"--log", "FILE", K::Text, S::ReaderOutput, "", false, SetText<&Options::log>, kNeedsFile,
     "append every log line with an ISO 8601 time stamp"},
    {"--report", "FILE.json", K::Text, S::ReaderOutput, "", false, SetText<&Options::report>,
     kNeedsFile, "JSON report (schema: /usr/share/doc/quilmark/report.schema.json)"},
    {"--csv", "FILE", K::Text, S::ReaderOutput, "", false, SetText<&Options::csv>, kNeedsFile,
     "one row per cycle"},
    {"--junit", "FILE.xml", K::Text, S::ReaderOutput, "", false, SetText<&Options::junit>,
     kNeedsFile, "JUnit XML, one test case per step"},
    {"--html", "FILE", K::Text, S::ReaderOutput, "", false, SetText<&Options::html>, kNeedsFile,
     "one self-contained HTML page with charts"},
    {"--key", "HEX", K::Text, S::Reader, "key", true, SetKey,
     " needs six hex bytes (12 digits; spaces or commas between them), no more",
     "RF test: the key, six bytes (default \"7A 3C 95 E1 D0 4B\")"},
    {"--key-file", "FILE", K::Text, S::Reader, "key_file", true, SetKeyFile, kNeedsFile,
     "RF test: the key from FILE (this user's own, closed to others),\n"
     "or a service's credential of that name, kept off the command line"},
    {"--block", "N", K::Integer, S::Reader, "block", true,
     SetInt<&Options::block, 0, mifare::kMaxBlock>, " needs a number from 0 to 99",
     "RF test: the block to authenticate and read (default 4)"},
    {"--key-b", "", K::Flag, S::Reader, "key_b", true, SetFlag<&Options::keyB>, "",
     "RF test: authenticate with key B"},
    {"--tick-ms", "N", K::Integer, S::Reader, "tick_ms", false,
     SetInt<&Options::tickMs, 0, 60000>, kNeedsMillis,
     "pause between two steps (default 10, as the window's timer)"},
    {"--wait-ms", "N", K::Integer, S::Reader, "wait_ms", false,
     SetInt<&Options::waitMs, 0, 60000>, kNeedsMillis,
     "pause after a failed step (default 0; the window waits 5000)"},
    {"--outage", "N", K::Integer, S::Reader, "outage", false,
     SetInt<&Options::outage, 1, 1000000>, kNeedsCount,
     "this many failed exchanges in a row end the cycle as an outage\n"
     "(default 5); so does a port that went away, at once"},
    {"--reconnect", "", K::Flag, S::Reader, "reconnect", false, SetReconnect, "",
     "after an outage, or when the reader does not answer the init\n"
     "command or a network port does not open at start, close the port,\n"
     "wait for it to come back under the same name and as the same\n"
     "device, open and init it as at start and go on (the default: an\n"
     "unattended run outlives an adapter that drops out)"},
    // In a rack file, reconnect = false.
    {"--no-reconnect", "", K::Flag, S::Reader, "", false, SetNoReconnect, "",
     "end the run at the first outage"},
    {"--reconnect-timeout", "D", K::Text, S::Reader, "reconnect_timeout", false,
     SetReconnectTimeout, kNeedsTime,
     "end the run when the port is not back within D (as --duration;\n"
     "default: no limit)"},
    {"--max-polls", "N", K::Integer, S::Reader, "max_polls", false,
     SetInt<&Options::maxPolls, 1, 1000000>, kNeedsCount,
     "status polls in one cycle before it ends as 'no card'\n"
     "(default 1000)"},
    {"--rack", "FILE", K::Text, S::Program, "", false, SetText<&Options::rack>, kNeedsFile,
     "run every reader of a TOML rack file at once, each on its own\n"
     "thread, connection and reports ([defaults] and [[reader]] tables\n"
     "with id, port and the options above by their names, '_' for '-')"},
    {"--out", "DIR", K::Text, S::Program, "", false, SetText<&Options::out>,
     " needs a folder name",
     "every run in a folder of its own, DIR/RUN (its UTC start time,\n"
     "2026-12-18T10-15-03Z), DIR/latest the newest: a single reader's\n"
     "run.log, cycles.csv, report.json, junit.xml and report.html in\n"
     "DIR/RUN/; with --rack each reader's in DIR/RUN/ID/ and the rack's\n"
     "summary.json and summary.html in DIR/RUN/"},
    {"--keep", "N", K::Integer, S::Program, "", false, SetInt<&Options::keep, 1, LLONG_MAX>,
     kNeedsCount,
     "with --out: the newest N runs kept in DIR, older run folders\n"
     "removed at the start (default: every run kept)"},
    {"--snapshot", "D|off", K::Text, S::Program, "", false, SetSnapshot,
     " needs a time from 1s to 7d such as 90s, 30m or 8h (units d, h, m, s in this order, each "
     "once), or off",
     "rewrite the JSON and HTML reports every D while the run goes (as\n"
     "--duration, at most 7d; with --rack default 60s, else only when\n"
     "given); off: none"},
    // In a rack file the reader's id (checked as a rack's id is, runner/options/rack_file.h).
    {"--id", "NAME", K::Text, S::Reader, "id", false, SetName<&Options::id>, "",
     "the reader's name in every report (default: the port as given)"},
    {"--operator", "NAME", K::Text, S::Program, "", false, SetName<&Options::operatorName>, "",
     "the operator's name in every report"},
    {"--merge", "DIR...", K::List, S::Program, "", false, AddMerge, " needs at least one folder",
     "no run: the rack summary (summary.html, summary.json) of earlier\n"
     "runs, from each DIR's report.json or, for a rack's folder, its\n"
     "subfolders'; written into --out DIR (default: the current folder)"},
    {"--metrics-listen", "HOST:PORT", K::Text, S::Program, "", false, SetMetricsListen, "",
     "serve the run's Prometheus metrics at http://HOST:PORT/metrics\n"
     "(:PORT: on 127.0.0.1 alone; [::1]:PORT for IPv6; not on Windows);\n"
     "an address that cannot be bound ends the run before the first\n"
     "exchange with exit status 4"},
    {"--web-config", "FILE", K::Text, S::Program, "", false, SetWebConfig, kNeedsFile,
     "TLS and basic authentication for --metrics-listen from FILE, the\n"
     "YAML of the exporters' web configuration file (tls_server_config,\n"
     "basic_auth_users with bcrypt hashes; not on Windows)"},
    {"--metrics-file", "FILE", K::Text, S::Program, "", false, SetText<&Options::metricsFile>,
     kNeedsFile,
     "the same metrics written to FILE every 15 s and at the end, for a\n"
     "textfile collector (checked and written as the reports are)"},
    {"--trace", "FILE", K::Text, S::ReaderOutput, "", false, SetText<&Options::trace>, kNeedsFile,
     "write every byte on the line both ways into FILE, time-stamped,\n"
     "in the simulator's trace format (FILE is started afresh)"},
    {"--trace-max", "SIZE", K::Text, S::ReaderOutput, "", false, SetTraceMax,
     " needs a size of at least 1000 bytes, such as 500k, 100MB or 1GiB",
     "stop the trace at SIZE (default 100MB; k, M, G, T are powers of\n"
     "1000, KiB, MiB, GiB, TiB of 1024; at least 1000 bytes)"},
    {"--sequence", "FILE", K::Text, S::Reader, "sequence", false, SetText<&Options::sequence>,
     kNeedsFile,
     "run the test sequence of a file in place of --test (the format:\n"
     "/usr/share/doc/quilmark/docs/sequences.md; the built-in tests\n"
     "and examples: /usr/share/quilmark/sequences)"},
    {"--set", "NAME=VALUE", K::Pair, S::Reader, "set", false, AddSet, " needs NAME=VALUE",
     "the value of a sequence's variable (repeatable; keys declared\n"
     "secret are masked in every log and report)"},
    {"--set-file", "NAME=FILE", K::Pair, S::Reader, "set_file", false, AddSetFile,
     " needs NAME=FILE",
     "a variable's value from FILE (this user's own, closed to others),\n"
     "or a service's credential of that name, kept off the command line"},
    {"--check", "FILE", K::Text, S::Program, "", false, SetText<&Options::check>, kNeedsFile,
     "check a sequence file without a reader: each problem as\n"
     "FILE:LINE:COLUMN: message, exit status 2 when there is one"},
    {"--help", "", K::Stop, S::Program, "", false, Stop, "", "this text"},
    {"--version", "", K::Stop, S::Program, "", false, Stop, "", "the program's version"},
};
// clang-format on

} // namespace

// The span looks into an array that lives as long as the program, so it and the row pointers from
// the lookups below stay valid and need no freeing.
std::span<const OptionSpec> OptionTable() {
    return kTable;
}

// Takes the name with its dashes and matches it whole: neither "--cycle" nor "--cycles=5" finds
// "--cycles", so a value joined to the name has to be split off before. Null means that no row has
// the name.
const OptionSpec *FindOption(std::string_view name) {
    // The short form has no row of its own; it is turned into the long one before the search and
    // so yields the same row as "--help".
    if (name == "-h")
        name = "--help";
    for (const OptionSpec &spec : kTable)
        if (spec.name == name)
            return &spec;
    return nullptr;
}

// Rack keys have no dashes in front and '_' inside, so "stop_on_error" finds the row of
// --stop-on-error. Null covers both an unknown key and an option without a rack key, such as
// --log.
const OptionSpec *FindRackKey(std::string_view key) {
    // An empty rackKey marks a row that a rack file cannot name. Without the test for an empty
    // key, "" would match the first such row, --log.
    for (const OptionSpec &spec : kTable)
        if (!key.empty() && spec.rackKey == key)
            return &spec;
    return nullptr;
}

// The name comes from the caller and not from the row, so the message can use the spelling the
// user wrote: "0" for the cycles row gives "--cycles needs a positive number" or "cycles needs a
// positive number". On success *error is left alone. After false, o may already be changed, as
// SetPort stores the name before it checks it.
bool ApplyOption(const OptionSpec &spec, const OptionValue &value, Options &o,
                 std::string_view name, std::string *error) {
    // Starts empty for each call, which matters twice: empty after a refusal selects the row's
    // text, and AddSet and AddSetFile return whether it is still empty. A parser's own reason
    // wins, so --key-file without a word says that it needs a file name, but with a file of the
    // wrong content names that file.
    std::string why;
    if (spec.set(value, o, &why))
        return true;
    *error = std::string(name) + (why.empty() ? std::string(spec.refusal) : why);
    return false;
}

// Only words the refusal; whether the option is out of place is for the caller to decide. The
// sequence flag picks what to say and the rack flag how to spell it: "--key" with a sequence on
// the command line gives "--key is for the RF test; a sequence takes --set", and "block" in a rack
// without one gives "block is for the RF test (test rf) alone".
std::string RfOnlyRefusal(std::string_view name, bool sequence, bool rack) {
    return std::string(name) + (sequence ? (rack ? " is for the RF test; a sequence takes set"
                                                 : " is for the RF test; a sequence takes --set")
                                         : (rack ? " is for the RF test (test rf) alone"
                                                 : " is for the RF test (--test rf) alone"));
}

} // namespace runner
