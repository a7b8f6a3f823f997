// A port's address as it enters a program (an option, a rack file, a driver's DEVICENAME), read
// once into a value: a local serial port's path or device name, or a network port's scheme, host
// and port number. Network names are checked there, before anything opens, with the reasons of
// ParseNetworkPortName, which never repeat a name's user part.
#pragma once

#include "link/net/port_net.h"

#include <optional>
#include <string>
#include <string_view>

namespace qlink {

class PortAddress {
  public:
    enum class Kind {
        Local,   // a path or a device name ("COM3"), opened by the platform's serial port
        Network, // rfc2217://HOST:PORT or socket://HOST:PORT
    };

    // name as an address; nullopt with why when it is a network port's name and no well-formed
    // one. Any other name is a local port's, taken as it is: only its open can tell whether it
    // names a port.
    static std::optional<PortAddress> Parse(std::string_view name, std::string *why);

    Kind kind() const { return network_ ? Kind::Network : Kind::Local; }
    bool isNetwork() const { return network_.has_value(); }
    // The name as given, what Port::open takes.
    const std::string &name() const { return name_; }
    // The parts of a network port's name; nullptr for a local port. The connection's further
    // settings (such as encryption) belong beside them.
    const NetworkPortName *network() const { return network_ ? &*network_ : nullptr; }

  private:
    std::string name_;
    std::optional<NetworkPortName> network_;
};

// A port name as PortNameToShow gives it (a network name's user part already masked), checked
// where it enters a program: false with why when it names a network port and is no well-formed
// network port name. A masked user part passes: the open refuses such a name with its reason.
bool CheckShownPortName(std::string_view shown, std::string *why);

} // namespace qlink
