// The HTML report: one self-contained page (no scripts, no network) with the verdict, the reader,
// the summary, the error rate per block over the run's cycles and time with each outage shaded,
// the disconnections, the steps with their faults (root and knock-on) and, for APDU steps, the
// card's status words, a legend of every code and
// a latency histogram per step in milliseconds, the charts as inline SVG.
#include "autotest/engine.h"
#include "protocol/codetext.h"
#include "runner/reports/charts.h"
#include "runner/reports/figures.h"
#include "runner/reports/page.h"
#include "runner/reports/reports.h"
#include "runner/reports/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>

namespace runner {

namespace {

// The Failures cell: one line per code, "link -4 &times;3" or "refused 71 &times;5 (5 knock-on)".
std::string FailuresCell(const StepStats &s) {
    // The result is markup, since the <br> between lines must reach the page unescaped, so
    // HtmlReport appends it to the row itself instead of passing it through Row.
    std::string cell;
    auto line = [&](const std::string &text) {
        if (!cell.empty())
            cell += "<br>";
        cell += XmlEscape(text);
    };
    // The index is the link code without its sign: failures[4] == 3 gives "link -4 x3". Slot 0 is
    // passed over, and codes with no failures get no line.
    for (size_t code = 1; code < s.failures.size(); ++code)
        if (s.failures[code])
            line("link -" + std::to_string(code) + " x" + std::to_string(s.failures[code]));
    // The knock-on count is looked up under the same code and is a part of n, not an addition to
    // it: 5 refusals of which 2 were knock-on read "x5 (2 knock-on)". A code missing from
    // knockOnCodes gets no brackets.
    for (const auto &[code, n] : s.negativeCodes) {
        const auto knockOn = s.knockOnCodes.find(code);
        line("refused " + code + " x" + std::to_string(n) +
             (knockOn == s.knockOnCodes.end()
                  ? std::string()
                  : " (" + std::to_string(knockOn->second) + " knock-on)"));
    }
    // An APDU step's refused replies by the card's status word.
    for (const auto &[word, n] : s.refusedStatusWords)
        line(word + " x" + std::to_string(n));
    return cell;
}

// The Status words cell: one line per word the card answered with, "9000 x380".
std::string StatusWordsCell(const StepStats &s) {
    std::string cell;
    // The text is escaped before it is joined, so the <br> stays markup; like the Failures cell,
    // the result must not be escaped again.
    for (const auto &[word, n] : s.statusWords)
        cell += (cell.empty() ? "" : "<br>") + XmlEscape(word + " x" + std::to_string(n));
    return cell;
}

// One answer for the whole run: HtmlReport uses it for the header and for the rows alike, which
// keeps the columns of the Steps table in line.
bool HasStatusWords(const RunStats &stats) {
    return std::any_of(stats.steps.begin(), stats.steps.end(),
                       [](const StepStats &s) { return !s.statusWords.empty(); });
}

// What a refusal code on an APDU step means: the reader answered with its own status and passed
// on the card's response, whose status word the step refused.
std::string CardAnswerText(const std::set<std::string> &words) {
    // Plain text, not markup: Legend's row escapes it. The words come from a set, so each is named
    // once and in sorted order, whichever step met it first.
    std::string text = "on an APDU step, the reader's own status in a reply that carried the "
                       "card's answer; the card's status word was ";
    bool first = true;
    for (const std::string &word : words) {
        const std::string_view meaning = codetext::StatusWordText(word);
        // "other" is tested before the looked-up meaning because it is a label for the overflow
        // words, not a status word. The std::string wrappers give the branches of the conditional
        // one type.
        text += (first ? "" : ", ") + word + " (" +
                (word == "other"   ? std::string("more words than the report keeps apart")
                 : meaning.empty() ? std::string("no text for it here")
                                   : std::string(meaning)) +
                ")";
        first = false;
    }
    return text;
}

// Every code the reports show, with its meaning: the link's codes, the reader's refusal codes,
// and any code this run saw that neither table holds; for a run whose steps sent APDUs, the
// card's common status words too. Those the run saw are marked.
std::string Legend(const RunStats &stats) {
    // Indexed by the link code without its sign, so it has room for codes down to -7. Neither a
    // step's failures nor the link code table may go beyond that without making this array larger.
    std::array<bool, 8> linkSeen{};
    std::map<std::string, bool> refusalsSeen;
    // Codes of refusals on APDU steps that refused replies carrying the card's status word (the
    // reader's own status in a reply that passed the card's answer on), with those words.
    std::map<std::string, std::set<std::string>> apduCodes;
    std::map<std::string, bool> wordsSeen;
    // The steps are gathered first because the tables below run by code: a code counts as seen
    // when any one step met it.
    for (const StepStats &s : stats.steps) {
        for (size_t code = 1; code < s.failures.size(); ++code)
            linkSeen[code] = linkSeen[code] || s.failures[code] > 0;
        for (const auto &entry : s.negativeCodes) {
            refusalsSeen[entry.first] = true;
            // A step counts its codes and its refused words separately, with no link between the
            // two, so each of its codes is given all of its refused words. A step that refused no
            // status words adds nothing here, and its codes stay out of apduCodes.
            for (const auto &word : s.refusedStatusWords)
                apduCodes[entry.first].insert(word.first);
        }
        for (const auto &entry : s.statusWords)
            wordsSeen[entry.first] = true;
    }
    // Escapes both texts, so callers pass them plain. The seen mark is written as a class for the
    // bold style and as a word in the last column.
    auto row = [](std::string_view code, std::string_view text, bool seen) {
        return "<tr" + std::string(seen ? " class=\"seen\"" : "") + "><td>" + XmlEscape(code) +
               "</td><td class=\"wide\">" + XmlEscape(text) + "</td><td>" + (seen ? "seen" : "") +
               "</td></tr>\n";
    };
    std::string h = "<h2 id=\"legend\">Legend of the codes</h2>\n<table class=\"legend\">\n"
                    "<tr><th>Link code</th><th>Meaning</th><th>This run</th></tr>\n";
    // The table holds the codes as text: "-4" is parsed to -4 and negated to index 4. An entry
    // must therefore be a number that is zero or negative, since std::stoi throws on other text
    // and a positive number would wrap to a huge index.
    for (const codetext::CodeText &c : codetext::LinkCodes())
        h += row(c.code, c.text, linkSeen[size_t(-std::stoi(std::string(c.code)))]);
    h += "</table>\n<table class=\"legend\">\n"
         "<tr><th>Refusal code</th><th>Meaning</th><th>This run</th></tr>\n";
    // erase returns 1 for a code the run saw, which marks the row, and takes the code out of the
    // map. What is left afterwards is just the codes this table lacks, which the next loop relies
    // on.
    for (const codetext::CodeText &c : codetext::RefusalCodes())
        h += row(c.code, c.text, refusalsSeen.erase(std::string(c.code)) > 0);
    for (const auto &entry : refusalsSeen) {
        const auto apdu = apduCodes.find(entry.first);
        // The order of the tests matters: "other" and "short" are labels rather than codes, so
        // they get their own text even if an APDU step recorded them. The last argument is true
        // because whatever is left in the map came from this run.
        h += row(entry.first,
                 entry.first == "other"    ? "more codes than the report keeps apart"
                 : entry.first == "short"  ? "a refusal too short to hold a code"
                 : apdu != apduCodes.end() ? CardAnswerText(apdu->second)
                                           : "not a code this program knows",
                 true);
    }
    h += "</table>\n";
    // A run without status words ends its legend here, with the tables above already closed.
    if (wordsSeen.empty())
        return h;
    // The card's status words, for the runs that sent APDUs.
    h += "<p>For an APDU step the reader's reply carries the card's response: the response data "
         "and, in its last four digits, the card's status word (SW1 SW2). The common ones:</p>\n"
         "<table class=\"legend\">\n"
         "<tr><th>Status word</th><th>Meaning</th><th>This run</th></tr>\n";
    // The table's code is the pattern and the seen word is matched against it, so several seen
    // words may mark one row. For that reason nothing is erased from wordsSeen here, unlike the
    // refusal codes above.
    for (const codetext::CodeText &c : codetext::StatusWords())
        h += row(c.code, c.text, std::any_of(wordsSeen.begin(), wordsSeen.end(), [&](auto &w) {
                     return autotest::StatusWordMatches(c.code, w.first);
                 }));
    // Words that have a text are passed over, being explained already; the rest get a row of their
    // own, always marked as seen.
    for (const auto &entry : wordsSeen) {
        if (!codetext::StatusWordText(entry.first).empty())
            continue;
        h += row(entry.first,
                 entry.first == "other" ? "more status words than the report keeps apart"
                                        : "a status word this program has no text for",
                 true);
    }
    h += "</table>\n";
    return h;
}

// Each cell is escaped, so a cell cannot hold markup. The Steps table cuts the closing "</tr>\n"
// off the result to add cells that do, so a change to this ending must be made there too.
std::string Row(std::initializer_list<std::string> cells, const char *tag = "td") {
    std::string r = "<tr>";
    for (const std::string &c : cells)
        r += std::string("<") + tag + ">" + XmlEscape(c) + "</" + tag + ">";
    return r + "</tr>\n";
}

} // namespace

// Builds the page from top to bottom in one string. Text goes in through XmlEscape, either
// directly or by way of Row, wide and Legend's row; entities such as &mdash; are written outside
// those calls, or they would show as typed.
std::string HtmlReport(const RunStats &stats, const RunContext &context, const Verdict &verdict) {
    const Versions &versions = context.versions;
    // The svg rules style the classes that the charts put on their shapes, so a class renamed on
    // one side must be renamed on the other. The break-all in td.wide lets a long command line or
    // path wrap inside the page's width.
    std::string h = PageHead(
        "quilmark-autotest: " + context.reader.id + ", " + stats.test + " on " + stats.port,
        "body{max-width:900px}h2{font-size:16px;margin-top:28px}\n"
        "td,th{border:1px solid #ccc;padding:3px 8px;text-align:right}\n"
        "td:first-child,th:first-child{text-align:left}\n"
        ".big{font-size:28px;font-weight:bold}.bad{color:#b00}.good{color:#070}\n"
        "svg text{font:11px sans-serif;fill:#444}\n"
        "svg .plot{fill:#fafafa;stroke:#999}svg .grid{stroke:#ddd}\n"
        "svg .rate{fill:none;stroke:#c33;stroke-width:2}svg .dot{fill:#c33}\n"
        "svg .bar{fill:#36c}svg .outage{fill:#e8a317;fill-opacity:.4}\n"
        "td.failures{white-space:nowrap;text-align:left;font-family:monospace}\n"
        "td.wide{text-align:left;word-break:break-all}\n"
        "tr.seen td{font-weight:bold}\n");
    h += "<h1>Auto test &ldquo;" + XmlEscape(stats.test) + "&rdquo; on " + XmlEscape(stats.port) +
         " at " + std::to_string(stats.baud) + " baud</h1>\n";
    // The pass or fail class follows the verdict even while the run goes on; a state that has not
    // ended only adds "(provisional)" to the words.
    h += "<p class=\"verdict " + std::string(verdict.pass ? "pass" : "fail") + "\">" +
         (verdict.pass ? "PASS" : "FAIL") + (Ended(stats.state) ? "" : " (provisional)") +
         " &mdash; " + XmlEscape(verdict.reason) + "</p>\n";
    // Where the run is when the page was written: a snapshot's verdict can still change.
    h += "<p class=\"state\">" +
         XmlEscape(StateText(ReaderStateName(stats.state), stats.stateSince)) +
         (Ended(stats.state) ? "" : ", this page written at " + XmlEscape(stats.endTime)) +
         "</p>\n";
    // The colour comes from the count of failed cycles, not from the verdict or the rounded rate:
    // a run that passes within its limit still shows red, even where the rate prints as 0.00 %.
    const bool clean = stats.failedCycles == 0;
    h += "<p><span class=\"big " + std::string(clean ? "good" : "bad") + "\">" +
         Fixed(stats.errorRate(), 2) + " % errors</span> &mdash; " +
         std::to_string(stats.failedCycles) + " of " + std::to_string(stats.cycles) +
         " cycles failed</p>\n";
    h += "<table>\n";
    h += Row({"Start", stats.startTime});
    h += Row({"End", stats.endTime});
    h += Row({"Elapsed", Fixed(stats.elapsedSeconds, 1) + " s"});
    h += Row({"Ended by", StopReasonName(stats.stopReason)});
    h += Row({"Exchanges", std::to_string(stats.exchanges)});
    h += Row({"Exchanges per second", Fixed(stats.exchangesPerSecond(stats.elapsedSeconds), 1)});
    h += Row({"Errors counted by the test", std::to_string(stats.testErrors)});
    h += Row({"Outages / halts / card never in place", std::to_string(stats.outages) + " / " +
                                                           std::to_string(stats.halts) + " / " +
                                                           std::to_string(stats.noCard)});
    h += Row({"Disconnections / downtime", std::to_string(stats.disconnections) + " / " +
                                               Fixed(stats.downtimeSeconds, 1) + " s"});
    // The histogram holds microseconds, so dividing by 1000 gives milliseconds: 12500 prints as
    // 12.5.
    h += Row({"Cycle duration p50 / p99 / max",
              Fixed(double(stats.cycleDuration.percentile(0.5)) / 1000, 1) + " / " +
                  Fixed(double(stats.cycleDuration.percentile(0.99)) / 1000, 1) + " / " +
                  Fixed(double(stats.cycleDuration.max()) / 1000, 1) + " ms"});
    h += Row({"Faults: root / knock-on",
              std::to_string(stats.rootFaults) + " / " + std::to_string(stats.knockOn)});
    // This tests whether a limit was given, not its value: a limit of 0 prints "0.00 %", and no
    // limit prints "none".
    h += Row({"Error-rate limit",
              context.maxErrorRate ? Fixed(*context.maxErrorRate, 2) + " %" : "none"});
    h += "</table>\n";

    h += "<h2>Reader</h2>\n<table>\n";
    const ReaderInfo &r = context.reader;
    // A row whose value may be long. The value is escaped but the name is not, so names must be
    // fixed text that is valid as markup.
    auto wide = [](const char *name, const std::string &value) {
        return "<tr><td>" + std::string(name) + "</td><td class=\"wide\">" + XmlEscape(value) +
               "</td></tr>\n";
    };
    h += wide("Id", r.id);
    h += wide("Port", r.port);
    h += wide("Device", r.device.empty() ? "-" : r.device);
    h += wide("By-id name", r.byIdPath.empty() ? "-" : r.byIdPath);
    h += wide("USB serial number", r.usbSerial.empty() ? "-" : r.usbSerial);
    h += wide("Reply to the init command", r.initReply);
    h += wide("Host", context.host);
    h += wide("Operator", context.operatorName.empty() ? "-" : context.operatorName);
    h += wide("Command line", context.commandLine);
    // The pairs hold pointers to the optional files, which avoids copying them: *file asks whether
    // the run had that file, and (*file)-> reaches into it. A file the run did not use gets no
    // row, and an empty hash reads "unknown".
    for (const auto &[name, file] : {std::pair{"Rack file", &context.rackFile},
                                     std::pair{"Sequence file", &context.sequenceFile}})
        if (*file)
            h += wide(name, (*file)->path + " (SHA-256 " +
                                ((*file)->sha256.empty() ? "unknown" : (*file)->sha256) + ")");
    if (!context.values.empty()) {
        std::string values;
        // The values are joined as plain text, such as "a = 1, b = 2", and escaped once, by wide.
        for (const auto &[name, value] : context.values)
            values += (values.empty() ? "" : ", ") + name + " = " + value;
        h += wide("Values", values);
    }
    h += wide("Versions", "runner " + versions.runner + ", " + versions.compiler);
    h += "</table>\n";

    h += "<h2>Error rate over time</h2>\n" + ErrorRateChart(stats) + "\n";
    // The note on shading and the table depend on the list, not on the counter, so a run without
    // listed disconnections shows neither.
    if (!stats.disconnectionList.empty()) {
        h += "<p>Shaded: the cycles that ended as an outage.</p>\n";
        h += "<h2>Disconnections</h2>\n<table>\n" +
             Row({"Lost at", "Cycle", "Downtime s", "Reconnected"}, "th");
        for (const Disconnection &d : stats.disconnectionList)
            h += Row({d.start, std::to_string(d.cycle), Fixed(d.downtimeSeconds, 1),
                      d.reconnected ? "yes" : "no"});
        h += "</table>\n";
        // The counter can run past the list: with 100 entries listed and 250 counted, the note
        // says that the first 100 of 250 are listed.
        if (stats.disconnections > stats.disconnectionList.size())
            h += "<p>The first " + std::to_string(stats.disconnectionList.size()) + " of " +
                 std::to_string(stats.disconnections) + " are listed.</p>\n";
    }

    h += "<h2>Steps</h2>\n<table>\n";
    std::string head = Row({"Step", "Command", "Attempts", "Positive", "Refused", "Failed",
                            "p50 ms", "p95 ms", "p99 ms", "max ms", "Failures"},
                           "th");
    // The card's status words in a column of their own, for a run whose steps sent APDUs.
    const bool statusWords = HasStatusWords(stats);
    // The extra heading goes in just before the row's closing "</tr>\n", which makes it the last
    // column, where the loop below puts the matching cell.
    if (statusWords)
        head.insert(head.size() - std::string("</tr>\n").size(), "<th>Status words</th>");
    h += head;
    for (const StepStats &s : stats.steps) {
        auto ms = [](uint64_t us) { return Fixed(double(us) / 1000, 2); };
        // Ten cells for the first ten headings, in the same order; Failures and Status words
        // follow by hand. The ms helper turns microseconds into milliseconds, so 1234 prints as
        // 1.23.
        std::string row = Row(
            {s.name, s.command, std::to_string(s.attempts), std::to_string(s.positive),
             std::to_string(s.negative), std::to_string(s.failed()), ms(s.latency.percentile(0.5)),
             ms(s.latency.percentile(0.95)), ms(s.latency.percentile(0.99)), ms(s.latency.max())});
        // Reopens the row by cutting off its closing tag, because the next cells hold <br> that
        // Row would escape. The tag is put back once they are in.
        row.resize(row.size() - std::string("</tr>\n").size());
        h += row + "<td class=\"failures\">" + FailuresCell(s) + "</td>";
        // Tests the run's flag and not the step's own words, so a step without any still gets an
        // empty cell under the heading.
        if (statusWords)
            h += "<td class=\"failures\">" + StatusWordsCell(s) + "</td>";
        h += "</tr>\n";
    }
    h += "</table>\n";
    h += "<p>Refusals marked knock-on followed an earlier fault in the same cycle (a failed "
         "exchange or another refusal); the others are root faults. The codes are in the "
         "legend below.</p>\n";

    if (stats.magnetic()) {
        h += "<h2>Tracks</h2>\n<table>\n" + Row({"Track", "Good", "Errors", "Error rate"}, "th");
        for (size_t t = 0; t < stats.tracks.size(); ++t) {
            const TrackStats &ts = stats.tracks[t];
            // Tracks are numbered from 1 on the page and from 0 in the array. The rate is taken
            // over all reads: 98 good and 2 errors give 2.00 %, and a track without reads gives
            // 0.00 %.
            h += Row({std::to_string(t + 1), std::to_string(ts.good), std::to_string(ts.errors),
                      Fixed(Rate(ts.errors, ts.good + ts.errors), 2) + " %"});
        }
        h += "</table>\n<p>Feed speeds seen (mm/s): ";
        bool firstSpeed = true;
        for (const auto &[speed, n] : stats.speeds) {
            h += (firstSpeed ? "" : ", ") + XmlEscape(speed) + " &times;" + std::to_string(n);
            firstSpeed = false;
        }
        h += "</p>\n";
    }

    // Must stay after the Steps table, whose note sends the reader to the legend below.
    h += Legend(stats);

    h += "<h2>Exchange latency by step</h2>\n";
    for (const StepStats &s : stats.steps) {
        // A step that was never attempted has no times to draw, so it gets neither a heading nor a
        // chart.
        if (!s.attempts)
            continue;
        h += "<h3>" + XmlEscape(s.name) + " (" + XmlEscape(s.command) + ")</h3>\n" +
             LatencyChart(s) + "\n";
    }
    h += "</body></html>\n";
    return h;
}

} // namespace runner
