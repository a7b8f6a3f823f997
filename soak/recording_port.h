// What the link read and wrote, exchange by exchange: the platform's port with a recorder on it.
#pragma once

#include "link/port.h"

#include <string>
#include <vector>

struct Exchange {
    std::string command; // text of the command frame
    std::string ack;     // bytes read before the poll
    bool polled = false;
    std::string response; // bytes read after the poll
};

class RecordingPort final : public qlink::ForwardingPort {
  public:
    RecordingPort();

    // The exchanges recorded since the last call.
    std::vector<Exchange> take();

    qlink::PortStatus read(uint8_t *data, size_t count, size_t *got) override;
    qlink::PortStatus write(const uint8_t *data, size_t count, size_t *written) override;

  private:
    std::vector<Exchange> exchanges_;
};
