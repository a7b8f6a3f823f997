// Test seams of the reader link. Production code never calls these.
#pragma once

#include <cstdint>

// The two long waits of an exchange: SendCommand sets the read-timeout constant to ackMs before
// it reads ACK CR, ReceiveResponse sets it to replyMs before it reads the response. Production
// values are 3000 and 5000 ms; tests shorten them so a silent reader costs little time.
// frameMs, when not 0, replaces ReceiveResponse's whole-frame deadline (see LINK_ERR_READ in
// link.h), which production derives from the baud rate.
struct LinkExchangeTimeouts {
    uint32_t ackMs = 3000;
    uint32_t replyMs = 5000;
    uint32_t frameMs = 0;
};
void LinkSetExchangeTimeouts(LinkExchangeTimeouts timeouts);
LinkExchangeTimeouts LinkGetExchangeTimeouts();

namespace qlink {
class Port;
}

// Makes the link use port (see port.h; port_memory.h has one in memory) instead of the
// platform's serial port: CommOpen opens and configures it, the exchanges run over it, CommClose
// closes it. A port open at the time of the switch is closed first. nullptr goes back to the
// platform's port. The caller keeps ownership and keeps port alive until it is switched away.
void LinkUsePort(qlink::Port *port);
// The port LinkUsePort installed, nullptr while the platform's port is in use.
qlink::Port *LinkUsedPort();
