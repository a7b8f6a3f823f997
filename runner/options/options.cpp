/*
 * Turns the command line into Options and builds the --help text, both by walking the option
 * table, so neither holds a list of option rows of its own. Parsing has two stages: a loop hands
 * each word's value to its row through ApplyOption, then a chain of checks judges the combination.
 * The checks read both the filled Options and the set of names given, because a value equal to its
 * default can't show that its option was used. The chain's order matters: a merge, a rack and a
 * check of a sequence file each return before the demands made of a single reader's run.
 */
#include "runner/options/options.h"

#include "protocol/logtext.h"
#include "runner/options/option_table.h"

#include <cctype>
#include <set>

namespace runner {

namespace {

// The --help text around the options' lines.
const char kUsageHead[] =
    "Usage: quilmark-autotest --port NAME --test mag|icc|rf [options]\n"
    "       quilmark-autotest --port NAME --test mag|icc|rf --out DIR [--keep N] [options]\n"
    "       quilmark-autotest --rack FILE --out DIR [--keep N] [--snapshot D|off]\n"
    "       quilmark-autotest --port NAME --sequence FILE [--set NAME=VALUE]... [options]\n"
    "       quilmark-autotest --check FILE [--set NAME=VALUE]...\n"
    "\n"
    "Runs one of the console's auto tests against the reader without a window, until the\n"
    "cycles or the duration are done, or until Ctrl+C.\n"
    "\n";

const char kUsageTail[] =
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

} // namespace

// Walks the text by whole UTF-8 sequences, so a continuation byte inside a valid character is not
// mistaken for a C1 byte: C3 85 is skipped as one character, while 85 alone is refused.
bool HasControlCharacter(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            return true;
        const size_t n = logtext::Utf8Length(text.substr(i));
        if (n == 0 && c <= 0x9F) // a stray C1 byte
            return true;
        // C2 85 is U+0085 and refused; C2 A9 is U+00A9 and passes. A length of 2 means that the
        // second byte exists, so reading it stays within text.
        if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true; // U+0080..U+009F
        // An invalid byte above 0x9F is stepped over alone, so the loop always advances and the
        // byte after it is still looked at.
        i += n == 0 ? 1 : n;
    }
    return false;
}

// The text is built at the first call and kept in a static, so the returned pointer stays valid
// after the call and is not the caller's to free.
const char *Usage() {
    // Each option's name and value from column 3, its help from column 25 (on a line of its own
    // after a longer name).
    static const std::string usage = [] {
        constexpr size_t kHelpColumn = 24;
        std::string text = kUsageHead;
        for (const OptionSpec &spec : OptionTable()) {
            // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) of " " + std::string
            // inlined at -O3.
            std::string line = "  ";
            line += spec.name;
            if (!spec.args.empty()) {
                line += ' ';
                line += spec.args;
            }
            // "  --max-polls N" is 15 characters and gets 9 spaces. A line of exactly 24 goes to
            // the other branch, as no space would be left before its help.
            if (line.size() < kHelpColumn) {
                line.append(kHelpColumn - line.size(), ' ');
            } else {
                line += '\n';
                line.append(kHelpColumn, ' ');
            }
            for (const char c : spec.help) {
                line += c;
                if (c == '\n')
                    line.append(kHelpColumn, ' ');
            }
            text += line;
            text += '\n';
        }
        return text + kUsageTail;
    }();
    return usage.c_str();
}

// Reads one number and unit per turn. For "1h30m" the first turn adds 3600 and leaves only m and s
// open, the second adds 1800, giving 5400. *seconds is written only on success.
bool ParseDuration(std::string_view text, double *seconds) {
    static constexpr struct {
        char unit;
        double seconds;
    } kUnits[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
    double total = 0;
    size_t i = 0;
    size_t nextUnit = 0; // units come in the order of kUnits, each once
    while (i < text.size()) {
        size_t j = i;
        double n = 0;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
            n = n * 10 + (text[j++] - '0');
        // At most nine digits keeps n, and its product with 86400, exact in a double.
        if (j == i || j - i > 9 || j == text.size())
            return false; // no number, too long a number, or no unit after it
        // The search starts after the last unit used, so "30m1h" fails: after m only s is left to
        // match.
        size_t u = nextUnit;
        while (u < std::size(kUnits) && kUnits[u].unit != text[j])
            ++u;
        if (u == std::size(kUnits))
            return false; // an unknown unit, or one out of order or repeated
        total += n * kUnits[u].seconds;
        nextUnit = u + 1;
        i = j + 1;
    }
    // Refuses "0s" and also empty text, for which the loop never runs.
    if (!(total > 0))
        return false;
    *seconds = total;
    return true;
}

// Stops at the first refusal, by which time o may already hold the values of earlier words. The
// checks after the loop take a non-empty field as a given option, so o must come in with its
// defaults.
CommandLine ParseOptions(int argc, const char *const *argv, Options &o, std::string *error) {
    auto bad = [&](const std::string &message) {
        *error = message;
        return CommandLine::Bad;
    };
    std::set<std::string> given; // by name; --set, repeatable, is not counted
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const OptionSpec *spec = FindOption(arg);
        if (!spec)
            return bad("unknown option " + arg);
        // The table's spelling, not the word typed, is what gets recorded and named in messages,
        // so "-h" and "--help" are one option here.
        const std::string name(spec->name);
        // Returns at once: later words are not read and the combination checks don't run, but a
        // mistake in an earlier word has already been reported.
        if (spec->kind == OptionKind::Stop)
            return name == "--help" ? CommandLine::Help : CommandLine::Version;
        if (spec->kind != OptionKind::Pair && !given.insert(name).second)
            return bad(name + " given twice");
        if (given.count("--reconnect") && given.count("--no-reconnect"))
            return bad("--reconnect and --no-reconnect exclude each other");
        OptionValue value;
        if (spec->kind == OptionKind::List) {
            // Every word up to the next option; at least one.
            bool any = false;
            // Only a leading "--" ends the list; a word with a single dash is taken as a value.
            while (i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0) {
                value.text = argv[++i];
                if (!ApplyOption(*spec, value, o, name, error))
                    return CommandLine::Bad;
                any = true;
            }
            // With no word at all, an empty value goes through the option's own row, so a refusal
            // is worded there.
            if (!any && !ApplyOption(*spec, OptionValue{}, o, name, error))
                return CommandLine::Bad;
            continue;
        }
        // The next word is the value even when it begins with "--": "--port --test" makes "--test"
        // the port's text. At the end of argv the text is nullptr. A flag takes no word and keeps
        // OptionValue's default of true.
        if (spec->kind != OptionKind::Flag)
            value.text = i + 1 < argc ? argv[++i] : nullptr;
        if (!ApplyOption(*spec, value, o, name, error))
            return CommandLine::Bad;
    }
    // A Pair option is never put in given, so it is recognised by what it left in o.sets.
    auto isGiven = [&](const OptionSpec &spec) {
        return spec.kind == OptionKind::Pair ? !o.sets.empty()
                                             : given.count(std::string(spec.name)) != 0;
    };
    if (!o.merge.empty()) {
        for (const std::string &option : given)
            if (option != "--merge" && option != "--out")
                return bad("--merge takes no option but --out (" + option + " given)");
        return CommandLine::Run;
    }
    // A rack file names its readers and their tests: the options of one reader and its files
    // have no place beside it, and its reports go under --out.
    if (!o.rack.empty()) {
        // Two passes, so a reader's option is reported before an output file's, whatever their
        // order on the command line.
        for (const OptionSpec &spec : OptionTable())
            if (spec.scope == OptionScope::Reader && isGiven(spec))
                return bad(std::string(spec.name) + " goes in the rack file with --rack");
        for (const OptionSpec &spec : OptionTable())
            if (spec.scope == OptionScope::ReaderOutput && isGiven(spec))
                return bad(std::string(spec.name) +
                           " is not for --rack: each reader's reports go under --out");
        if (o.out.empty())
            return bad("--rack needs --out DIR for the readers' reports");
        return CommandLine::Run;
    }
    // Asks given and not o.keep, since "--keep 0" leaves the same value as no --keep.
    if (given.count("--keep") && o.out.empty())
        return bad("--keep is for --out DIR");
    // With --out the reader's files are in its run's folder.
    if (!o.out.empty())
        for (const char *option : {"--log", "--csv", "--report", "--junit", "--html"})
            if (given.count(option))
                return bad(std::string(option) +
                           " is not for --out: the run's files go in its folder under DIR");
    if (!o.check.empty()) {
        // The one name allowed is --check itself; --set is not counted in given. This has to come
        // before the next check, which would refuse --set without --sequence.
        if (given.size() > 1)
            return bad("--check takes no other option than --set");
        return CommandLine::Run;
    }
    if (!o.sets.empty() && o.sequence.empty())
        return bad("--set is for a sequence (--sequence FILE)");
    // traceMax starts at a default, so only given tells whether the option was used.
    if (given.count("--trace-max") && o.trace.empty())
        return bad("--trace-max is for --trace");
    const bool sequence = !o.sequence.empty();
    if (sequence && o.test)
        return bad("--sequence and --test exclude each other");
    if (!sequence) {
        if (o.port.empty())
            return bad("--port is required");
        if (!o.test)
            return bad("--test is required");
    }
    // For a sequence the left side settles it and the empty o.test is not dereferenced; otherwise
    // the block above has made sure that a test is set.
    if (sequence || *o.test != autotest::Test::Rf)
        for (const OptionSpec &spec : OptionTable())
            if (spec.rfOnly && isGiven(spec))
                return bad(RfOnlyRefusal(spec.name, sequence, false));
    // Reached without a port only by a sequence, so a misplaced RF option is reported there before
    // the missing port.
    if (o.port.empty())
        return bad("--port is required");
    return CommandLine::Run;
}

} // namespace runner
