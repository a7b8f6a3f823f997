// Port discovery on Windows: the USB ids and serial number taken from a device instance id, and
// the simulator's COM port (QM_SIM_PORT, set by ctest; mapped through the registry, so the
// system lists it) found by the scan and present under the listed name.
#include "link/ports_win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

TEST(Win32Ports, UsbIdsAndSerialFromTheInstanceId) {
    const struct {
        const wchar_t *id;
        bool usb;
        int vendor, product;
        const char *serial;
    } cases[] = {
        {L"USB\\VID_0403&PID_6001\\A9X1B2C3", true, 0x0403, 0x6001, "A9X1B2C3"},
        {L"usb\\vid_10c4&pid_ea60\\0001", true, 0x10C4, 0xEA60, "0001"},
        // One interface of a composite device, and a device without a serial number.
        {L"USB\\VID_2341&PID_0043&MI_00\\6&1A2B3C4D&0&0000", true, 0x2341, 0x0043, ""},
        {L"USB\\VID_067B&PID_2303", true, 0x067B, 0x2303, ""},
        {L"USB\\VID_04G3&PID_6001\\X", false, -1, -1, ""},
        {L"USB\\VID_0403", false, -1, -1, ""},
        {L"FTDIBUS\\VID_0403+PID_6001+A9X1B2C3A\\0000", false, -1, -1, ""},
        {L"ACPI\\PNP0501\\1", false, -1, -1, ""},
        {L"", false, -1, -1, ""},
    };
    for (const auto &c : cases) {
        qlink::DetectedPort port;
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.id)));
        EXPECT_EQ(qlink::win32::ParseUsbInstanceId(c.id, &port), c.usb);
        EXPECT_EQ(port.usbVendor, c.vendor);
        EXPECT_EQ(port.usbProduct, c.product);
        EXPECT_EQ(port.serial, c.serial);
    }
}

TEST(Win32Ports, TheSimulatorsPortIsListed) {
    const char *name = std::getenv("QM_SIM_PORT");
    if (name == nullptr || *name == '\0')
        GTEST_SKIP() << "no simulator: run through ctest, which starts one";
    const std::vector<qlink::DetectedPort> ports = qlink::ListSerialPorts();
    std::string listed;
    for (const qlink::DetectedPort &p : ports)
        listed += qlink::PortListLine(p) + "; ";
    EXPECT_TRUE(std::any_of(ports.begin(), ports.end(),
                            [&](const qlink::DetectedPort &p) { return p.path == name; }))
        << name << " is not under HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM (a port mapped only by "
        << "a dosdevices link is not; HKLM\\Software\\Wine\\Ports maps it there): " << listed;

    EXPECT_TRUE(qlink::PortPresent(name)); // as listed; Win32SimPort has it as "\\.\COMn"
}

} // namespace
