/*
 * Leaves the escaping of outside text to logtext's rule.
 */
#include "runner/terminal/printable.h"

#include "protocol/logtext.h"

namespace runner {

std::string PrintableText(std::string_view bytes) {
    return logtext::ShownText(bytes);
}

} // namespace runner
