/*
 * Turns port names and timeout settings into what the link acts on: which kind of port a name
 * means, how a name may be shown, and when a transfer gives up. The name functions build on one
 * another, from the scheme test to the end of the user part to the masked name. PortByName uses
 * the same scheme test at each open to pick the port that later calls are forwarded to.
 */
#include "link/port.h"

#include <algorithm>

#include <cctype>

namespace qlink {

const char *PortStatusName(PortStatus status) {
    switch (status) {
    case PortStatus::Ok:
        return "ok";
    case PortStatus::Timeout:
        return "timeout";
    case PortStatus::NotOpen:
        return "not open";
    case PortStatus::NoDevice:
        return "no such device";
    case PortStatus::Busy:
        return "busy";
    case PortStatus::Access:
        return "access denied";
    case PortStatus::Unsupported:
        return "unsupported";
    case PortStatus::Gone:
        return "gone";
    case PortStatus::Io:
        return "i/o error";
    case PortStatus::Cancelled:
        return "cancelled";
    }
    return "unknown";
}

bool IsNetworkPortName(std::string_view name) {
    for (const std::string_view scheme : {"rfc2217://", "socket://"})
        if (name.size() >= scheme.size() &&
            std::equal(scheme.begin(), scheme.end(), name.begin(), [](char s, char c) {
                // Only the name's character is lowered, so the schemes in the list must be lower
                // case.
                return std::tolower(static_cast<unsigned char>(c)) == s;
            }))
            return true;
    return false;
}

size_t NetworkUserPartEnd(std::string_view name) {
    if (!IsNetworkPortName(name))
        return std::string_view::npos;
    const size_t host = name.find("://") + 3;
    size_t options = name.size();
    for (size_t i = name.find(':', host); i != std::string_view::npos; i = name.find(':', i + 1)) {
        size_t j = i + 1;
        while (j < name.size() && std::isalpha(static_cast<unsigned char>(name[j])))
            ++j;
        if (j > i + 1 && j < name.size() && name[j] == '=') {
            options = i;
            break;
        }
    }
    const size_t at = name.substr(0, options).rfind('@');
    return at == std::string_view::npos || at < host ? std::string_view::npos : at;
}

std::string PortNameToShow(std::string_view name) {
    const size_t at = NetworkUserPartEnd(name);
    if (at == std::string_view::npos)
        return std::string(name);
    return std::string(name.substr(0, name.find("://") + 3)) + "***" + std::string(name.substr(at));
}

PortByName::PortByName(std::unique_ptr<Port> local,
                       std::function<std::unique_ptr<Port>()> makeNetwork)
    : ForwardingPort(*local), local_(std::move(local)), makeNetwork_(std::move(makeNetwork)) {}

PortStatus PortByName::open(const char *path) {
    // Closes the port used so far while calls still reach it; after forwardTo they go to the new
    // one.
    close();
    Port *next = local_.get();
    if (path != nullptr && IsNetworkPortName(path)) {
        if (!network_) {
            network_ = makeNetwork_();
            // The network port is made late and then kept, so settings given before it existed are
            // handed over here.
            network_->setCancel(cancel_);
            network_->limitSetupWaits(setupLimitMs_);
        }
        next = network_.get();
    }
    forwardTo(*next);
    return ForwardingPort::open(path);
}

void PortByName::setCancel(const Cancel *cancel) {
    cancel_ = cancel;
    // Both ports are told, not just the current one, because the next open may switch.
    local_->setCancel(cancel);
    if (network_)
        network_->setCancel(cancel);
}

void PortByName::limitSetupWaits(uint32_t ms) {
    setupLimitMs_ = ms;
    local_->limitSetupWaits(ms);
    if (network_)
        network_->limitSetupWaits(ms);
}

int64_t TimeoutDeadlineNs(int64_t start, uint32_t constantMs, uint32_t multiplierMs, size_t count) {
    constexpr uint64_t kMaxMs = 1000000000000ULL;
    uint64_t ms = constantMs;
    // Dividing first keeps the product from overflowing. With 100, 10 and 25 bytes, ms is 350.
    if (multiplierMs != 0)
        ms += count > kMaxMs / multiplierMs ? kMaxMs : static_cast<uint64_t>(count) * multiplierMs;
    ms = std::min(ms, kMaxMs);
    // The cap makes this at most 10^18 ns, which fits int64_t with room for start.
    return start + static_cast<int64_t>(ms) * 1000000;
}

bool operator==(const PortTimeouts &a, const PortTimeouts &b) {
    return a.readIntervalMs == b.readIntervalMs &&
           a.readTotalMultiplierMs == b.readTotalMultiplierMs &&
           a.readTotalConstantMs == b.readTotalConstantMs &&
           a.writeTotalMultiplierMs == b.writeTotalMultiplierMs &&
           a.writeTotalConstantMs == b.writeTotalConstantMs;
}

} // namespace qlink
