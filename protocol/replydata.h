// Display text of a reply's data: the reader sends its data as hex digits from position 5 on
// (positions 0 to 4 are the answer letter, the command characters and two status characters).
#pragma once

#include <string>

// First position of a reply that carries data.
namespace replydata {

constexpr int kDataStart = 5;

// The characters of reply from position 5 up to length, in pairs, each complete pair followed by
// one space; an odd last character stands alone without a space. Never reads at or past length,
// so a reply holding NUL bytes is shown whole. A null reply or a length of 5 or less gives the
// empty text. The characters are copied as they are, whether hex digits or not.
std::string DataText(const char *reply, int length);

} // namespace replydata
