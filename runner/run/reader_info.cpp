// The reader's identity as the system knows it: the device a port name resolves to, the
// /dev/serial/by-id name that points at it and the USB serial number behind it. The port is only
// looked at here, never opened.
#include "link/port.h"
#include "link/ports.h"
#include "runner/run/context.h"

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace runner {

ReaderInfo ResolveReader(const std::string &id, const std::string &port) {
    ReaderInfo r;
    r.id = id.empty() ? port : id;
    r.port = port;
    if (port.empty() || qlink::IsNetworkPortName(port))
        return r;
#ifdef _WIN32
    r.device = port;
#else
    std::error_code ec;
    const std::filesystem::path device = std::filesystem::canonical(port, ec);
    if (ec)
        return r; // not there now: nothing more is known of it
    r.device = device.string();
#endif
    for (const qlink::DetectedPort &p : qlink::ListSerialPorts())
        if (p.path == r.device && !p.byIdPath.empty()) {
            r.byIdPath = p.byIdPath;
            break;
        }
    r.usbSerial = qlink::UsbSerialAt(r.device);
    return r;
}

std::string HostName() {
#ifdef _WIN32
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
#else
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name; // NUL-terminated within the buffer, also when the system cut the name short
#endif
}

} // namespace runner
