// What the report formats share (json.cpp, junit.cpp, html.cpp) and the summary: text from
// outside made safe for a report or a page, and the texts of a step's failures, of a
// disconnection and of a run's state. The figures as text are in figures.h.
#pragma once

#include "runner/run/stats.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace runner {

// Every text from outside the program (the port name, reply bytes, card data, the reader's answer
// to the init command) reaches the reports through these: valid UTF-8 stays as it is, and each
// byte that is not part of a valid UTF-8 sequence is written as "\xHH" (upper-case hex), so
// every report is valid UTF-8 whatever the bytes were. Control characters are the JSON writer's
// to escape ("\u001b"); XML and HTML, where XML 1.0 has no room for them, show them as the log
// does (Control Pictures, U+2400 + code; the C1 controls as "\u0080".."\u009F").
std::string ReportText(std::string_view bytes);

// Text for XML 1.0 and HTML, in element content and in quoted attributes alike: ReportText with
// the five special characters as entities, control characters (which XML 1.0 does not allow,
// not even as references) as Control Pictures, and the non-characters U+FFFE and U+FFFF as
// U+FFFD.
std::string XmlEscape(std::string_view raw);

// "link -2 x3, link -4 x1, refused 71 x2 (2 knock-on)".
std::string FailureSummary(const StepStats &s);

// "lost in cycle 9 at 2026-...: 1.1 s down, reconnected".
std::string DisconnectionText(const Disconnection &d);

// "reconnecting since 10:22:05", "done at 11:02:40": a state's name (ReaderStateName) and the
// time of day of since (ISO 8601), "since" while the run goes, "at" once it ended. The name alone
// when since is not a time; "" for no name.
std::string StateText(std::string_view state, std::string_view since);

} // namespace runner
