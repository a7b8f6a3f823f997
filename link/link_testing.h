// Test seams of the reader link. Production code never calls these.
#pragma once

#include <cstdint>

// The two long waits of an exchange: SendCommand sets the read-timeout constant to ackMs before
// it reads ACK CR, ReceiveResponse sets it to replyMs before it reads the response. Production
// values are 3000 and 5000 ms; tests shorten them so a silent reader costs little time.
struct LinkExchangeTimeouts {
    uint32_t ackMs = 3000;
    uint32_t replyMs = 5000;
};
void LinkSetExchangeTimeouts(LinkExchangeTimeouts timeouts);
LinkExchangeTimeouts LinkGetExchangeTimeouts();
