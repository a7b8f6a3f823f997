// The reports of a headless run, written from its RunStats at the end: JSON (the schema is
// runner/report.schema.json), JUnit XML (one test case per step), and one self-contained HTML
// page with inline SVG charts. The per-cycle CSV is written as the run goes (CsvWriter). One file
// per format (reports_json.cpp, reports_junit.cpp, reports_html.cpp), the files in
// reports_files.cpp, and the text escaping they share in report_text.cpp.
#pragma once

#include "autotest/outfile.h"
#include "runner/stats.h"

#include <string>
#include <string_view>

namespace runner {

struct Versions {
    std::string runner;
    std::string compiler;
    std::string readerInit; // the reader's reply to the init command
};

// Every text from outside the program (the port name, reply bytes, card data, the reader's answer
// to the init command) reaches the reports through these: valid UTF-8 stays as it is, and each
// byte that is not part of a valid UTF-8 sequence is written as "\xHH" (upper-case hex), so
// every report is valid UTF-8 whatever the bytes were. Control characters are the JSON writer's
// to escape ("\u001b"); XML and HTML, where XML 1.0 has no room for them, show them as the log
// does (Control Pictures, U+2400 + code).
std::string ReportText(std::string_view bytes);
// The same for a terminal: ReportText with the control characters as Control Pictures, so no
// escape sequence or line break from outside reaches standard output or standard error.
std::string PrintableText(std::string_view bytes);

std::string JsonReport(const RunStats &stats, const Versions &versions);
std::string JunitReport(const RunStats &stats);
std::string HtmlReport(const RunStats &stats, const Versions &versions);

// Writes text to path through a temporary file in the same folder and a rename,
// so a reader of path never sees half a report. Only a regular file at path is replaced: a
// symbolic link, a device, a FIFO or a folder there is refused and left as it is. False with
// "path: reason" in error, naming path also when the temporary file failed.
bool WriteFileAtomically(const std::string &path, const std::string &text, std::string *error);
// Makes the temporary file WriteFileAtomically makes for path, and removes it again: the check
// that a report can be written at the end, made at the start. False as above.
bool TemporaryFileFits(const std::string &path, std::string *error);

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
    bool open(const std::string &path, std::string *error);
    bool isOpen() const { return file_.isOpen(); }
    bool write(const CycleRow &row);
    bool close(std::string *error);

  private:
    autotest::OutFile file_;
    bool failed_ = false;
};

} // namespace runner
