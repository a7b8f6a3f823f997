// Port discovery on Windows: the COM ports the serial drivers list under
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM (every present port, PnP or not), with the description,
// maker and USB ids of those that SetupAPI knows as COM port interfaces. A DOS device name that
// resolves, or opens, is a present port. Processes holding a port and device permissions are
// POSIX ideas: not known here.
#include "link/ports_win32.h"

#include "link/port.h"
#include "link/port_win32.h"

#include <algorithm>
#include <cwctype>
#include <iterator>
#include <map>

#include <cfgmgr32.h>
#include <setupapi.h>

namespace qlink {

namespace win32 {

namespace {

// The four hex digits (in capitals) after prefix in id ("VID_0403"); -1 when they are not there.
int HexField(std::wstring_view id, std::wstring_view prefix) {
    const size_t at = id.find(prefix);
    if (at == std::wstring_view::npos || id.size() < at + prefix.size() + 4)
        return -1;
    int value = 0;
    for (wchar_t c : id.substr(at + prefix.size(), 4)) {
        if (!std::iswxdigit(c))
            return -1;
        value = value * 16 + (c <= L'9' ? c - L'0' : c - L'A' + 10);
    }
    return value;
}

} // namespace

bool ParseUsbInstanceId(std::wstring_view id, DetectedPort *port) {
    if (id.size() < 4 || _wcsnicmp(id.data(), L"USB\\", 4) != 0)
        return false;
    const size_t slash = id.find(L'\\', 4);
    // The ids as the system writes them, in capitals; a hand-made id may have them small.
    std::wstring ids(id.substr(4, slash == std::wstring_view::npos ? id.npos : slash - 4));
    for (wchar_t &c : ids)
        c = static_cast<wchar_t>(std::towupper(c));
    const int vendor = HexField(ids, L"VID_");
    const int product = HexField(ids, L"PID_");
    if (vendor < 0 || product < 0)
        return false;
    port->usbVendor = vendor;
    port->usbProduct = product;
    if (slash != std::wstring_view::npos) {
        const std::wstring_view serial = id.substr(slash + 1);
        if (!serial.empty() && serial.find(L'&') == std::wstring_view::npos)
            port->serial = Utf8(serial);
    }
    return true;
}

} // namespace win32

namespace {

using win32::Utf8;

// The COM port device interface class (GUID_DEVINTERFACE_COMPORT in ntddser.h).
const GUID kComPortInterface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// The name as the port list has it: "COM5" for "\\.\COM5" too.
std::string DeviceName(const std::string &path) {
    return path.rfind("\\\\.\\", 0) == 0 ? path.substr(4) : path;
}

bool SameName(const std::string &a, const std::string &b) {
    return a.size() == b.size() && _strnicmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// A REG_SZ value's text; "" when it is none or too long to be a port's name.
std::wstring StringValue(DWORD type, const wchar_t *data, DWORD bytes) {
    if (type != REG_SZ || bytes < sizeof(wchar_t))
        return {};
    std::wstring text(data, bytes / sizeof(wchar_t));
    text.resize(std::wcslen(text.c_str())); // the stored NUL, if any
    return text;
}

// The port names under SERIALCOMM.
std::vector<std::string> SerialCommNames() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE,
                        &key) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0; i < 4096; ++i) {
        wchar_t value[256];
        DWORD valueChars = std::size(value);
        wchar_t data[256];
        DWORD dataBytes = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LONG r = ::RegEnumValueW(key, i, value, &valueChars, nullptr, &type,
                                       reinterpret_cast<BYTE *>(data), &dataBytes);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        if (r != ERROR_SUCCESS)
            continue; // a name or value too long for a port: not one
        const std::wstring name = StringValue(type, data, dataBytes);
        if (!name.empty())
            names.push_back(Utf8(name));
    }
    ::RegCloseKey(key);
    return names;
}

std::wstring DeviceText(HDEVINFO set, SP_DEVINFO_DATA &device, DWORD property) {
    wchar_t text[256] = {};
    DWORD type = 0;
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type,
                                             reinterpret_cast<BYTE *>(text),
                                             sizeof text - sizeof(wchar_t), nullptr) ||
        type != REG_SZ)
        return {};
    return text;
}

// The USB device a port belongs to: the port's own node, or up to two parents above it (a USB
// serial driver's bus puts the port one level below the USB device).
void AddUsbIds(DEVINST node, DetectedPort &port) {
    for (int level = 0; level < 3; ++level) {
        wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
        if (::CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS)
            return;
        if (win32::ParseUsbInstanceId(id, &port))
            return;
        DEVINST parent = 0;
        if (::CM_Get_Parent(&parent, node, 0) != CR_SUCCESS)
            return;
        node = parent;
    }
}

// What SetupAPI knows of the COM ports present now, by port name.
std::map<std::string, DetectedPort> DeviceDetails() {
    std::map<std::string, DetectedPort> details;
    const HDEVINFO set = ::SetupDiGetClassDevsW(&kComPortInterface, nullptr, nullptr,
                                                DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return details;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; i < 1024 && ::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        const HKEY key =
            ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        wchar_t data[256] = {};
        DWORD bytes = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const bool named =
            ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE *>(data),
                               &bytes) == ERROR_SUCCESS;
        const std::wstring name = named ? StringValue(type, data, bytes) : std::wstring();
        ::RegCloseKey(key);
        if (name.empty())
            continue;
        DetectedPort port;
        port.path = Utf8(name);
        std::wstring description = DeviceText(set, device, SPDRP_FRIENDLYNAME);
        if (description.empty())
            description = DeviceText(set, device, SPDRP_DEVICEDESC);
        port.description = Utf8(description);
        AddUsbIds(device.DevInst, port);
        if (port.usbVendor >= 0)
            port.manufacturer = Utf8(DeviceText(set, device, SPDRP_MFG));
        details[port.path] = std::move(port);
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return details;
}

// COM2 before COM10; other names after, in text order.
bool PortOrder(const DetectedPort &a, const DetectedPort &b) {
    return a.path.size() != b.path.size() ? a.path.size() < b.path.size() : a.path < b.path;
}

} // namespace

std::vector<DetectedPort> ListSerialPorts() {
    std::map<std::string, DetectedPort> details = DeviceDetails();
    std::vector<DetectedPort> ports;
    for (const std::string &name : SerialCommNames()) {
        if (std::any_of(ports.begin(), ports.end(),
                        [&](const DetectedPort &p) { return SameName(p.path, name); }))
            continue;
        auto known = details.find(name);
        if (known != details.end()) {
            ports.push_back(std::move(known->second));
        } else {
            ports.push_back({});
            ports.back().path = name;
        }
    }
    std::sort(ports.begin(), ports.end(), PortOrder);
    return ports;
}

bool PortPresent(const std::string &path) {
    // Whether a network port is there only a connection can tell: the program's reconnect tries
    // one each time it looks.
    if (IsNetworkPortName(path))
        return true;
    std::wstring name;
    if (path.empty() || !win32::Wide(DeviceName(path), &name))
        return false;
    wchar_t target[1024];
    if (::QueryDosDeviceW(name.c_str(), target, std::size(target)) != 0 ||
        ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) // there, with a long list of targets
        return true;
    // Wine names only the COM ports it found at its start there; a handle without access rights
    // shows whether the name leads to a device now (one that another program holds is there too).
    std::wstring device;
    if (!win32::Wide(path, &device))
        return false;
    const HANDLE handle = ::CreateFileW(device.c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    }
    ::CloseHandle(handle);
    return true;
}

std::string UsbSerialAt(const std::string &path) {
    const std::string name = DeviceName(path);
    if (!PortPresent(name))
        return {};
    for (const auto &[portName, port] : DeviceDetails())
        if (SameName(portName, name))
            return port.serial;
    return {};
}

// A COM port is a device of the machine, never a program's terminal.
PortIdentity PortIdentityAt(const std::string &path) {
    PortIdentity identity;
    identity.present = PortPresent(path);
    return identity;
}

std::vector<PortHolder> PortHolders(const char *, size_t) {
    return {};
}

DeviceAccess DeviceAccessOf(const char *) {
    return {};
}

} // namespace qlink
