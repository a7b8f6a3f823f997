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

// A line as the message log shows it: control characters (below 0x20, and 0x7F) as the symbols
// of the Control Pictures block (U+2400 + code, U+2421), everything else as it is. Appended to
// out.
void AppendShownText(std::string &out, std::string_view utf8);
std::string ShownText(std::string_view utf8);

} // namespace logtext
