#include "protocol/logtext.h"

#include <cstring>

namespace logtext {

std::string SetLine(int messageNo, std::string_view port, std::string_view baud, bool ok) {
    std::string line = std::to_string(messageNo);
    line += ": Set ";
    line += port;
    line += ' ';
    line += baud;
    line += ok ? "bps -( OK )" : "bps -( ERROR )";
    return line;
}

std::string ResultLine(int messageNo, std::string_view label, int result) {
    std::string line = std::to_string(messageNo);
    line += ": ";
    line += label;
    line += result < 0 ? " (Error  " : " (OK, ReturnLen =   ";
    line += std::to_string(result);
    line += ')';
    return line;
}

std::string LineBytesText(const char *bytes, size_t max) {
    std::string text;
    if (!bytes)
        return text;
    const size_t n = strnlen(bytes, max);
    text.reserve(n + n / 4);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

std::string HostLine(std::string_view prefix, const char *bytes, size_t max) {
    std::string line(prefix);
    line += LineBytesText(bytes, max);
    return line;
}

void AppendShownText(std::string &out, std::string_view utf8) {
    out.reserve(out.size() + utf8.size());
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7F) {
            out += ch;
            continue;
        }
        // U+2400 + c (U+2421 for DEL) in UTF-8: E2 90 80+c, E2 90 A1.
        out += '\xE2';
        out += '\x90';
        out += static_cast<char>(c == 0x7F ? 0xA1 : 0x80 + c);
    }
}

std::string ShownText(std::string_view utf8) {
    std::string text;
    AppendShownText(text, utf8);
    return text;
}

} // namespace logtext
