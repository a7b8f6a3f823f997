/*
 * Derives the result of one exchange from its injected faults, in the order the link would meet
 * them: the ACK, the waits, then the response. The first failure found settles the result, and the
 * recorded bytes are not looked at. Only when the faults let a reply through is it cut out of the
 * bytes and checked against them.
 */
#include "soak/outcome.h"

#include "link/link.h"

#include <algorithm>

namespace {

using qsim::FaultKind;

bool IsAckFault(FaultKind k) {
    return k == FaultKind::NoAck || k == FaultKind::Nak || k == FaultKind::BadAck;
}

// Delays and refusals fall to the default because they do not damage the frame; ExpectedOutcome()
// handles them separately.
bool IsResponseFault(FaultKind k) {
    switch (k) {
    case FaultKind::BadBcc:
    case FaultKind::NoCr:
    case FaultKind::BadCr:
    case FaultKind::Cut:
    case FaultKind::Garbage:
    case FaultKind::Empty:
    case FaultKind::Long:
        return true;
    default:
        return false;
    }
}

// The code a faulted response gives, or 0 when the reply still reaches the caller.
int ResponseFaultResult(const Fault &f, size_t capacity) {
    switch (f.kind) {
    case FaultKind::BadBcc:
        return LINK_ERR_BCC;
    case FaultKind::NoCr:
    case FaultKind::Cut:
        return LINK_ERR_READ;
    case FaultKind::BadCr:
    case FaultKind::Empty:
        return LINK_ERR_WRITE;
    case FaultKind::Garbage:
        return LINK_ERR_FRAME;
    case FaultKind::Long:
        // The buffer must hold one byte more than the reply: with a capacity of 512, 511 bytes
        // pass and 512 overflow.
        return f.arg + 1 > capacity ? LINK_ERR_OVERFLOW : 0;
    default:
        return 0;
    }
}

} // namespace

std::optional<Outcome> ExpectedOutcome(const std::vector<Fault> &faults, size_t capacity,
                                       uint32_t linkWaitMs, const Exchange &e, std::string *why) {
    std::optional<FaultKind> ack;
    std::optional<Fault> response;
    uint32_t delayAck = 0;
    uint32_t delayResponse = 0;
    bool refused = false;
    // Of several ACK or response faults the first one counts, while of several delays the longest
    // does.
    for (const Fault &f : faults) {
        if (IsAckFault(f.kind) && !ack)
            ack = f.kind;
        if (IsResponseFault(f.kind) && !response)
            response = f;
        if (f.kind == FaultKind::DelayAck)
            delayAck = std::max(delayAck, f.arg);
        if (f.kind == FaultKind::DelayResp)
            delayResponse = std::max(delayResponse, f.arg);
        if (f.kind == FaultKind::Refuse)
            refused = true;
    }
    Outcome o;
    if (ack) {
        o.result = *ack == FaultKind::NoAck ? LINK_ERR_READ : LINK_ERR_FRAME;
        return o;
    }
    // Each delay is held against the wait on its own, not as a sum: with a wait of 100, delays of
    // 60 and 60 pass. A delay equal to the wait still counts as in time.
    if (delayAck > linkWaitMs || delayResponse > linkWaitMs) {
        o.result = LINK_ERR_READ;
        return o;
    }
    if (response) {
        o.result = ResponseFaultResult(*response, capacity);
        // A 0 means the padded reply fits, so it goes on to the byte checks like a clean one.
        if (o.result != 0)
            return o;
    }
    // A good reply: its text is what stood between STX and ETX.
    const size_t etx = e.response.find(static_cast<char>(LINK_ETX));
    // An ETX at index 2 or later leaves at least one character of text, which makes the reply[0]
    // below valid. STX, P, ETX gives the reply "P" and the result 1.
    if (!e.polled || e.response.empty() || e.response[0] != static_cast<char>(LINK_STX) ||
        etx == std::string::npos || etx < 2) {
        *why = "a clean reply to " + e.command.substr(0, 16) + " was expected, the link read " +
               std::to_string(e.ack.size()) + " bytes before the poll and " +
               std::to_string(e.response.size()) + " after it";
        return std::nullopt;
    }
    o.reply = e.response.substr(1, etx - 1);
    o.result = static_cast<int>(o.reply.size());
    // A refusal is still a delivered reply with a positive result; only its first letter tells it
    // apart, so callers must test that as well.
    if (refused && o.reply[0] != 'N') {
        *why = "a refusal was injected, the reply begins with " + o.reply.substr(0, 1);
        return std::nullopt;
    }
    if (response && response->kind == FaultKind::Long && o.reply.size() != response->arg) {
        *why = "a padded reply of " + std::to_string(response->arg) + " bytes was expected";
        return std::nullopt;
    }
    return o;
}
