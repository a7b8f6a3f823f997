#include "link/port_address.h"

namespace qlink {

std::optional<PortAddress> PortAddress::Parse(std::string_view name, std::string *why) {
    // A name is handed on as a C string: a NUL would end it early, and another port would open.
    if (name.find('\0') != std::string_view::npos) {
        *why = "a port name holds no NUL character";
        return std::nullopt;
    }
    PortAddress address;
    address.name_.assign(name);
    if (IsNetworkPortName(name)) {
        NetworkPortName parts;
        if (!ParseNetworkPortName(address.name_.c_str(), &parts, why))
            return std::nullopt;
        address.network_ = std::move(parts);
    }
    return address;
}

bool CheckShownPortName(std::string_view shown, std::string *why) {
    return NetworkUserPartEnd(shown) != std::string_view::npos ||
           PortAddress::Parse(shown, why).has_value();
}

} // namespace qlink
