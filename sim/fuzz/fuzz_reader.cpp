// libFuzzer target: arbitrary host bytes, in arbitrary chunks, into the simulated reader. The
// first byte picks a fault rule so the fault paths are driven too.
#include <cstddef>
#include <cstdint>
#include <span>

#include "reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char *const kRules[] = {
        "fault clear",      "fault badbcc always", "fault noack every 2", "fault long 5000 always",
        "fault cut always", "fault random 1 0.5",  "fault refuse cmd C",  "fault slow 5 always",
    };
    if (size == 0)
        return 0;
    qsim::Reader reader;
    reader.control(kRules[data[0] % (sizeof kRules / sizeof kRules[0])]);
    std::vector<qsim::ReaderStep> steps;
    size_t i = 1;
    while (i < size) {
        // The next byte gives the chunk length; the chunk follows.
        size_t chunk = std::min<size_t>(data[i] % 64 + 1, size - i - 1);
        ++i;
        reader.feed(std::span(data + i, chunk), steps);
        i += chunk;
        if (steps.size() > 1024)
            steps.clear();
    }
    reader.expire(steps);
    return 0;
}
