// What tests of the link send and expect on the wire, on every platform: frames, the ACK and
// the poll, and a millisecond stopwatch.
#pragma once

#include "link/link.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace linktest {

inline std::string Frame(std::string_view text) {
    std::string frame(1, static_cast<char>(LINK_STX));
    unsigned char bcc = 0;
    for (char c : text) {
        frame += c;
        bcc ^= static_cast<unsigned char>(c);
    }
    frame += static_cast<char>(LINK_ETX);
    bcc ^= LINK_ETX;
    frame += static_cast<char>(bcc);
    frame += static_cast<char>(LINK_CR);
    return frame;
}

inline const std::string kAck = "\x06\r";
inline const std::string kPoll = "\x05\r";

inline int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

} // namespace linktest
