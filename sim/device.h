// The device model of the simulated reader: the stations that answer command texts, and the
// control language that reads and sets their state. Command text in, reply text out; no I/O.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/base/station.h"
#include "sim/transport.h"

namespace qsim {

class Device {
  public:
    Device();
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // The reply text for one command text. A text that no station owns gets a refusal.
    std::string execute(std::string_view command);
    // A control command for the device (its first word names a station, or is one of the
    // transport's words "card", "polls", "reinsert"). nullopt when no station knows the word.
    std::optional<std::string> control(std::span<const std::string> words);
    // One line per station: "name: state".
    std::string describe() const;
    // Back to the state of a fresh device (a card waiting at the front gate).
    void reset();

    Transport &transport() { return transport_; }
    const std::vector<std::unique_ptr<Station>> &stations() const { return stations_; }

  private:
    void build();

    Transport transport_;
    std::vector<std::unique_ptr<Station>> stations_;
};

} // namespace qsim
