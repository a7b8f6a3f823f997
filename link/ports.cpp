#include "ports.h"

#include <algorithm>
#include <cstdio>
#include <libserialport.h>

namespace qlink {

namespace {

std::string Text(const char *s) {
    return s != nullptr ? std::string(s) : std::string();
}

} // namespace

std::vector<DetectedPort> ListSerialPorts() {
    std::vector<DetectedPort> ports;
    sp_port **list = nullptr;
    if (sp_list_ports(&list) != SP_OK)
        return ports;
    for (sp_port **p = list; *p != nullptr; ++p) {
        DetectedPort port;
        port.path = Text(sp_get_port_name(*p));
        port.description = Text(sp_get_port_description(*p));
        if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
            int vendor = -1, product = -1;
            if (sp_get_port_usb_vid_pid(*p, &vendor, &product) == SP_OK) {
                port.usbVendor = vendor;
                port.usbProduct = product;
            }
            port.manufacturer = Text(sp_get_port_usb_manufacturer(*p));
            port.product = Text(sp_get_port_usb_product(*p));
            port.serial = Text(sp_get_port_usb_serial(*p));
        }
        if (!port.path.empty())
            ports.push_back(std::move(port));
    }
    sp_free_port_list(list);
    std::sort(ports.begin(), ports.end(),
              [](const DetectedPort &a, const DetectedPort &b) { return a.path < b.path; });
    AddStableNames(ports);
    return ports;
}

const std::string &PortName(const DetectedPort &port) {
    return port.byIdPath.empty() ? port.path : port.byIdPath;
}

std::string PortDetails(const DetectedPort &port) {
    std::string details = port.description;
    if (port.usbVendor >= 0 && port.usbProduct >= 0) {
        char ids[24];
        std::snprintf(ids, sizeof ids, " [%04x:%04x]", port.usbVendor & 0xFFFF,
                      port.usbProduct & 0xFFFF);
        details += ids;
    }
    if (!port.byIdPath.empty())
        details += " -> " + port.path;
    return details;
}

std::string PortListLine(const DetectedPort &port) {
    return PortName(port) + "  " + PortDetails(port);
}

} // namespace qlink
