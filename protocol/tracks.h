// Decoding of the magnetic stripe replies: the three track fields of a track read ("C65"), the
// per-track error rate, and the feed speed ("CU0"). Pure functions, bounded by the reply's
// length; no Qt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tracks {

constexpr size_t kTrackCount = 3;
// The first track field follows the five header characters of the reply.
constexpr size_t kFirstField = 5;

enum class TrackState {
    Data,    // the reader sent the track's characters (possibly none) or the counted-good 0xE5
    Status,  // the field is a status code 0xE0..0xE4: the read failed
    Missing, // the reply ended before the field began: the read failed
};

struct Track {
    TrackState state = TrackState::Missing;
    // What the track's memo shows: the field's bytes as received, or the status text; empty for
    // a missing field.
    std::string text;

    bool isError() const { return state != TrackState::Data; }
};

// The memo text of a status code 0xE0..0xE5, or nullptr for any other first byte.
const char *TrackStatusText(unsigned char code);

// Splits a track read reply of length bytes into its three fields. The fields start at position
// 5 and each ends at its NUL or at the end of the reply; the next one starts after that NUL. A
// field needs at least one byte of the reply to exist: one that would start at or after the end
// is Missing. Only the first byte of a status field counts; the rest of it up to its NUL is
// skipped. Never reads reply[length] or beyond.
std::array<Track, kTrackCount> DecodeTrackReply(const char *reply, size_t length);

// errors / (good + errors), divided in extended precision and kept as a single-precision number
// (one error in three is 0.333333343267441). 0 when there are no reads at all.
float TrackErrorRate(long long good, long long errors);

// The feed speed from a "CU0" reply: the hex digits at positions 5 to 12 (fewer when the reply
// ends earlier) give four bytes, most significant first, of an IEEE 754 single. False when the
// reply has 4 characters or fewer, or the digits there give fewer than four bytes.
bool DecodeSpeedReply(const char *reply, size_t length, float *speed);

} // namespace tracks
