/*
 * Decodes magnetic stripe replies: track fields, with TrackStatusText telling status codes from
 * data, and the feed speed from hex digits. It also computes an error rate from two counts. The
 * functions share no state, and a null reply is accepted by both decoders.
 */
#include "protocol/tracks.h"

#include "link/hexcodec.h"

#include <bit>
#include <cstring>

namespace tracks {

const char *TrackStatusText(unsigned char code) {
    switch (code) {
    case 0xE0:
    case 0xE5:
        return "Empty";
    case 0xE1:
        return "Start Sentinel Error!";
    case 0xE2:
        return "End Sentinel Error!";
    case 0xE3:
        return "LRC Error!";
    case 0xE4:
        return "Parity Error!";
    default:
        return nullptr;
    }
}

std::array<Track, kTrackCount> DecodeTrackReply(const char *reply, size_t length) {
    std::array<Track, kTrackCount> result{};
    // A null reply counts as an empty one, which leaves all three tracks Missing.
    if (!reply)
        length = 0;
    size_t pos = kFirstField;
    for (Track &track : result) {
        if (pos >= length)
            break; // this and every later field are Missing
        const char *field = reply + pos;
        const void *nul = std::memchr(field, '\0', length - pos);
        const size_t fieldLength =
            nul ? static_cast<size_t>(static_cast<const char *>(nul) - field) : length - pos;
        const auto first = static_cast<unsigned char>(field[0]);
        if (const char *status = TrackStatusText(first)) {
            // 0xE5 shows "Empty" like 0xE0 but is no error. A field that is just a NUL takes the
            // other branch as Data with empty text: after the header, "AB", NUL, NUL, 0xE1 gives
            // "AB", an empty track and a start sentinel error.
            track.state = first == 0xE5 ? TrackState::Data : TrackState::Status;
            track.text = status;
        } else {
            track.state = TrackState::Data;
            track.text.assign(field, fieldLength);
        }
        // Past the field and its NUL; a field that ran to the end leaves pos past the end.
        pos += fieldLength + 1;
    }
    return result;
}

float TrackErrorRate(long long good, long long errors) {
    // Each count is converted before the addition, so the sum cannot overflow long long.
    const long double reads = static_cast<long double>(good) + static_cast<long double>(errors);
    if (reads == 0)
        return 0.0f;
    return static_cast<float>(static_cast<long double>(errors) / reads);
}

bool DecodeSpeedReply(const char *reply, size_t length, float *speed) {
    constexpr size_t kDigits = 8;
    if (!reply || length <= 4)
        return false;
    // One byte more than is ever copied, so the digits end in a NUL.
    char digits[kDigits + 1] = {};
    if (length > kFirstField) {
        const size_t count = length - kFirstField < kDigits ? length - kFirstField : kDigits;
        std::memcpy(digits, reply + kFirstField, count);
    }
    uint8_t bytes[HEX_MAX_BYTES];
    if (HexTextToBytes(digits, bytes) < 4)
        return false;
    // Each byte is widened before its shift, so a high first byte cannot land in the sign bit of
    // an int. 41 20 00 00 gives 0x41200000, which is 10.0.
    const uint32_t bits = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 |
                          uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]};
    // speed may be null when only the validity matters; on failure it is left alone.
    if (speed)
        *speed = std::bit_cast<float>(bits);
    return true;
}

} // namespace tracks
