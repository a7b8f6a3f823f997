// The words of a wire trace, shared by the link's trace (trace.h) and the simulator's: bytes as
// hex with the protocol's control characters named, a command's text in quotes, and one line
// with its time stamp. Both sides write the same text for the same frame, so the host's trace and
// the simulator's trace of one run can be laid side by side. Header only: the simulator uses it
// without the link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace qlink {

// "STX 43 33 30 ETX 43 CR": hex pairs, the control characters by name; at most limit bytes,
// then "... (N bytes)".
inline std::string TraceBytes(std::string_view bytes, size_t limit = 512) {
    std::string text;
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        if (!text.empty())
            text += ' ';
        const auto b = static_cast<unsigned char>(bytes[i]);
        switch (b) {
        case 0x02:
            text += "STX";
            break;
        case 0x03:
            text += "ETX";
            break;
        case 0x05:
            text += "ENQ";
            break;
        case 0x06:
            text += "ACK";
            break;
        case 0x0D:
            text += "CR";
            break;
        case 0x15:
            text += "NAK";
            break;
        default: {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", b);
            text += hex;
        }
        }
    }
    if (bytes.size() > limit)
        text += " ... (" + std::to_string(bytes.size()) + " bytes)";
    return text;
}

// A frame's text for the trace: printable ASCII as it is, every other byte and the backslash as
// \xHH; at most limit bytes, then "...".
inline std::string TraceEscaped(std::string_view text, size_t limit = 80) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (text.size() > limit)
        out += "...";
    return out;
}

// What the host sends, as its trace line shows it: the bytes, and when they are one whole frame
// (STX text ETX BCC CR with the BCC right) its text in quotes:
// STX 43 33 30 ETX 43 CR  "C30".
inline std::string TraceCommand(std::string_view bytes) {
    std::string line = TraceBytes(bytes);
    if (bytes.size() < 4 || bytes.front() != 0x02 || bytes[bytes.size() - 3] != 0x03 ||
        bytes.back() != 0x0D)
        return line;
    const std::string_view text = bytes.substr(1, bytes.size() - 4);
    uint8_t bcc = 0x03;
    for (const char c : text) {
        if (c == 0x02 || c == 0x03)
            return line;
        bcc ^= static_cast<uint8_t>(c);
    }
    if (bcc != static_cast<uint8_t>(bytes[bytes.size() - 2]))
        return line;
    return line + "  \"" + TraceEscaped(text) + "\"";
}

// One line of a trace: the seconds since the trace began (right-aligned, microseconds), the
// direction or tag ("H>R", "R>H", or a word of three letters), two spaces and the text.
inline std::string TraceLine(double seconds, std::string_view tag, std::string_view text) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%12.6f ", seconds);
    std::string line(stamp);
    line.append(tag).append("  ").append(text).append("\n");
    return line;
}

} // namespace qlink
