// The head the HTML pages share (a run's report, a rack's summary): the document type, the
// character set, the title and one style sheet, the common rules first and the page's own after.
#pragma once

#include <string>
#include <string_view>

namespace runner {

// Everything up to and with "<body>"; title is text (escaped here), css the page's own rules.
// refreshSeconds > 0: the page reloads itself that often (a page rewritten while a run goes).
std::string PageHead(std::string_view title, std::string_view css, double refreshSeconds = 0);

} // namespace runner
