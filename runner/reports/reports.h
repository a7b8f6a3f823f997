// The reports of a headless run, written from its RunStats: JSON (the schema is
// runner/report.schema.json), JUnit XML (one test case per step), and one self-contained HTML
// page with inline SVG charts. One file per format (json.cpp, junit.cpp, html.cpp), the text
// escaping they share in text.cpp, the page head the HTML pages share in page.cpp.
#pragma once

#include "runner/reports/verdict.h"
#include "runner/run/context.h"

#include <string>

namespace runner {

std::string JsonReport(const RunStats &stats, const RunContext &context, const Verdict &verdict);
std::string JunitReport(const RunStats &stats, const RunContext &context, const Verdict &verdict);
std::string HtmlReport(const RunStats &stats, const RunContext &context, const Verdict &verdict);

} // namespace runner
