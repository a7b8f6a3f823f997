// Texts of the APDU pages: the templates of the choosers and the reader command that carries an
// APDU typed as hex text.
#pragma once

#include <string>
#include <string_view>

namespace apdu {

// The start of a common ISO/IEC 7816-4 command (class, instruction and, for most, P1 P2) as
// spaced upper-case hex pairs; the operator completes it in the command memo.
struct Template {
    const char *caption; // the chooser's item, UTF-8
    const char *text;    // the memo text the item writes
};

constexpr int kTemplateCount = 15;
extern const Template kTemplates[kTemplateCount];

// The template text of a chooser item, or nullptr for an index without one (the empty item
// after the last template, no item, or anything out of range).
const char *TemplateText(int index);

// The reader command for an APDU typed as hex text: prefix ("C90" or "C91") followed by every
// byte HexTextToBytes finds in hexText, as two upper-case digits without separators. Conversion
// stops at the first character that is neither a hex digit nor a space or comma (a line break
// ends the APDU) and after 256 bytes. Empty when no byte results; a null text gives no byte.
std::string CommandText(std::string_view prefix, const char *hexText);

} // namespace apdu
