/*
 * Turns a recorded failure, a lost port or the outcome of a reconnect into one line of text, cause
 * first and remedy after it. FailureLine masks the path, tries the network wording when the name
 * is a network port's, and goes on to the serial wording when that gives an empty string. The
 * helpers for a missing, forbidden or busy serial port query the system when called, so they
 * describe the port as it is then, which may differ from the moment the open failed. No state is
 * kept between calls.
 */
#include "link/port_advice.h"

#include "link/port.h"
#include "link/ports.h"

#include <cerrno>
#include <cmath>
#include <cstdio>

namespace qlink {

namespace {

// Both labels are padded to ten characters so that the colons line up; RepeatedFailureLine spells
// out a third label of the same width.
const std::string kReasonPrefix = "    Reason    : ";
const std::string kGonePrefix = "    Port gone : ";
// The group Debian gives serial ports to.
const std::string kSerialGroup = "dialout";

// The -a matters: usermod -G without it would replace the user's other supplementary groups. A
// running session keeps the groups it logged in with, hence the new login. $USER stays literal for
// the operator's shell to expand.
std::string JoinGroupAdvice(const std::string &group) {
    return "add your user to the group " + group + " (sudo usermod -aG " + group +
           " $USER) and log in again";
}

// Why an open found no device at path, by its errno: most often nothing is there, but a folder, a
// name under a file, a loop of links or too long a name are said as what they are.
std::string NotFound(const std::string &path, int error) {
    std::string text;
    // Each text ends in "; " because the list of ports follows it. ENOENT takes the default, and
    // so does 0, which an open that failed without an errno leaves.
    switch (error) {
    case EISDIR:
        text = "not a serial port: " + path + " is a folder, not a serial port; ";
        break;
    case ENOTDIR:
        text = "not found: a part of " + path + " before its last name is not a folder; ";
        break;
    case ELOOP:
        text = "not found: " + path + " leads through too many symbolic links; ";
        break;
    case ENAMETOOLONG:
        text = "not found: " + path + " is too long a name; ";
        break;
    default:
        text = "not found: " + path + " does not exist; ";
    }
    // Listed afresh, so a device that came back under another name shows up here under that name.
    const std::vector<DetectedPort> ports = ListSerialPorts();
    if (ports.empty())
        return text + "no serial ports detected";
    text += "detected ports: ";
    for (size_t i = 0; i < ports.size(); ++i)
        text += (i != 0 ? ", " : "") + PortName(ports[i]);
    return text;
}

// Gives one of three remedies: join the usual serial group when the device's access cannot be
// read, join the device's own group when that would help, or else change the device's group first.
std::string PermissionDenied(const std::string &path) {
    const DeviceAccess access = DeviceAccessOf(path.c_str());
    if (!access.known)
        return "permission denied: " + path + ": " + JoinGroupAdvice(kSerialGroup);
    char mode[8];
    // Four octal digits with a leading zero, as chmod takes them: read and write for owner and
    // group shows as 0660.
    std::snprintf(mode, sizeof mode, "%04o", access.mode);
    const std::string owner = access.owner + ":" + access.group + " " + mode;
    // The group needs both read and write, since the port is opened for both: 0660 & 060 is 060
    // and passes, 0620 & 060 is 020 and does not. The group root is left out because joining it
    // would grant far more than one port.
    const bool groupMayUse = (access.mode & 060) == 060 && access.group != "root";
    if (groupMayUse)
        return "permission denied: " + path + " (" + owner + ") is for the group " + access.group +
               ": " + JoinGroupAdvice(access.group);
    // With a mode such as 0600, joining the group gains nothing, so the rule has to come first. It
    // is a udev rule because a chmod on the device node is lost when the node is made anew at the
    // next plug-in.
    return "permission denied: " + path + " (" + owner + ") is for its owner alone: have it " +
           "given to the group " + kSerialGroup + " (a udev rule with GROUP=\"" + kSerialGroup +
           "\", MODE=\"0660\"), then " + JoinGroupAdvice(kSerialGroup);
}

std::string Busy(const std::string &path) {
    const std::vector<PortHolder> holders = PortHolders(path.c_str());
    if (holders.empty())
        return "busy: another program holds " + path +
               " (not one whose processes we may see): close it, then Connect";
    std::string names;
    // A holder without a name still shows its PID, which is enough to find it: "? (PID 812)".
    for (const PortHolder &h : holders)
        names += (names.empty() ? "" : ", ") + (h.name.empty() ? std::string("?") : h.name) +
                 " (PID " + std::to_string(h.pid) + ")";
    return "busy: " + path + " is held by " + names + ": close it there, then Connect";
}

// A network port that went away: the server closed the connection or it broke.
std::string NetworkGone(const std::string &path, bool autoReconnect, const std::string &why) {
    return path + " went away (" + why + "): " +
           (autoReconnect ? "waiting for it to come back (Auto-reconnect)"
                          : "press DisConnect, check the server and the network, then Connect");
}

// FailureLine passes no autoReconnect, so its text asks for DisConnect. The network branch serves
// GoneLine: for a network name FailureLine already has its answer from NetworkFailure.
std::string Gone(const std::string &path, bool autoReconnect = false) {
    if (IsNetworkPortName(path))
        return NetworkGone(path, autoReconnect, "the connection was closed or reset");
    std::string text = path + " went away (unplugged, or its other end closed): " +
                       (autoReconnect ? "waiting for it to come back (Auto-reconnect)"
                                      : "press DisConnect, plug it back in, then Connect");
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the path.
    if (path.rfind("/dev/serial/by-id/", 0) == 0)
        return text + " (this by-id name stays the same across a re-plug)";
    return text + " (a name under /dev/serial/by-id stays the same across a re-plug)";
}

// The reasons a network port's open fails for, with what the operator can check.
std::string NetworkFailure(const LinkFailure &failure, const std::string &path) {
    const std::string why = " (" + std::string(failure.text) + ")";
    switch (failure.kind) {
    case LinkFailureKind::NotFound:
        return "cannot reach " + path + why +
               ": check the host name and the port number, and that the server (ser2net) runs";
    case LinkFailureKind::Busy:
        return "busy: " + path + why +
               ": another client may hold the port, or the server cannot open its device";
    case LinkFailureKind::NotSerial:
        return "no RFC 2217 server at " + path + why +
               ": check the port number; a raw TCP port is named socket://HOST:PORT";
    case LinkFailureKind::BaudRate:
        return "the server refused a setting: " + path + why +
               ": choose another rate from the Baudrate list, or check the server's device";
    case LinkFailureKind::PermissionDenied:
        return "permission denied: " + path + why;
    case LinkFailureKind::Gone:
        return NetworkGone(path, false, failure.text);
    // Timeouts, cancels and the remaining kinds have no network wording; the empty string sends
    // FailureLine on to its own switch.
    default:
        return {};
    }
}

} // namespace

std::string FailureLine(const LinkFailure &failure, const char *devicePath) {
    // A null path becomes "", as building a std::string from a null pointer is undefined. Every
    // text below uses the shown name, not the one given.
    const std::string path = PortNameToShow(devicePath != nullptr ? devicePath : "");
    if (IsNetworkPortName(path)) {
        if (std::string line = NetworkFailure(failure, path); !line.empty())
            return kReasonPrefix + line;
    }
    switch (failure.kind) {
    case LinkFailureKind::None:
        return {};
    case LinkFailureKind::NotFound:
        return kReasonPrefix + NotFound(path, failure.error);
    case LinkFailureKind::PermissionDenied:
        return kReasonPrefix + PermissionDenied(path);
    case LinkFailureKind::Busy:
        return kReasonPrefix + Busy(path);
    case LinkFailureKind::NotSerial:
        return kReasonPrefix + "not a serial port: " + path + " (" + failure.text +
               "): choose the reader's port from the CommPort list";
    case LinkFailureKind::BaudRate:
        return kReasonPrefix + "baud rate refused: " + path + " (" + failure.text +
               "): choose another rate from the Baudrate list";
    case LinkFailureKind::Gone:
        return kReasonPrefix + Gone(path);
    case LinkFailureKind::TimedOut:
        // Tested before the byte count, so a deadline that passes with nothing received reads "0
        // bytes came" and not "did not answer".
        if (failure.deadline)
            return kReasonPrefix + "the reply did not end by its deadline (" +
                   std::to_string(failure.bytes) +
                   " bytes came): check the cable, the baud rate and the reader";
        if (failure.bytes == 0)
            return kReasonPrefix +
                   "the reader did not answer: check the cable, the power and the baud rate";
        // Reached only with at least one byte: the reader did talk, so the advice leaves out its
        // power.
        return kReasonPrefix + "the reply stopped after " + std::to_string(failure.bytes) +
               " bytes: check the cable and the baud rate";
    // Nothing to advise for these; the failure's own text is written as it stands.
    case LinkFailureKind::Cancelled:
    case LinkFailureKind::Other:
        break;
    }
    return kReasonPrefix + failure.text;
}

std::string GoneLine(const char *devicePath, bool autoReconnect) {
    return kGonePrefix + Gone(devicePath != nullptr ? devicePath : "", autoReconnect);
}

std::string ReconnectedLine(const std::string &name, double downSeconds) {
    // printf rounds a value exactly halfway to even ("1.25" to "1.2"); the window's numbers round
    // it away from zero ("1.3"). With one decimal only a multiple of 0.25 can be exactly halfway:
    // nudged one step away from zero, printf rounds it so too.
    const double quarters = downSeconds * 4; // exact
    // 1.25 gives 5 quarters, whole and odd, so it moves just above 1.25 and prints as 1.3. 1.5
    // gives 6, which is even, and needs no nudge; 1.3 gives 5.2, which is no tie. The test is for
    // != 0 because fmod of a negative odd number is -1.
    if (std::isfinite(quarters) && quarters == std::floor(quarters) && std::fmod(quarters, 2) != 0)
        downSeconds = std::nextafter(downSeconds, downSeconds < 0 ? -HUGE_VAL : HUGE_VAL);
    // A huge double can print with over 300 digits; snprintf cuts it to what fits.
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.1f", downSeconds);
    return "Reconnected to " + name + " after " + seconds + " s";
}

std::string OtherDeviceLine(const std::string &name, const std::string &serialNow,
                            const std::string &serialAtStart) {
    return "Not reconnected: " + name + " is now another device (USB serial number " + serialNow +
           ", not " + serialAtStart + ")";
}

// The count is printed unchecked, so the caller decides whether there is anything to report; 1
// gives "1 more reconnect try".
std::string RepeatedFailureLine(int tries) {
    return "    Repeated  : " + std::to_string(tries) + " more reconnect " +
           (tries == 1 ? "try" : "tries") + " failed the same way";
}

std::string OtherTerminalLine(const std::string &name) {
    return "Not reconnected: " + name +
           " leads to a terminal that is not the reader's (its pseudo-terminal was freed and "
           "its number may be another program's now); waiting for the reader's program to "
           "link the name anew";
}

} // namespace qlink
