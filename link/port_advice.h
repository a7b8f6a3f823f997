// The lines a program writes beside the link's result codes when a port fails or goes away:
// why, and what the operator can do about it. All their texts live here. No Qt.
#pragma once

#include "link/link.h"

#include <string>

namespace qlink {

// The line after a failed CommOpen or exchange on devicePath (the path the link was given),
// indented like the Host lines of the message log: "    Reason    : permission denied: ...".
// "" when there is nothing to say (no failure recorded).
std::string FailureLine(const LinkFailure &failure, const char *devicePath);

// The line when the port went away, written once per loss. With autoReconnect it says the
// program waits for the port to come back instead of asking for DisConnect.
std::string GoneLine(const char *devicePath, bool autoReconnect = false);

// "Reconnected to NAME after N.N s": the port came back downSeconds after the last answer before
// the loss and answered the init command. The seconds show as the window shows a number: one
// decimal, a value halfway between two rounded away from zero.
std::string ReconnectedLine(const std::string &name, double downSeconds);

// "Not reconnected: NAME is now another device (USB serial number NOW, not AT-START)": another
// adapter has taken the name (see SameDevice in ports.h).
std::string OtherDeviceLine(const std::string &name, const std::string &serialNow,
                            const std::string &serialAtStart);

// "Not reconnected: NAME leads to a terminal that is not the reader's (...)": the reader's
// pseudo-terminal went away and the name leads to whatever took its number (MayReopen in ports.h).
std::string OtherTerminalLine(const std::string &name);

// "    Repeated  : N more reconnect tries failed the same way": the tries of a watch for a lost
// port whose lines were left out because each failed as the one logged before it.
std::string RepeatedFailureLine(int tries);

} // namespace qlink
