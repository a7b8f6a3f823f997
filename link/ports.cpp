// What the port list shows of a port, on every platform.
#include "link/ports.h"

#include <cstdio>

namespace qlink {

// The reference points into port, so it must not outlive it.
const std::string &PortName(const DetectedPort &port) {
    return port.byIdPath.empty() ? port.path : port.byIdPath;
}

std::string PortDetails(const DetectedPort &port) {
    std::string details = port.description;
    if (port.usbVendor >= 0 && port.usbProduct >= 0) {
        char ids[24];
        // Masked to 16 bits, each id prints as four digits: 0x403 and 0x6001 give " [0403:6001]",
        // 12 characters, well within ids.
        std::snprintf(ids, sizeof ids, " [%04x:%04x]", port.usbVendor & 0xFFFF,
                      port.usbProduct & 0xFFFF);
        details += ids;
    }
    if (!port.byIdPath.empty())
        details += " -> " + port.path;
    return details;
}

std::string PortListLine(const DetectedPort &port) {
    return PortName(port) + "  " + PortDetails(port);
}

bool SameDevice(const std::string &atStart, const std::string &now) {
    return atStart.empty() || now.empty() || now == atStart;
}

bool MayReopen(const PortIdentity &atOpen, const PortIdentity &now) {
    if (!now.present)
        return false;
    // A pseudo-terminal on either side takes the stricter test below, even where the name led to a
    // real device before.
    if (!atOpen.pseudoTerminal && !now.pseudoTerminal)
        return true;
    return !now.links.empty() && now.links != atOpen.links;
}

} // namespace qlink
