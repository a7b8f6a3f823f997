// The magnetic head of the simulated reader: the track read "C65" with per-track faults, the
// follow-up "C66" and the feed speed "CU0".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/base/station.h"

namespace qsim {

// What a track reports instead of its data.
enum class TrackFault {
    None,
    Empty,      // 0xE0
    Start,      // 0xE1 start sentinel error
    End,        // 0xE2 end sentinel error
    Lrc,        // 0xE3
    Parity,     // 0xE4
    Blank,      // 0xE5 empty, but counted a good read
    EmptyField, // no bytes at all between the NULs
};

std::optional<TrackFault> ParseTrackFault(std::string_view name);

// The longest track texts of ISO/IEC 7811 (sentinels included).
constexpr size_t kTrackMax[3] = {79, 40, 107};

// The built-in card: track 1 alphanumeric between % and ?, tracks 2 and 3 numeric between ;
// and ?.
std::array<std::string, 3> DefaultTracks();

// A track text is printable ASCII no longer than its track's maximum. Returns an error text, or
// an empty text when it is acceptable.
std::string CheckTrack(int track, std::string_view text);

// Three tracks from the text of a tracks file: three lines (a missing or empty line: an empty
// track), each ending in LF or CR LF. Returns an error text on failure and leaves tracks
// unchanged.
std::string ParseTracks(std::string_view content, std::array<std::string, 3> &tracks);
// The same, read from a regular file of at most 4096 bytes; errors name the path.
std::string LoadTracksFile(const std::string &path, std::array<std::string, 3> &tracks);

class MagStation : public Station {
  public:
    static constexpr uint32_t kDefaultSpeedBits = 0x43FA0000; // 500.0f mm/s

    MagStation() : tracks_(DefaultTracks()) {}
    std::string_view name() const override { return "mag"; }
    std::optional<std::string> handle(std::string_view command,
                                      const StationContext &context) override;
    std::optional<std::string> control(std::span<const std::string> words) override;
    std::string describe() const override;

  private:
    struct Fault {
        TrackFault kind = TrackFault::None;
        bool once = false;
    };
    std::string trackRead();

    std::array<std::string, 3> tracks_;
    std::array<Fault, 3> faults_{};
    uint32_t speedBits_ = kDefaultSpeedBits;
};

} // namespace qsim
