// libFuzzer target: the simulated reader from outside. The first byte picks what the rest is:
//   below 0x80: host bytes, in arbitrary chunks, into the reader; the byte also picks a fault
//               rule so the fault paths are driven too;
//   0x80-0xBF:  lines of the control language, each answered with one line, between host
//               frames that poll the reader (commands that name a file are skipped: a fuzzer
//               must not read or write the machine's files);
//   0xC0 up:    the text of a tracks file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "sim/magnetic.h"
#include "sim/reader.h"
#include "sim/words.h"

namespace {

void HostBytes(uint8_t selector, std::span<const uint8_t> data) {
    static const char *const kRules[] = {
        "fault clear",      "fault badbcc always", "fault noack every 2", "fault long 5000 always",
        "fault cut always", "fault random 1 0.5",  "fault refuse cmd C",  "fault slow 5 always",
    };
    qsim::Reader reader;
    reader.control(kRules[selector % (sizeof kRules / sizeof kRules[0])]);
    std::vector<qsim::ReaderStep> steps;
    size_t i = 0;
    while (i < data.size()) {
        // The next byte gives the chunk length; the chunk follows.
        size_t chunk = std::min<size_t>(data[i] % 64 + 1, data.size() - i - 1);
        ++i;
        reader.feed(data.subspan(i, chunk), steps);
        i += chunk;
        if (steps.size() > 1024)
            steps.clear();
    }
    reader.expire(steps);
}

bool NamesAFile(const std::vector<std::string> &words) {
    for (const std::string &word : words)
        if (word == "tracks" || word == "load" || word == "save")
            return true;
    return false;
}

void ControlLines(std::string_view input) {
    qsim::Reader reader;
    std::vector<qsim::ReaderStep> steps;
    const std::string poll = qsim::EncodeFrame("C10") + "\x05\r";
    while (!input.empty()) {
        const size_t end = input.find('\n');
        const std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        if (NamesAFile(qsim::SplitWords(line)))
            continue;
        const std::string answer = reader.control(line);
        FUZZ_CHECK(answer.rfind("OK", 0) == 0 || answer.rfind("ERR", 0) == 0);
        FUZZ_CHECK(answer.find('\n') == std::string::npos);
        steps.clear();
        reader.feed(poll, steps);
    }
}

void TracksText(std::string_view text) {
    std::array<std::string, 3> tracks = {"a", "b", "c"};
    if (!qsim::ParseTracks(text, tracks).empty()) {
        FUZZ_CHECK((tracks == std::array<std::string, 3>{"a", "b", "c"}));
        return;
    }
    for (int i = 0; i < 3; ++i)
        FUZZ_CHECK(qsim::CheckTrack(i + 1, tracks[static_cast<size_t>(i)]).empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const std::span rest(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char *>(rest.data()), rest.size());
    if (data[0] < 0x80)
        HostBytes(data[0], rest);
    else if (data[0] < 0xC0)
        ControlLines(text);
    else
        TracksText(text);
    return 0;
}
