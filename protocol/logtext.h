// The texts of the message log's exchange lines, as UTF-8: the numbered result line and the two
// Host lines. The window and the headless runner write the same lines from these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace logtext {

constexpr std::string_view kHostOut = "    Host ==>  : ";
constexpr std::string_view kHostIn = "    Host <==  : ";

// The command that Connect sends to wake the reader, and the label of its result line.
constexpr char kInitCommand[] = "C0032403000000";
constexpr char kInitLabel[] = "Init Device... ";

// "<messageNo>: Set <port> <baud>bps -( OK )", or "... -( ERROR )" when the port did not open.
// port and baud are the texts as shown (the window shows the rate as it was typed: "01200").
std::string SetLine(int messageNo, std::string_view port, std::string_view baud, bool ok);

// "<messageNo>: <label> (OK, ReturnLen =   <result>)", or "... (Error  <result>)" for a
// negative result. The label is UTF-8.
std::string ResultLine(int messageNo, std::string_view label, int result);

// Bytes of the serial line as text: each byte is the character with that code (Latin-1) in
// UTF-8, up to the first NUL and never past max bytes. A null pointer gives the empty text.
std::string LineBytesText(const char *bytes, size_t max);

// A Host line: prefix (kHostOut or kHostIn) and the bytes as LineBytesText shows them.
std::string HostLine(std::string_view prefix, const char *bytes, size_t max);

// The length of the valid UTF-8 sequence at the start of text (no overlong forms, no surrogates,
// nothing past U+10FFFF), or 0 when its first byte starts none (or text is empty).
size_t Utf8Length(std::string_view text);

// A text as every program here shows it (the message log, a terminal, a run log): the C0
// controls (below 0x20) and DEL as the symbols of the Control Pictures block (U+2400 + code,
// U+2421), the C1 controls U+0080..U+009F as "\u0080".."\u009F", each byte that is not part of
// a valid UTF-8 sequence as "\xHH" (so a stray 0x9B is no terminal's CSI either), everything
// else as it is. Appended to out.
void AppendShownText(std::string &out, std::string_view utf8);
std::string ShownText(std::string_view utf8);

// A line as the window's message log draws and saves it: the C0 controls and DEL as their Control
// Pictures, everything else as it is, so a reply byte shows as the character with that code.
void AppendWindowText(std::string &out, std::string_view utf8);
std::string WindowText(std::string_view utf8);

} // namespace logtext
