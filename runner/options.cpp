/*
 * Turns the command line into an Options and tells the caller whether to run, to show the help or
 * version, or to stop with a reason. It works in two passes: a loop over argv checks each value by
 * itself and stores it, then a chain of tests looks at the combination, one mode after the other:
 * merge, rack, check, sequence, built-in test. The set of names given links the two passes, since
 * a stored value cannot tell whether it was typed or is a default. Nothing is printed or opened
 * here; a refusal travels back as text in error.
 */
#include "runner/options.h"

#include "link/hexcodec.h"
#include "link/port.h"
#include "link/port_address.h"
#include "protocol/logtext.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

namespace runner {

namespace {

// Written by hand and tied to no constant: a limit or default changed in the code, such as the
// list of baud rates or the 7d of --snapshot, has to be changed here as well.
const char kUsage[] =
    "Usage: quilmark-autotest --port NAME --test mag|icc|rf [options]\n"
    "       quilmark-autotest --rack FILE --out DIR [--snapshot D|off]\n"
    "       quilmark-autotest --port NAME --sequence FILE [--set NAME=VALUE]... [options]\n"
    "       quilmark-autotest --check FILE [--set NAME=VALUE]...\n"
    "\n"
    "Runs one of the console's auto tests against the reader without a window, until the\n"
    "cycles or the duration are done, or until Ctrl+C.\n"
    "\n"
    "  --port NAME           serial port (COM1 = /dev/ttyS0, a name with '/' is a path)\n"
    "  --baud N              baud rate: 9600 (default), 19200, 38400, 57600 or 115200\n"
    "  --test mag|icc|rf     magnetic card, ICC or RF auto test\n"
    "  --cycles N            stop after N cycles\n"
    "  --duration D          stop at the first cycle end after D: whole numbers with their\n"
    "                        units d, h, m, s in this order, each once (90s, 30m, 8h, 1h30m)\n"
    "  --stop-on-error       stop after the first cycle with an error\n"
    "  --max-error-rate P    exit status 1 when more than P % of the cycles failed\n"
    "  --log FILE            append every log line with an ISO 8601 time stamp\n"
    "  --report FILE.json    JSON report (schema: /usr/share/doc/quilmark/report.schema.json)\n"
    "  --csv FILE            one row per cycle\n"
    "  --junit FILE.xml      JUnit XML, one test case per step\n"
    "  --html FILE           one self-contained HTML page with charts\n"
    "  --key HEX             RF test: the key, six bytes (default \"7A 3C 95 E1 D0 4B\")\n"
    "  --block N             RF test: the block to authenticate and read (default 4)\n"
    "  --key-b               RF test: authenticate with key B\n"
    "  --tick-ms N           pause between two steps (default 10, as the window's timer)\n"
    "  --wait-ms N           pause after a failed step (default 0; the window waits 5000)\n"
    "  --outage N            this many failed exchanges in a row end the cycle as an outage\n"
    "                        (default 5); so does a port that went away, at once\n"
    "  --reconnect           after an outage, or when the reader does not answer the init\n"
    "                        command at start, close the port, wait for it to come back under\n"
    "                        the same name and as the same device, open and init it as at start\n"
    "                        and go on (the default: an unattended run outlives an adapter that\n"
    "                        drops out)\n"
    "  --no-reconnect        end the run at the first outage\n"
    "  --reconnect-timeout D end the run when the port is not back within D (as --duration;\n"
    "                        default: no limit)\n"
    "  --max-polls N         status polls in one cycle before it ends as 'no card'\n"
    "                        (default 1000)\n"
    "  --rack FILE           run every reader of a TOML rack file at once, each on its own\n"
    "                        thread, connection and reports ([defaults] and [[reader]] tables\n"
    "                        with id, port and the options above by their names, '_' for '-')\n"
    "  --out DIR             with --rack: each reader's run.log, cycles.csv, report.json,\n"
    "                        junit.xml and report.html in DIR/ID/, the rack's summary.json and\n"
    "                        summary.html in DIR\n"
    "  --snapshot D|off      rewrite the JSON and HTML reports every D while the run goes (as\n"
    "                        --duration, at most 7d; with --rack default 60s, else only when\n"
    "                        given); off: none\n"
    "  --id NAME             the reader's name in every report (default: the port as given)\n"
    "  --operator NAME       the operator's name in every report\n"
    "  --merge DIR...        no run: the rack summary (summary.html, summary.json) of earlier\n"
    "                        runs, from each DIR's report.json or, for a rack's folder, its\n"
    "                        subfolders'; written into --out DIR (default: the current folder)\n"
    "  --metrics-listen HOST:PORT\n"
    "                        serve the run's Prometheus metrics at http://HOST:PORT/metrics\n"
    "                        (:PORT: on 127.0.0.1 alone; [::1]:PORT for IPv6; not on Windows);\n"
    "                        an address that cannot be bound ends the run before the first\n"
    "                        exchange with exit status 4\n"
    "  --metrics-file FILE   the same metrics written to FILE every 15 s and at the end, for a\n"
    "                        textfile collector (checked and written as the reports are)\n"
    "  --trace FILE          write every byte on the line both ways into FILE, time-stamped,\n"
    "                        in the simulator's trace format (FILE is started afresh)\n"
    "  --trace-max SIZE      stop the trace at SIZE (default 100MB; k, M, G, T are powers of\n"
    "                        1000, KiB, MiB, GiB, TiB of 1024; at least 1000 bytes)\n"
    "  --sequence FILE       run the test sequence of a file in place of --test (the format:\n"
    "                        /usr/share/doc/quilmark/docs/sequences.md; the built-in tests\n"
    "                        and examples: /usr/share/quilmark/sequences)\n"
    "  --set NAME=VALUE      the value of a sequence's variable (repeatable; keys declared\n"
    "                        secret are masked in every log and report)\n"
    "  --check FILE          check a sequence file without a reader: each problem as\n"
    "                        FILE:LINE:COLUMN: message, exit status 2 when there is one\n"
    "  --help                this text\n"
    "  --version             the program's version\n"
    "\n"
    "Each option is given at most once. Every output file is checked before the first exchange:\n"
    "its folder must exist and take a new file, and a name that is there must be a regular file\n"
    "(not a link, device or FIFO); no two outputs may name the same file.\n"
    "A cycle fails when the test counts an error in it (ICC, RF), when an exchange fails or a\n"
    "track reads with an error (magnetic), or when it ends early: halted, outage, no card.\n"
    "On a terminal one progress line is updated; otherwise only errors and the summary print.\n"
    "SIGINT and SIGTERM end the exchange under way at once, and with it the run; every report\n"
    "is written.\n"
    "\n"
    "Exit status: 0 done; 1 --max-error-rate exceeded or --stop-on-error stopped the run;\n"
    "2 bad usage (nothing was run); 3 the port did not open, the reader did not answer the init\n"
    "command, or the link was lost and not back (--no-reconnect, --reconnect-timeout); 4 an\n"
    "output could not be written (found before the run, or when writing it); 130 SIGINT;\n"
    "143 SIGTERM. When more than one applies, the first of 4, 130 or 143, 3, 1 is the status:\n"
    "a report that was not written is never hidden by how the run ended.\n"
    "With --rack each reader's status follows these rules and the rack's is the first of them\n"
    "in that order among its readers; a rack file that cannot be used is status 2, with\n"
    "FILE:LINE:COLUMN, before any port is opened.\n";

// Digits only (no sign, no spaces), from low to high.
bool ParseInt(const char *text, long long low, long long high, long long *value) {
    // Null and empty text fail here, so callers pass the result of value() straight in. The cast
    // matters because isdigit is undefined for a negative char.
    if (!text || !std::isdigit(static_cast<unsigned char>(*text)))
        return false;
    long long v = 0;
    for (const char *p = text; *p; ++p) {
        // Tested before the multiplication, so v * 10 + 9 cannot overflow. The limit is
        // 922337203685477579, which makes 9223372036854775799 the largest number that gets
        // through.
        if (!std::isdigit(static_cast<unsigned char>(*p)) || v > (LLONG_MAX - 9) / 10)
            return false;
        v = v * 10 + (*p - '0');
    }
    // The range is tested before *value is written, so a refused number leaves the caller's
    // variable as it was.
    if (v < low || v > high)
        return false;
    *value = v;
    return true;
}

// Exactly six bytes of hex digits, spaces or commas between them as the window's key field
// takes them; anything else, and a seventh byte, is refused rather than cut off.
bool ValidKey(const char *text) {
    // Counts hex digits, not bytes: twelve make the six bytes. Separators are skipped wherever
    // they stand, so their number and place do not matter, while eleven or thirteen digits fail.
    size_t digits = 0;
    for (const char *p = text; *p; ++p) {
        const uint8_t v = HexDigitValue(*p);
        if (v == HEX_END)
            return false;
        if (v != HEX_SEPARATOR)
            ++digits;
    }
    return digits == 2 * mifare::kKeyBytes;
}

// The gate before the long chain in ParseOptions. A new option needs an entry here and a branch
// there: without the entry it is refused as unknown, and without the branch it is accepted and
// does nothing. Options handled ahead of the gate, such as --trace, --set and --sequence, are not
// listed.
bool Known(const std::string &arg) {
    static const std::set<std::string> kOptions = {"--port",
                                                   "--baud",
                                                   "--test",
                                                   "--cycles",
                                                   "--duration",
                                                   "--stop-on-error",
                                                   "--max-error-rate",
                                                   "--log",
                                                   "--report",
                                                   "--csv",
                                                   "--junit",
                                                   "--html",
                                                   "--key",
                                                   "--block",
                                                   "--key-b",
                                                   "--tick-ms",
                                                   "--wait-ms",
                                                   "--outage",
                                                   "--max-polls",
                                                   "--reconnect",
                                                   "--no-reconnect",
                                                   "--reconnect-timeout",
                                                   "--rack",
                                                   "--out",
                                                   "--snapshot",
                                                   "--metrics-listen",
                                                   "--metrics-file"};
    return kOptions.count(arg) != 0 || arg == "--id" || arg == "--operator" || arg == "--merge";
}

// A name for the reports: 1 to Options::kMaxNameBytes bytes, no control characters.
bool ValidName(const char *text) {
    // The null test comes first, so a missing value can be passed in directly. The length is in
    // bytes, so a name with accented letters reaches the limit with fewer characters.
    return text && *text && std::strlen(text) <= Options::kMaxNameBytes &&
           !HasControlCharacter(text);
}

// Takes the wide type of ParseInt, so the rate is compared before it is narrowed to int.
bool ValidBaud(long long rate) {
    for (const int r : kBaudRates)
        if (r == rate)
            return true;
    return false;
}

} // namespace

// Goes through the text one UTF-8 character at a time, because a byte from 0x80 to 0x9F is a
// control character when it stands alone but an ordinary part of a longer character. In C3 85
// (U+00C5) the 85 is stepped over with its lead byte and not refused.
bool HasControlCharacter(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Covers line feed, tab and escape as well as DEL, which lies outside the low range and
        // needs its own test.
        if (c < 0x20 || c == 0x7F)
            return true;
        // A length of 0 marks a byte that starts no valid character; the tests below rely on that.
        const size_t n = logtext::Utf8Length(text.substr(i));
        if (n == 0 && c <= 0x9F) // a stray C1 byte
            return true;
        if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true; // U+0080..U+009F
        // A stray byte of 0xA0 or above is let through and counts as one step; adding its length
        // of 0 would keep the loop on the same byte for ever.
        i += n == 0 ? 1 : n;
    }
    return false;
}

const char *Usage() {
    return kUsage;
}

// Reads number and unit pairs from left to right and adds them up in seconds. 1h30m gives 1 *
// 3600, then 30 * 60, so 5400. A refusal leaves *seconds untouched.
bool ParseDuration(std::string_view text, double *seconds) {
    static constexpr struct {
        char unit;
        double seconds;
    } kUnits[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
    double total = 0;
    size_t i = 0;
    // Index of the first unit still allowed. After the h of 1h30m it is 2, so m or s may follow,
    // but d or another h may not.
    size_t nextUnit = 0; // units come in the order of kUnits, each once
    while (i < text.size()) {
        size_t j = i;
        double n = 0;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
            n = n * 10 + (text[j++] - '0');
        // Nine digits at most keep each number exact in a double. 90 fails for want of a unit, and
        // h alone for want of a number.
        if (j == i || j - i > 9 || j == text.size())
            return false; // no number, too long a number, or no unit after it
        // Starting at nextUnit and not at 0 enforces both order and single use: in 30m1h the
        // search for h begins at s and runs off the end. Units may be left out, so 1d5s is valid.
        size_t u = nextUnit;
        while (u < std::size(kUnits) && kUnits[u].unit != text[j])
            ++u;
        // Also the end for fractions: in 1.5h the character after the 1 is a dot, which matches no
        // unit.
        if (u == std::size(kUnits))
            return false; // an unknown unit, or one out of order or repeated
        total += n * kUnits[u].seconds;
        nextUnit = u + 1;
        i = j + 1;
    }
    // Refuses 0s and 0h0m, and empty text too, for which the loop never ran.
    if (!(total > 0))
        return false;
    *seconds = total;
    return true;
}

// Fills o while it reads, so after Bad it may hold the values of the options before the faulty one
// and should not be used. Fields whose option is absent keep what the caller put in. error is
// written for Bad alone.
CommandLine ParseOptions(int argc, const char *const *argv, Options &o, std::string *error) {
    auto bad = [&](const std::string &message) {
        *error = message;
        return CommandLine::Bad;
    };
    // Serves twice: insert() finds a repeated option during the loop, and the checks after it ask
    // which names were typed. --set is not recorded, as it may be repeated.
    std::set<std::string> given;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i past the argument it returns, so a branch calls it once and keeps the result.
        // The next argument is taken whatever it looks like, even with leading dashes; null means
        // that the command line has ended.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        long long n = 0;
        // Returns on the spot: what follows is not looked at, and the combination checks do not
        // run. A mistake to the left of it is still reported first.
        if (arg == "--help" || arg == "-h")
            return CommandLine::Help;
        if (arg == "--version")
            return CommandLine::Version;
        // The wire trace: its file and its bound.
        if (arg == "--trace" || arg == "--trace-max") {
            // These two never reach the common duplicate test further down, so they need their
            // own.
            if (!given.insert(arg).second)
                return bad(arg + " given twice");
            const char *v = value();
            if (arg == "--trace" && (!v || !*v))
                return bad("--trace needs a file name");
            if (arg == "--trace")
                o.trace = v;
            else if (!v || !qlink::ParseTraceSize(v, &o.traceMax))
                return bad("--trace-max needs a size of at least 1000 bytes, such as 500k, "
                           "100MB or 1GiB");
            continue;
        }
        // A sequence in place of a built-in test, its values, or a check of one.
        if (arg == "--set") {
            const char *v = value();
            // The first = splits the text, so a value may contain more of them: A=b=c gives the
            // name A and the value b=c. An empty name is refused, an empty value is not.
            const char *eq = v ? std::strchr(v, '=') : nullptr;
            if (!eq || eq == v)
                return bad("--set needs NAME=VALUE");
            const std::string name(v, size_t(eq - v));
            // emplace() keeps the earlier value and reports the clash, so a repeated name becomes
            // an error in place of a silent override.
            if (!o.sets.emplace(name, eq + 1).second)
                return bad("--set " + name + " given twice");
            continue;
        }
        if (arg == "--sequence" || arg == "--check") {
            const char *v = value();
            if (!given.insert(arg).second)
                return bad(arg + " given twice");
            if (!v || !*v)
                return bad(arg + " needs a file name");
            (arg == "--sequence" ? o.sequence : o.check) = v;
            continue;
        }
        if (!Known(arg))
            return bad("unknown option " + arg);
        if (!given.insert(arg).second)
            return bad(arg + " given twice");
        if (arg == "--port") {
            const char *v = value();
            if (!v || !*v)
                return bad("--port needs a name");
            // A network name's user part is refused at open and never written anywhere.
            o.port = qlink::PortNameToShow(v);
            // The check is made on the name o.port now holds, not on the raw argument, so the
            // message does not repeat what was left out of it.
            if (std::string why; !qlink::CheckShownPortName(o.port, &why))
                return bad("--port: " + why);
        } else if (arg == "--baud") {
            // n is looked up as a rate once ParseInt has succeeded, and the INT_MAX bound makes
            // the cast to int lossless.
            if (!ParseInt(value(), 1, INT_MAX, &n) || !ValidBaud(n))
                return bad("--baud is one of the reader's rates: 9600, 19200, 38400, 57600, "
                           "115200");
            o.baud = int(n);
        } else if (arg == "--test") {
            const char *v = value();
            o.test = autotest::TestFromName(v ? v : "");
            if (!o.test)
                return bad("--test is mag, icc or rf");
        } else if (arg == "--cycles") {
            if (!ParseInt(value(), 1, LLONG_MAX, &n))
                return bad("--cycles needs a positive number");
            o.cycles = uint64_t(n);
        } else if (arg == "--duration" || arg == "--reconnect-timeout") {
            const char *v = value();
            double seconds = 0;
            // The test below tells the two options apart; they share one syntax and one message,
            // and neither accepts a time of zero.
            if (!v || !ParseDuration(v, &seconds))
                return bad(arg + " needs a time such as 90s, 30m, 8h or 1h30m (units d, h, m, s "
                                 "in this order, each once)");
            if (arg == "--duration") {
                o.durationSeconds = seconds;
            } else {
                o.reconnect.timeoutSeconds = seconds;
                // The text as typed is kept beside the number, so 1h30m stays available in that
                // form and not just as 5400.
                o.reconnect.timeoutText = v;
            }
        } else if (arg == "--stop-on-error") {
            o.stopOnError = true;
        } else if (arg == "--max-error-rate") {
            const char *v = value();
            char *end = nullptr;
            // A missing or empty value becomes -1, outside the range. end is still null then, so
            // the next line has to test v before it looks at *end.
            const double p = v && *v ? std::strtod(v, &end) : -1;
            // *end refuses trailing text such as the sign in 5%. The range is written as a negated
            // condition because strtod accepts nan, for which both comparisons are false.
            if (!v || !*v || *end || !(p >= 0 && p <= 100))
                return bad("--max-error-rate needs a percentage from 0 to 100");
            o.maxErrorRate = p;
        } else if (arg == "--log" || arg == "--report" || arg == "--csv" || arg == "--junit" ||
                   arg == "--html") {
            // The five file options differ just in the field they fill: the conditional below
            // yields that field itself, and the value is assigned to it.
            const char *v = value();
            if (!v || !*v)
                return bad(arg + " needs a file name");
            (arg == "--log"      ? o.log
             : arg == "--report" ? o.report
             : arg == "--csv"    ? o.csv
             : arg == "--junit"  ? o.junit
                                 : o.html) = v;
        } else if (arg == "--key") {
            const char *v = value();
            if (!v || !ValidKey(v))
                return bad("--key needs six hex bytes (12 digits; spaces or commas between "
                           "them), no more");
            // Kept as text with its separators; here it has been checked but not turned into
            // bytes.
            o.key = v;
        } else if (arg == "--block") {
            // The message spells out the upper bound, so it has to follow any change of kMaxBlock.
            if (!ParseInt(value(), 0, mifare::kMaxBlock, &n))
                return bad("--block needs a number from 0 to 99");
            o.block = int(n);
        } else if (arg == "--key-b") {
            o.keyB = true;
        } else if (arg == "--tick-ms" || arg == "--wait-ms") {
            // Zero is valid and means no pause; the upper limit is one minute.
            if (!ParseInt(value(), 0, 60000, &n))
                return bad(arg + " needs milliseconds from 0 to 60000");
            (arg == "--tick-ms" ? o.tickMs : o.waitMs) = int(n);
        } else if (arg == "--reconnect" || arg == "--no-reconnect") {
            // The current option is already in given, so the conflict shows at the second of the
            // two, whichever comes first.
            if (given.count("--reconnect") && given.count("--no-reconnect"))
                return bad("--reconnect and --no-reconnect exclude each other");
            o.reconnect.on = arg == "--reconnect";
        } else if (arg == "--outage" || arg == "--max-polls") {
            // Zero is refused, since both are counts that have to be reached before the cycle
            // ends.
            if (!ParseInt(value(), 1, 1000000, &n))
                return bad(arg + " needs a positive number");
            (arg == "--outage" ? o.outage : o.maxPolls) = int(n);
        } else if (arg == "--rack" || arg == "--out") {
            const char *v = value();
            if (!v || !*v)
                return bad(arg + (arg == "--rack" ? " needs a file name" : " needs a folder name"));
            (arg == "--rack" ? o.rack : o.out) = v;
        } else if (arg == "--snapshot") {
            // "off": none, also for a rack (which has them every 60 s without the option).
            const char *v = value();
            double seconds = 0;
            // Off is stored as 0, which ParseDuration never returns, so the field has three
            // states: unset leaves the default to the mode, 0 means none, and a positive number is
            // the period.
            if (v && std::string_view(v) == "off")
                seconds = 0;
            else if (!v || !ParseDuration(v, &seconds) || seconds > Options::kMaxSnapshotSeconds)
                return bad("--snapshot needs a time from 1s to 7d such as 90s, 30m or 8h (units d, "
                           "h, m, s in this order, each once), or off");
            o.snapshotSeconds = seconds;
        } else if (arg == "--id" || arg == "--operator") {
            const char *v = value();
            // ValidName accepts null, so a missing value and a bad name share one message.
            if (!ValidName(v))
                return bad(arg + " needs a name of 1 to " + std::to_string(Options::kMaxNameBytes) +
                           " bytes without control characters");
            (arg == "--id" ? o.id : o.operatorName) = v;
        } else if (arg == "--merge") {
            // Looks ahead without consuming, so the option that ends the list is left for the main
            // loop. With --merge a b --out c the list is a and b, and --out is read next. A folder
            // name that starts with two dashes would end the list.
            while (i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0)
                o.merge.push_back(argv[++i]);
            if (o.merge.empty())
                return bad("--merge needs at least one folder");
        } else if (arg == "--metrics-listen") {
            const char *v = value();
            // Tested before the address, so a build without the server gives that as the reason
            // even when the address is malformed too.
            if (!MetricsListenAvailable())
                return bad("--metrics-listen is not in this build (it has no HTTP server): use "
                           "--metrics-file");
            // Parsed into a local, so o.metricsListen is set just when the whole address is valid.
            // An unset value is what keeps the listener from being started.
            ListenAddress address;
            std::string why;
            if (!v || !ParseListenAddress(v, &address, &why))
                return bad("--metrics-listen: " + (v ? why : "needs HOST:PORT or :PORT"));
            o.metricsListen = address;
        } else if (arg == "--metrics-file") {
            const char *v = value();
            // An empty name has to be refused here, because MetricsFile takes an empty path to
            // mean that no file is wanted.
            if (!v || !*v)
                return bad(arg + " needs a file name");
            o.metricsFile = v;
        }
    }
    // The modes are tested from here on in a fixed order, and each returns before the demands of
    // the next, so a merge is not asked for a port or a test.
    if (!o.merge.empty()) {
        // The set is sorted, so the option named in the message is the first by name and not by
        // place on the command line.
        for (const std::string &option : given)
            if (option != "--merge" && option != "--out")
                return bad("--merge takes no option but --out (" + option + " given)");
        return CommandLine::Run;
    }
    // A rack file names its readers and their tests: the options of one reader and its files
    // have no place beside it, and its reports go under --out.
    if (!o.rack.empty()) {
        // Asks given and not the values: --baud 9600 equals the default, yet typing it beside a
        // rack is still a mistake. --snapshot, --operator and the metrics options are in neither
        // list and are accepted with a rack.
        for (const char *perReader :
             {"--port", "--id", "--baud", "--test", "--cycles", "--duration", "--stop-on-error",
              "--max-error-rate", "--key", "--block", "--key-b", "--tick-ms", "--wait-ms",
              "--outage", "--max-polls", "--reconnect", "--no-reconnect", "--reconnect-timeout",
              "--sequence"})
            if (given.count(perReader))
                return bad(std::string(perReader) + " goes in the rack file with --rack");
        // Tested through the map because --set leaves no trace in given.
        if (!o.sets.empty())
            return bad("--set goes in the rack file with --rack");
        for (const char *file :
             {"--log", "--report", "--csv", "--junit", "--html", "--trace", "--trace-max"})
            if (given.count(file))
                return bad(std::string(file) + " is not for --rack: each reader's reports go "
                                               "under --out");
        if (o.out.empty())
            return bad("--rack needs --out DIR for the readers' reports");
        return CommandLine::Run;
    }
    // Merge and rack have returned by now, so a folder given here has no mode that would use it.
    if (!o.out.empty())
        return bad("--out is for a rack (--rack FILE) or --merge");
    if (!o.check.empty()) {
        // given contains --check itself, so a size of 1 means that it stands alone. --set values
        // pass, as they are not in that set.
        if (given.size() > 1)
            return bad("--check takes no other option than --set");
        return CommandLine::Run;
    }
    // Has to come after the --check return, since a check takes --set values without --sequence.
    if (!o.sets.empty() && o.sequence.empty())
        return bad("--set is for a sequence (--sequence FILE)");
    // o.trace is empty exactly when --trace was not given, as an empty file name was refused in
    // the loop.
    if (given.count("--trace-max") && o.trace.empty())
        return bad("--trace-max is for --trace");
    if (!o.sequence.empty()) {
        if (o.test)
            return bad("--sequence and --test exclude each other");
        // Refused rather than ignored: a key typed here would otherwise have no effect on the
        // sequence, which gets its values from --set.
        for (const char *rfOnly : {"--key", "--block", "--key-b"})
            if (given.count(rfOnly))
                return bad(std::string(rfOnly) + " is for the RF test; a sequence takes --set");
        if (o.port.empty())
            return bad("--port is required");
        // Returns before the tests below, which would demand a --test that a sequence must not
        // have.
        return CommandLine::Run;
    }
    if (o.port.empty())
        return bad("--port is required");
    if (!o.test)
        return bad("--test is required");
    // Dereferencing is valid because an unset test was refused just above. The RF options are
    // refused for mag and icc so that a key or block meant for another test does not go unnoticed.
    if (*o.test != autotest::Test::Rf)
        for (const char *rfOnly : {"--key", "--block", "--key-b"})
            if (given.count(rfOnly))
                return bad(std::string(rfOnly) + " is for the RF test (--test rf) alone");
    return CommandLine::Run;
}

} // namespace runner
