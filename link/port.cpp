#include "link/port.h"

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

bool operator==(const PortTimeouts &a, const PortTimeouts &b) {
    return a.readIntervalMs == b.readIntervalMs &&
           a.readTotalMultiplierMs == b.readTotalMultiplierMs &&
           a.readTotalConstantMs == b.readTotalConstantMs &&
           a.writeTotalMultiplierMs == b.writeTotalMultiplierMs &&
           a.writeTotalConstantMs == b.writeTotalConstantMs;
}

} // namespace qlink
