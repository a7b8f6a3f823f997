// Port discovery against a fake device tree: run under umockdev-run with serial-ports.umockdev
// (a USB serial adapter with its by-id link and a built-in UART), so libserialport's scan and
// the by-id lookup read that tree instead of the machine's. Left out of the plain run.
#include "ports.h"

#include <gtest/gtest.h>

namespace {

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

} // namespace
