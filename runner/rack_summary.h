// The rack's summary.json and summary.html from its rows (runner/summary.h), until the summary's
// own builders write them. No Qt.
#pragma once

#include "runner/summary.h"

#include <string>
#include <vector>

namespace runner {

std::string RackSummaryJson(const std::vector<SummaryRow> &rows);
std::string RackSummaryHtml(const std::vector<SummaryRow> &rows);

} // namespace runner
