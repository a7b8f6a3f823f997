// The pure piece of port discovery on Windows that tests reach directly. Windows only.
#pragma once

#include "link/ports.h"

#include <string_view>

namespace qlink::win32 {

// Takes the USB ids and the serial number from a device instance id such as
// "USB\VID_0403&PID_6001\A9X1B2C3" into port. False when the id is no USB device's; the serial
// stays "" when the system made the last part up (it holds '&': the device has no serial number).
bool ParseUsbInstanceId(std::wstring_view id, DetectedPort *port);

} // namespace qlink::win32
