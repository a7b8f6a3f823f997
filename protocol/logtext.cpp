/*
 * Builds the lines of the message log and makes bytes or text fit to display. Raw serial bytes
 * enter through HostLine, which has LineBytesText widen them to UTF-8. Two filters then work on
 * UTF-8 text: AppendShownText measures each sequence with Utf8Length and escapes what is invalid,
 * while AppendWindowText replaces only C0 controls and DEL. Both append to the caller's string,
 * and nothing is kept between calls.
 */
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
    // Zero counts as success: 0 ends in "ReturnLen =   0)", -3 in "(Error  -3)".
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
    // Only a first guess: a byte from 0x80 up takes two, so the string may still grow past it.
    text.reserve(n + n / 4);
    for (size_t i = 0; i < n; ++i) {
        // Where char is signed, 0xE9 would be negative and pass for ASCII without this cast.
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else {
            // The top two bits go into the lead byte and the low six into the second: 0xE9 becomes
            // C3 A9.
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

size_t Utf8Length(std::string_view text) {
    if (text.empty())
        return 0;
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    // C0 and C1 are left out because they could only start overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The second byte's range rules out overlong forms and surrogates: ED A0 80 would be
        // U+D800, and A0 is above 9F.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size test must come first, as byte(1) may lie past the end of text.
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

namespace {

// A C0 control or DEL as its Control Picture: U+2400 + c (U+2421 for DEL) in UTF-8, E2 90 80+c or
// E2 90 A1.
void AppendControlPicture(std::string &out, unsigned char c) {
    out += '\xE2';
    out += '\x90';
    // c must be below 0x20 or 0x7F; ESC, 0x1B, gives the last byte 9B, which is U+241B.
    out += static_cast<char>(c == 0x7F ? 0xA1 : 0x80 + c);
}

// prefix and byte in two upper-case hex digits: \x9B, \u009B.
void AppendHexEscape(std::string &out, const char *prefix, unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += prefix;
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
}

} // namespace

// utf8 must not view out's own characters, since the reserve may move them.
void AppendShownText(std::string &out, std::string_view utf8) {
    out.reserve(out.size() + utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += utf8[i++];
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            AppendControlPicture(out, c);
            ++i;
            continue;
        }
        const size_t n = Utf8Length(utf8.substr(i));
        if (n == 0) {
            // Only one byte is consumed, so decoding resumes at the very next one: E2 82 41
            // becomes \xE2\x82A.
            AppendHexEscape(out, "\\x", c);
            ++i;
        } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
            AppendHexEscape(out, "\\u00", static_cast<unsigned char>(utf8[i + 1])); // U+0080..9F
            i += 2;
        } else {
            out.append(utf8, i, n);
            i += n;
        }
    }
}

std::string ShownText(std::string_view utf8) {
    std::string text;
    AppendShownText(text, utf8);
    return text;
}

void AppendWindowText(std::string &out, std::string_view utf8) {
    out.reserve(out.size() + utf8.size());
    // Going byte by byte cannot split a character, because all bytes of a multi-byte sequence are
    // 0x80 or above.
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7F)
            out += ch;
        else
            AppendControlPicture(out, c);
    }
}

std::string WindowText(std::string_view utf8) {
    std::string text;
    AppendWindowText(text, utf8);
    return text;
}

} // namespace logtext
