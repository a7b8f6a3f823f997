// The reports of a headless run, written from its RunStats at the end: JSON (the schema is
// runner/report.schema.json), JUnit XML (one test case per step), and one self-contained HTML
// page with inline SVG charts. The per-cycle CSV is written as the run goes (CsvWriter). One file
// per format (reports_json.cpp, reports_junit.cpp, reports_html.cpp), the files in
// reports_files.cpp, and the text escaping they share in report_text.cpp.
#pragma once

#include "files/atomic.h"
#include "files/outfile.h"
#include "runner/stats.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

struct Versions {
    std::string runner;
    std::string compiler;
};

// Every text from outside the program (the port name, reply bytes, card data, the reader's answer
// to the init command) reaches the reports through these: valid UTF-8 stays as it is, and each
// byte that is not part of a valid UTF-8 sequence is written as "\xHH" (upper-case hex), so
// every report is valid UTF-8 whatever the bytes were. Control characters are the JSON writer's
// to escape ("\u001b"); XML and HTML, where XML 1.0 has no room for them, show them as the log
// does (Control Pictures, U+2400 + code; the C1 controls as "\u0080".."\u009F").
std::string ReportText(std::string_view bytes);
// The same for a terminal (logtext::ShownText): C0 controls and DEL as Control Pictures, C1
// controls as "\u009B", stray bytes as "\xHH", so no escape sequence or line break from outside
// reaches standard output or standard error, on a UTF-8 terminal or an 8-bit one.
std::string PrintableText(std::string_view bytes);

// Which reader a run was on, as far as it is known.
struct ReaderInfo {
    std::string id;        // the operator's name for it (rack file `id`; single runs: --id, else
                           // the port as given)
    std::string port;      // the port as given (device path, by-id name or rfc2217:// URL)
    std::string device;    // the device it resolved to ("" when not a local device)
    std::string byIdPath;  // its /dev/serial/by-id name where one points at it, else ""
    std::string usbSerial; // the USB serial number where known, else ""
    std::string initReply; // the reader's reply to the init command
};

// Everything about a run that is not a statistic.
struct RunContext {
    ReaderInfo reader;
    std::string host;         // gethostname
    std::string operatorName; // --operator, "" when not given
    std::string commandLine;  // argv joined (keys masked as the window masks them)
    Versions versions;        // runner and compiler versions
    std::optional<double> maxErrorRate;
    // The run had a bound (--cycles or --duration): a signal that ended it cut it short. A run
    // without one ends by a signal as planned.
    bool bounded = false;
};

// The run's verdict and why, in one line ("error rate 7.20 % over the limit of 5 %").
struct Verdict {
    bool pass = true;
    std::string reason;
    bool overLimit = false; // the error rate was over --max-error-rate
    bool endFailed = false; // the way the run ended fails it (its stop reason, no connection)
};

// The run's verdict from its statistics (stopReason, errorRate), whether it connected and the
// threshold. Fails: a run that never connected, one that ended on its link (port, outage with
// --no-reconnect, reconnect timeout), --stop-on-error, an error rate over --max-error-rate, and
// a bounded run a signal cut short. Passes otherwise, the reason naming the rate.
Verdict VerdictOf(const RunStats &stats, const RunContext &context, bool connected);

// id and port as given, and what the system says about the port: the device it resolves to, its
// /dev/serial/by-id name and its USB serial number, each "" when not known
// (runner/reader_info.cpp).
ReaderInfo ResolveReader(const std::string &id, const std::string &port);

// The host's name, "" when the system gives none.
std::string HostName();

// argv joined with spaces, each argument quoted where the shell would need it, the values of
// --key and --key-b masked as the window masks a key.
std::string CommandLineOf(int argc, const char *const *argv);

// The lines naming the run (reader, host, operator, command line, versions) that open the log
// and the summary on standard output. Not in the CSV: its format is a header row and then one
// row per cycle, which a comment line would break for its readers. Each line is printable text
// (no control characters).
std::vector<std::string> HeaderLines(const RunContext &context);

std::string JsonReport(const RunStats &stats, const RunContext &context, const Verdict &verdict);
std::string JunitReport(const RunStats &stats, const RunContext &context, const Verdict &verdict);
std::string HtmlReport(const RunStats &stats, const RunContext &context, const Verdict &verdict);

// A report put in place whole by a rename, and the check at the start that it can be.
using files::TemporaryFileFits;
using files::WriteFileAtomically;

struct CycleRow {
    uint64_t number;
    std::string start; // ISO 8601
    double durationMs;
    const char *end; // CycleEndName
    bool failed;
    int testErrors; // error lines of the test in the cycle
    int exchanges;
    int failedExchanges;
    const char *tracks[3]; // "ok", "error" or "" (magnetic test only)
};

// The per-cycle CSV: a header row, then one row per cycle, each handed to the system as it is
// written.
class CsvWriter {
  public:
    ~CsvWriter();
    bool open(const std::string &path, std::string *error, const files::Folder *in = nullptr);
    bool isOpen() const { return file_.isOpen(); }
    bool write(const CycleRow &row);
    bool close(std::string *error);

  private:
    files::OutFile file_;
    bool failed_ = false;
};

} // namespace runner
