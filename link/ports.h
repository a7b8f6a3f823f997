// The serial ports of this machine as the system lists them, for choosing one, with what the
// system knows about each: found with libserialport on Linux (ports_posix.cpp), from the registry
// and SetupAPI on Windows (ports_win32.cpp). Only finds ports; the link's port layer (port.h)
// does all I/O. No Qt.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qlink {

struct DetectedPort {
    std::string path;        // the device path ("/dev/ttyUSB0", "COM3")
    std::string byIdPath;    // the stable name udev made for it under /dev/serial/by-id, or ""
    std::string description; // the system's description ("FT232R USB UART - A9X1B2C3")
    int usbVendor = -1;      // USB vendor and product id; -1 when it is no USB port
    int usbProduct = -1;
    std::string manufacturer; // USB strings, "" when unknown
    std::string product;
    std::string serial;
};

// The ports present now, sorted by path; empty when there are none or the list cannot be read.
std::vector<DetectedPort> ListSerialPorts();
// The name to connect with: the stable by-id name where there is one (it survives a re-plug
// into another socket), else the device path.
const std::string &PortName(const DetectedPort &port);
// What the system says of the port: the description, the USB ids and, when the name is a by-id
// one, the device path it points at.
std::string PortDetails(const DetectedPort &port);
// One line for a listing: the name, two spaces, the details.
std::string PortListLine(const DetectedPort &port);

// True when a serial device is present under this name now (on POSIX a character device, found
// through any links such as a by-id name; on Windows a DOS device "COMn", also as "\\.\COMn").
// Cheap enough to poll for a port coming back.
// A network port's name (port.h, IsNetworkPortName) is always taken as present on POSIX: only
// connecting tells.
bool PortPresent(const std::string &path);
// The USB serial number of the device the name leads to now; "" when not known (no USB device,
// a device without a serial number, or nothing there). Lets a reconnect tell the same adapter
// from another one that took the name.
std::string UsbSerialAt(const std::string &path);
// Whether the device with USB serial number now is the one that had atStart: the same unless
// both are known and differ (a port without a serial number cannot be told from another).
bool SameDevice(const std::string &atStart, const std::string &now);

// What a port's name leads to, kept when the port opens so that a reconnect opens only what is
// still the reader: a pseudo-terminal belongs to the program that made it, and once it is gone
// its number goes to the next program that asks for one (a shell, an editor).
struct PortIdentity {
    bool present = false;        // a serial device is there (PortPresent)
    bool pseudoTerminal = false; // it is a pseudo-terminal
    std::string links;           // each link on the way to it, as its file and when it was made
};
PortIdentity PortIdentityAt(const std::string &path);
// Whether a port that went away while its name led to atOpen may be opened again now: any
// device but a pseudo-terminal, as the name and the USB serial number decide (SameDevice); a
// pseudo-terminal only through links made since (its program published its new terminal, as a
// simulator started again does), never the old number or a name that is no link.
bool MayReopen(const PortIdentity &atOpen, const PortIdentity &now);

// What the platform adds (ports_posix.cpp on Linux; on Windows holders and device permissions
// are not known).

// A process that has the device open.
struct PortHolder {
    long pid = 0;
    std::string name; // its command name
};
// The processes other than this one that hold devicePath open (found through /proc, as fuser
// does), at most max of them; processes of other users stay hidden unless we may look into them.
std::vector<PortHolder> PortHolders(const char *devicePath, size_t max = 4);

// Owner, group and permission bits of a device node.
struct DeviceAccess {
    bool known = false;
    std::string owner;
    std::string group;
    unsigned mode = 0; // the permission bits (0660)
};
DeviceAccess DeviceAccessOf(const char *devicePath);

} // namespace qlink
