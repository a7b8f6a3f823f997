// Text from outside as a terminal may show it. No Qt.
#pragma once

#include <string>
#include <string_view>

namespace runner {

// Text from outside for a terminal (logtext::ShownText): C0 controls and DEL as Control Pictures,
// C1 controls as "\u009B", stray bytes as "\xHH", so no escape sequence or line break from outside
// reaches standard output or standard error, on a UTF-8 terminal or an 8-bit one.
std::string PrintableText(std::string_view bytes);

} // namespace runner
