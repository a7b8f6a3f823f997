/*
 * Passes the traffic on to the platform's port and files a copy by exchange. The writes set the
 * boundaries: a command frame opens a new entry, and the poll switches later reads from ack to
 * response.
 */
#include "soak/recording_port.h"

#include "link/link.h"

#include <utility>

RecordingPort::RecordingPort() : ForwardingPort(qlink::MakePlatformPort()) {}

std::vector<Exchange> RecordingPort::take() {
    // Leaves the list empty, so bytes read before the next command frame are passed on but not
    // recorded.
    return std::exchange(exchanges_, {});
}

qlink::PortStatus RecordingPort::read(uint8_t *data, size_t count, size_t *got) {
    const qlink::PortStatus status = ForwardingPort::read(data, count, got);
    if (!exchanges_.empty()) {
        Exchange &e = exchanges_.back();
        (e.polled ? e.response : e.ack).append(reinterpret_cast<const char *>(data), *got);
    }
    return status;
}

qlink::PortStatus RecordingPort::write(const uint8_t *data, size_t count, size_t *written) {
    // A command frame (STX text ETX BCC CR) opens an exchange; ENQ CR marks its poll.
    if (count >= 4 && data[0] == LINK_STX) {
        exchanges_.push_back({});
        // The four bytes taken off are STX, ETX, BCC and CR: a 7-byte frame holds 3 bytes of text.
        exchanges_.back().command.assign(reinterpret_cast<const char *>(data + 1), count - 4);
    } else if (count == 2 && data[0] == LINK_ENQ && !exchanges_.empty()) {
        exchanges_.back().polled = true;
    }
    return ForwardingPort::write(data, count, written);
}
