/*
 * Answers the commands C65, C66 and CU0 from three stored track texts, one fault setting per track
 * and a feed speed kept as the raw bits of a float. control() changes that state from words of the
 * control language, handle() answers from it, and describe() sums it up. A C65 read also changes
 * state, because it uses up one-shot faults. Track texts set by command or file go through
 * CheckTrack() first.
 */
#include "sim/magnetic.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sim/base/files.h"
#include "sim/codes.h"
#include "sim/words.h"

namespace qsim {

namespace {

struct FaultInfo {
    TrackFault kind;
    std::string_view name;
    int code; // the status byte, or -1 for the empty field
};

// None and EmptyField share -1, so the code alone cannot tell them apart and trackRead() also
// looks at the kind. The names serve both for parsing control words and for printing in
// describe().
constexpr FaultInfo kFaults[] = {
    {TrackFault::None, "none", -1},     {TrackFault::Empty, "empty", 0xE0},
    {TrackFault::Start, "start", 0xE1}, {TrackFault::End, "end", 0xE2},
    {TrackFault::Lrc, "lrc", 0xE3},     {TrackFault::Parity, "parity", 0xE4},
    {TrackFault::Blank, "blank", 0xE5}, {TrackFault::EmptyField, "field", -1},
};

const FaultInfo &Info(TrackFault kind) {
    for (const FaultInfo &info : kFaults)
        if (info.kind == kind)
            return info;
    return kFaults[0];
}

constexpr size_t kTracksFileMax = 4096;

} // namespace

std::optional<TrackFault> ParseTrackFault(std::string_view name) {
    for (const FaultInfo &info : kFaults)
        if (info.name == name)
            return info.kind;
    return std::nullopt;
}

std::array<std::string, 3> DefaultTracks() {
    return {
        "%B6011000990139424^SIMULATED/CARD^3012101000000000000000000?",
        ";6011000990139424=30121010000000000000?",
        ";011234567890123456=724000000000000000030300000001000000000000000000000000000000?",
    };
}

std::string CheckTrack(int track, std::string_view text) {
    if (track < 1 || track > 3)
        return "tracks are numbered 1 to 3";
    size_t max = kTrackMax[track - 1];
    if (text.size() > max)
        return "track " + std::to_string(track) + " holds at most " + std::to_string(max) +
               " characters";
    // An empty text passes. Where char is signed, bytes from 0x80 up are negative and fail the
    // first test; where it is unsigned, they fail the second.
    for (char c : text)
        if (c < 0x20 || c > 0x7E)
            return "track " + std::to_string(track) + " must be printable ASCII";
    return {};
}

std::string ParseTracks(std::string_view content, std::array<std::string, 3> &tracks) {
    if (content.size() > kTracksFileMax)
        return "larger than " + std::to_string(kTracksFileMax) + " bytes";
    // Filled aside and moved over only at the end, so an error on a later line cannot leave the
    // caller with a mix of old and new tracks.
    std::array<std::string, 3> loaded;
    size_t line = 0;
    size_t start = 0;
    // A final newline starts no further line, and empty lines after the third are let through.
    // "A\r\n\nB" gives the tracks "A", "" and "B".
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string_view::npos)
            end = content.size();
        std::string_view text = content.substr(start, end - start);
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        if (line < 3) {
            std::string error = CheckTrack(static_cast<int>(line) + 1, text);
            if (!error.empty())
                return "line " + std::to_string(line + 1) + ": " + error;
            loaded[line] = std::string(text);
        } else if (!text.empty()) {
            return "more than three lines";
        }
        ++line;
        start = end + 1;
    }
    tracks = std::move(loaded);
    return {};
}

std::string LoadTracksFile(const std::string &path, std::array<std::string, 3> &tracks) {
    std::string content;
    if (std::string error = ReadRegularFile(path, kTracksFileMax, content); !error.empty())
        return error;
    std::string error = ParseTracks(content, tracks);
    // ParseTracks() knows no file name, so the path is put in front here; an empty error means
    // success and must stay empty.
    return error.empty() ? error : path + ": " + error;
}

// Each field is closed by a NUL whatever it holds. With "A" on track 1, a parity fault on 2 and a
// field fault on 3, the result is "A", NUL, 0xE4, NUL, NUL. The status bytes lie above the 0x7E
// that CheckTrack() allows, so they cannot be mistaken for track text.
std::string MagStation::trackRead() {
    std::string data;
    for (size_t i = 0; i < 3; ++i) {
        const FaultInfo &fault = Info(faults_[i].kind);
        if (fault.code >= 0)
            data += static_cast<char>(fault.code);
        else if (faults_[i].kind == TrackFault::None)
            data += tracks_[i];
        data += '\0';
        // A one-shot fault is spent by the read that reported it; the next read gives the track
        // text again.
        if (faults_[i].once)
            faults_[i] = Fault{};
    }
    return data;
}

std::optional<std::string> MagStation::handle(std::string_view command,
                                              const StationContext &context) {
    if (command == "C65") {
        // Returning before trackRead() saves one-shot faults for a read with a card in place.
        if (!context.cardInReader)
            return NegativeReply(command, kErrNoCard);
        return PositiveReply(command, "00", trackRead());
    }
    if (command == "C66")
        return PositiveReply(command, "00");
    if (command == "CU0") {
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(speedBits_));
        return PositiveReply(command, "00", digits);
    }
    return std::nullopt;
}

std::optional<std::string> MagStation::control(std::span<const std::string> words) {
    const char *usage = "ERR usage: mag track N data TEXT | mag track N fault "
                        "empty|start|end|lrc|parity|blank|field [once] | mag track N ok | "
                        "mag track N default | mag tracks FILE | mag speed MM_PER_S | "
                        "mag speed raw HHHHHHHH | mag reset";
    if (words.size() == 1 && words[0] == "reset") {
        tracks_ = DefaultTracks();
        faults_ = {};
        speedBits_ = kDefaultSpeedBits;
        return "OK mag reset";
    }
    if (words.size() == 2 && words[0] == "tracks") {
        std::string error = LoadTracksFile(words[1], tracks_);
        return error.empty() ? "OK tracks loaded" : "ERR " + error;
    }
    if (words.size() >= 2 && words[0] == "speed") {
        if (words.size() == 3 && words[1] == "raw") {
            const std::string &hex = words[2];
            uint32_t bits = 0;
            if (hex.size() != 8)
                return "ERR usage: mag speed raw HHHHHHHH";
            // Most significant byte first: 43FA0000 builds up as 0x43, 0x43FA, 0x43FA00,
            // 0x43FA0000. Any bit pattern is taken here, even a NaN, which the decimal form turns
            // away.
            for (size_t i = 0; i < 8; i += 2) {
                std::optional<uint8_t> byte = ParseHexByte(std::string_view(hex).substr(i, 2));
                if (!byte)
                    return "ERR usage: mag speed raw HHHHHHHH";
                bits = bits << 8 | *byte;
            }
            speedBits_ = bits;
            return "OK speed raw " + hex;
        }
        if (words.size() == 2) {
            const std::string &text = words[1];
            char *end = nullptr;
            // end stays null for a word over 32 characters and stops short in "500mm", so both
            // fail the whole-word test below. An empty word would pass that test and needs its
            // own, and isfinite() turns away inf, nan and overflow such as 1e99. 250 is stored as
            // 0x437A0000.
            float value = text.size() <= 32 ? std::strtof(text.c_str(), &end) : NAN;
            if (end != text.c_str() + text.size() || text.empty() || !std::isfinite(value))
                return "ERR speed takes a number of mm/s";
            speedBits_ = std::bit_cast<uint32_t>(value);
            char digits[9];
            std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(speedBits_));
            return "OK speed " + std::string(digits);
        }
        return usage;
    }
    if (words.size() >= 3 && words[0] == "track") {
        std::optional<uint32_t> n = ParseUint(words[1], 3);
        // Zero must be refused before the subtraction below, which would wrap to a huge index.
        if (!n || *n == 0)
            return "ERR tracks are numbered 1 to 3";
        size_t i = *n - 1;
        if (words[2] == "data") {
            std::string text = JoinWords(words.subspan(3));
            std::string error = CheckTrack(static_cast<int>(*n), text);
            if (!error.empty())
                return "ERR " + error;
            // Only the text changes: a fault set on this track stays and still hides the text from
            // C65.
            tracks_[i] = text;
            return "OK track " + words[1] + " data";
        }
        if (words[2] == "fault" &&
            (words.size() == 4 || (words.size() == 5 && words[4] == "once"))) {
            std::optional<TrackFault> kind = ParseTrackFault(words[3]);
            if (!kind)
                return usage;
            faults_[i] = Fault{*kind, words.size() == 5};
            return "OK track " + words[1] + " fault " + words[3] +
                   (words.size() == 5 ? " once" : "");
        }
        if (words.size() == 3 && words[2] == "ok") {
            faults_[i] = Fault{};
            return "OK track " + words[1] + " ok";
        }
        if (words.size() == 3 && words[2] == "default") {
            faults_[i] = Fault{};
            tracks_[i] = DefaultTracks()[i];
            return "OK track " + words[1] + " default";
        }
    }
    return usage;
}

// A track with a fault shows the fault's name in place of its length, as in "t1=60ch t2=lrc(once)
// t3=0ch speed=43FA0000". Describing uses up no one-shot fault.
std::string MagStation::describe() const {
    std::string text;
    for (size_t i = 0; i < 3; ++i) {
        if (i)
            text += ' ';
        text += 't';
        text += std::to_string(i + 1);
        text += '=';
        if (faults_[i].kind == TrackFault::None)
            text += std::to_string(tracks_[i].size()) + "ch";
        else
            text += std::string(Info(faults_[i].kind).name) + (faults_[i].once ? "(once)" : "");
    }
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(speedBits_));
    return text + " speed=" + digits;
}

} // namespace qsim
