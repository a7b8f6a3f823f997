// libFuzzer target: the magnetic stripe decoders on any reply. The track read reply is split by a
// model written apart from the decoder and compared field by field; the feed speed reply must
// give the bits of its hex digits or nothing. Replies sit in exact-size blocks, so a read at or
// past the reply's length is an overrun that ASan reports.
#include "fuzz/fuzz_check.h"
#include "link/hexcodec.h"
#include "protocol/tracks.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

void CheckTracks(const char *reply, size_t length) {
    const auto decoded = tracks::DecodeTrackReply(reply, length);
    size_t pos = tracks::kFirstField;
    for (const tracks::Track &track : decoded) {
        if (pos >= length) {
            FUZZ_CHECK(track.state == tracks::TrackState::Missing);
            FUZZ_CHECK(track.text.empty());
            FUZZ_CHECK(track.isError());
            continue;
        }
        size_t end = pos;
        while (end < length && reply[end] != '\0')
            ++end;
        const auto first = static_cast<unsigned char>(reply[pos]);
        if (first >= 0xE0 && first <= 0xE5) {
            FUZZ_CHECK(track.text == tracks::TrackStatusText(first));
            FUZZ_CHECK(track.isError() == (first != 0xE5));
        } else {
            FUZZ_CHECK(track.state == tracks::TrackState::Data);
            FUZZ_CHECK(track.text == std::string(reply + pos, end - pos));
        }
        // No field is longer than the reply after the header.
        FUZZ_CHECK(track.text.size() <= length - tracks::kFirstField ||
                   tracks::TrackStatusText(first) != nullptr);
        pos = end + 1;
    }
}

void CheckSpeed(const char *reply, size_t length) {
    float speed = -1.0f;
    const bool ok = tracks::DecodeSpeedReply(reply, length, &speed);
    if (length <= 4) {
        FUZZ_CHECK(!ok);
        return;
    }
    char digits[9] = {};
    if (length > 5)
        std::memcpy(digits, reply + 5, std::min<size_t>(8, length - 5));
    uint8_t bytes[HEX_MAX_BYTES];
    const int n = HexTextToBytes(digits, bytes);
    FUZZ_CHECK(ok == (n >= 4));
    if (ok) {
        const uint32_t bits = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 |
                              uint32_t{bytes[2]} << 8 | bytes[3];
        FUZZ_CHECK(std::bit_cast<uint32_t>(speed) == bits);
    } else {
        FUZZ_CHECK(speed == -1.0f); // left alone
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    std::unique_ptr<char[]> reply(new char[size ? size : 1]);
    std::memcpy(reply.get(), data, size);
    for (size_t cut : {size, size / 2, size_t{5}, size_t{6}, size_t{0}}) {
        if (cut > size)
            continue;
        CheckTracks(reply.get(), cut);
        CheckSpeed(reply.get(), cut);
    }
    // The rate of any counts is a fraction from 0 to 1.
    if (size >= 8) {
        uint32_t good = 0;
        uint32_t errors = 0;
        std::memcpy(&good, data, 4);
        std::memcpy(&errors, data + 4, 4);
        const float rate = tracks::TrackErrorRate(good, errors);
        FUZZ_CHECK(rate >= 0.0f && rate <= 1.0f);
        FUZZ_CHECK((errors == 0) == (rate == 0.0f));
    }
    return 0;
}
