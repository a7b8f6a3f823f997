/*
 * Spaces out a reply's data characters in pairs for display, with the length, not a NUL, marking
 * the end.
 */
#include "protocol/replydata.h"

namespace replydata {

std::string DataText(const char *reply, int length) {
    std::string text;
    if (!reply || length <= kDataStart)
        return text;
    const int data = length - kDataStart;
    text.reserve(static_cast<size_t>(data) + static_cast<size_t>(data) / 2 + 1);
    for (int i = kDataStart; i < length; i += 2) {
        text += reply[i];
        // With an odd count the last character has no partner to read.
        if (i + 1 == length)
            break;
        text += reply[i + 1];
        text += ' ';
    }
    return text;
}

} // namespace replydata
