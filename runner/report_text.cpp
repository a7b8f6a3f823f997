/*
 * Makes bytes and counters into text that reports can hold: valid UTF-8, escaped markup, fixed
 * decimals and one-line summaries. XmlEscape and PrintableText both start with ReportText, so
 * their later steps can rely on valid UTF-8. The functions keep no state between calls.
 */
#include "runner/report_text.h"

#include "protocol/logtext.h"
#include "runner/reports.h"

#include <algorithm>
#include <cstdio>

namespace runner {

namespace {

// The length of the valid UTF-8 sequence at the start of text (no overlong forms, no surrogates,
// nothing past U+10FFFF), or 0 when its first byte starts none.
size_t Utf8Length(std::string_view text) {
    // text must not be empty, as its first byte is read unchecked. The cast matters: where char is
    // signed, bytes from 0x80 up would compare as negative.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 with a second byte below A0 would be an overlong form, and ED with one above 9F a
        // surrogate, so ED A0 80 gives 0.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length is compared first, so a sequence cut off at the end is refused without reading
    // past it.
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

} // namespace

std::string ReportText(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = Utf8Length(bytes.substr(i));
        if (n > 0) {
            text.append(bytes, i, n);
            i += n;
            continue;
        }
        // Only one byte is used up, so decoding starts anew at the next one: E2 28 becomes \xE2(
        // and the bracket is kept.
        const auto c = static_cast<unsigned char>(bytes[i++]);
        text += "\\x";
        text += kHex[c >> 4];
        text += kHex[c & 15];
    }
    return text;
}

std::string PrintableText(std::string_view bytes) {
    return logtext::ShownText(ReportText(bytes));
}

double Rate(uint64_t part, uint64_t whole) {
    return whole ? 100.0 * double(part) / double(whole) : 0.0;
}

Block BlockAt(const RunStats &stats, size_t b) {
    // b must be an index into blockFailures. With blocks of 100 in a run of 250 cycles, block 2
    // starts at 200 and holds 50, so 5 failures there make 10 %, not 5 %.
    const uint64_t first = b * stats.blockCycles;
    const uint64_t cycles = std::min<uint64_t>(stats.blockCycles, stats.cycles - first);
    return {first, cycles, Rate(stats.blockFailures[b], cycles)};
}

std::string XmlEscape(std::string_view raw) {
    const std::string text = ReportText(raw);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto c = static_cast<unsigned char>(ch);
        // Comparing single bytes is enough: in valid UTF-8 the bytes of a longer sequence are all
        // 0x80 or above.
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
            if (c < 0x20 || c == 0x7F) {
                logtext::AppendShownText(out, std::string_view(&ch, 1));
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

std::string Fixed(double value, int decimals) {
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string FailureSummary(const StepStats &s) {
    std::string text;
    auto add = [&](const std::string &part) {
        if (!text.empty())
            text += ", ";
        text += part;
    };
    for (size_t code = 1; code < s.failures.size(); ++code)
        if (s.failures[code])
            add("link " + std::to_string(-int(code)) + " x" + std::to_string(s.failures[code]));
    for (const auto &[code, n] : s.negativeCodes) {
        // n is printed undiminished, with the knock-on count after it: 5 refusals with code 99, 2
        // of them entered in knockOnCodes, give refused 99 x5 (2 knock-on).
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

} // namespace runner
