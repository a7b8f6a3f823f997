// What the codes of a failed or refused exchange mean, in one table for every program that shows
// them: the link's result codes -1..-7 (link/link.h), the reader's refusal codes (the two
// digits after "N" and the command's two characters) and the common status words a card answers
// an APDU with. No Qt.
#pragma once

#include <span>
#include <string_view>

namespace codetext {

struct CodeText {
    std::string_view code; // "-4", "71"
    std::string_view text; // "frame: no ACK, or the reply did not start with STX"
};

// The link's result codes, -1 to -7 in this order.
std::span<const CodeText> LinkCodes();
// The reader's refusal codes, in ascending order.
std::span<const CodeText> RefusalCodes();

// The text of a link code (-1..-7) or of a refusal code ("71"); "" for a code not in the tables.
std::string_view LinkCodeText(int code);
std::string_view RefusalCodeText(std::string_view code);

// Common ISO/IEC 7816-4 status words (SW1 SW2 as four hex digits, "x" for any digit: "61xx"),
// in ascending order, each with its usual meaning.
std::span<const CodeText> StatusWords();
// The text of the first of StatusWords a status word ("6A82", either case) fits; "" for none.
std::string_view StatusWordText(std::string_view statusWord);

} // namespace codetext
