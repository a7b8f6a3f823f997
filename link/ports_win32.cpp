// What Windows adds to ports.h: whether a COM port is there now, for a reconnect's poll. The USB
// serial number behind a COM name is not looked up (it would take the SetupAPI device tree), so
// it is "" and a reconnect goes by the name alone.
#include "ports.h"

#include <windows.h>

namespace qlink {

bool PortPresent(const std::string &path) {
    // "\\.\COM5" names the device COM5 of the DOS device namespace.
    static const std::string prefix = "\\\\.\\";
    const std::string name =
        path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
    if (name.empty())
        return false;
    char target[1024];
    if (::QueryDosDeviceA(name.c_str(), target, sizeof target) != 0 ||
        ::GetLastError() == ERROR_INSUFFICIENT_BUFFER)
        return true;
    // Wine names only the COM ports it found at its start there; a handle without access rights
    // shows whether the name leads to a device now (one that another program holds is there too).
    const HANDLE handle = ::CreateFileA(path.c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    }
    ::CloseHandle(handle);
    return true;
}

std::string UsbSerialAt(const std::string &) {
    return {};
}

} // namespace qlink
