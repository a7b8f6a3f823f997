/*
 * Turns outside bytes and run statistics into text for the reports. XmlEscape builds on
 * ReportText, so its input may be arbitrary bytes. The texts for failures, disconnections and
 * states are returned unescaped, and a caller writing XML or HTML has to pass them through
 * XmlEscape itself.
 */
#include "runner/reports/text.h"

#include "runner/reports/figures.h"

#include "protocol/logtext.h"

#include <algorithm>
#include <cstdio>

namespace runner {

std::string ReportText(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        // A length of 0 means no valid sequence starts here. Then one byte is written as hex and
        // the scan resumes at the next, so a bad byte costs none of the valid text after it.
        const size_t n = logtext::Utf8Length(bytes.substr(i));
        if (n > 0) {
            text.append(bytes, i, n);
            i += n;
            continue;
        }
        const auto c = static_cast<unsigned char>(bytes[i++]);
        text += "\\x";
        text += kHex[c >> 4];
        text += kHex[c & 15];
    }
    return text;
}

std::string XmlEscape(std::string_view raw) {
    // Done first so that the look-ahead below reads valid UTF-8: a 0xC2 is then always followed by
    // its continuation byte.
    const std::string text = ReportText(raw);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            // Tab and newline are caught here too, so line breaks meant as layout must be added
            // after escaping.
            if (c < 0x20 || c == 0x7F) {
                logtext::AppendShownText(out, std::string_view(&ch, 1));
            } else if (c == 0xC2 && i + 1 < text.size() &&
                       static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                logtext::AppendShownText(out, std::string_view(text).substr(i, 2)); // C1
                // The second byte is used up here. From 0xC2 0xA0 on, both bytes are copied
                // unchanged, one per round.
                ++i;
            } else if (c == 0xEF && i + 2 < text.size() && text[i + 1] == '\xBF' &&
                       (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
                out += "\xEF\xBF\xBD";
                i += 2;
            } else {
                out += ch;
            }
        }
    }
    return out;
}

std::string FailureSummary(const StepStats &s) {
    std::string text;
    auto add = [&](const std::string &part) {
        if (!text.empty())
            text += ", ";
        text += part;
    };
    // The index is the link code negated: 3 in slot 2 reads "link -2 x3". Slot 0 is no failure and
    // is skipped.
    for (size_t code = 1; code < s.failures.size(); ++code)
        if (s.failures[code])
            add("link " + std::to_string(-int(code)) + " x" + std::to_string(s.failures[code]));
    for (const auto &[code, n] : s.negativeCodes) {
        // Looked up with find, as a code without knock-on refusals may have no entry; it then gets
        // no parentheses.
        const auto knockOn = s.knockOnCodes.find(code);
        add("refused " + code + " x" + std::to_string(n) +
            (knockOn == s.knockOnCodes.end()
                 ? std::string()
                 : " (" + std::to_string(knockOn->second) + " knock-on)"));
    }
    return text;
}

std::string DisconnectionText(const Disconnection &d) {
    return "lost in cycle " + std::to_string(d.cycle) + " at " + d.start + ": " +
           Fixed(d.downtimeSeconds, 1) + " s down, " +
           (d.reconnected ? "reconnected" : "not reconnected");
}

std::string StateText(std::string_view state, std::string_view since) {
    std::string text(state);
    // "2026-12-18T10:22:05.123+01:00": the local time of day the run's times are written in.
    if (text.empty() || since.size() < 19 || since[10] != 'T')
        return text;
    const bool ended = state == ReaderStateName(ReaderState::Done) ||
                       state == ReaderStateName(ReaderState::Halted);
    // Characters 11 to 18 are the time of day, "10:22:05", which is why at least 19 are required
    // above.
    return text + (ended ? " at " : " since ") + std::string(since.substr(11, 8));
}

} // namespace runner
