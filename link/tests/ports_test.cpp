// Port discovery. The UmockdevPorts tests run under umockdev-run with serial-ports.umockdev (a
// USB serial adapter with its by-id link and a built-in UART), so libserialport's scan and the
// by-id lookup read that tree instead of the machine's; they are left out of the plain run.
#include "link/ports.h"
#include "link/tests/pty_peer.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(PortPresence, OnlyACharacterDeviceBehindTheNameCounts) {
    linktest::PtyPeer pty;
    linktest::TempFile file;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("ports-test-" + std::to_string(::getpid()));
    std::filesystem::create_directory(dir);
    std::filesystem::create_symlink(pty.path(), dir / "reader");
    std::filesystem::create_symlink(dir / "nothing", dir / "dangling");
    const struct {
        std::string path;
        bool present;
    } rows[] = {
        {pty.path(), true},
        {(dir / "reader").string(), true},
        {file.path(), false},
        {dir.string(), false},
        {(dir / "dangling").string(), false},
        {(dir / "nothing").string(), false},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(qlink::PortPresent(row.path), row.present) << row.path;
        EXPECT_EQ(qlink::UsbSerialAt(row.path), "") << row.path; // no USB device behind any
    }
    std::filesystem::remove_all(dir);
}

TEST(UmockdevPorts, TheAdapterAndTheUartWithWhatTheSystemKnows) {
    const std::vector<qlink::DetectedPort> ports = qlink::ListSerialPorts();
    ASSERT_EQ(ports.size(), 2u);
    const qlink::DetectedPort &uart = ports[0];
    EXPECT_EQ(uart.path, "/dev/ttyS0");
    EXPECT_EQ(uart.byIdPath, "");
    EXPECT_EQ(uart.usbVendor, -1);
    EXPECT_EQ(qlink::PortListLine(uart), "/dev/ttyS0  ttyS0");

    const qlink::DetectedPort &usb = ports[1];
    EXPECT_EQ(usb.path, "/dev/ttyUSB0");
    EXPECT_EQ(usb.byIdPath, "/dev/serial/by-id/usb-Acme_Serial_Cable_QM123456-if00-port0");
    EXPECT_EQ(usb.usbVendor, 0x0403);
    EXPECT_EQ(usb.usbProduct, 0x6001);
    EXPECT_EQ(usb.manufacturer, "Acme");
    EXPECT_EQ(usb.product, "Serial Cable");
    EXPECT_EQ(usb.serial, "QM123456");
    EXPECT_EQ(qlink::PortName(usb), usb.byIdPath);
    EXPECT_EQ(qlink::PortListLine(usb),
              "/dev/serial/by-id/usb-Acme_Serial_Cable_QM123456-if00-port0  Serial Cable - "
              "QM123456 [0403:6001] -> /dev/ttyUSB0");
}

TEST(UmockdevPorts, TheUsbSerialNumberBehindAName) {
    EXPECT_EQ(qlink::UsbSerialAt("/dev/serial/by-id/usb-Acme_Serial_Cable_QM123456-if00-port0"),
              "QM123456");
    EXPECT_EQ(qlink::UsbSerialAt("/dev/ttyUSB0"), "QM123456");
    EXPECT_EQ(qlink::UsbSerialAt("/dev/ttyS0"), ""); // no USB port
    EXPECT_EQ(qlink::UsbSerialAt("/dev/ttyUSB1"), "");
    EXPECT_TRUE(qlink::PortPresent("/dev/ttyUSB0"));
    EXPECT_FALSE(qlink::PortPresent("/dev/ttyUSB1"));
}

} // namespace
