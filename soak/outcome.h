// The link's outcome model: the result one exchange must have had, worked out from the faults the
// simulator logged for its command and the bytes the link read. Written from the link's result
// code table, apart from the link's code, so that the soak can hold the link to it.
#pragma once

#include "sim/faults.h"
#include "soak/recording_port.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Fault {
    qsim::FaultKind kind;
    uint32_t arg;
};

struct Outcome {
    int result = 0;    // the link's result code
    std::string reply; // the reply text for a positive result
};

// linkWaitMs is the link's wait for the ACK and for the response; capacity the caller's buffer.
// Returns nullopt (with why) when the bytes the link read do not fit the faults.
std::optional<Outcome> ExpectedOutcome(const std::vector<Fault> &faults, size_t capacity,
                                       uint32_t linkWaitMs, const Exchange &e, std::string *why);
