// libFuzzer target: replydata::DataText on any reply of any length, the reply in an exact-size
// block. The text must be the data characters from position 5 in pairs, each whole pair followed by
// a space, an odd last one alone, and nothing from at or past the reply's length.
#include "fuzz/fuzz_check.h"
#include "protocol/replydata.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    const int length = static_cast<int>(size);
    std::unique_ptr<char[]> reply(new char[size ? size : 1]);
    std::memcpy(reply.get(), data, size);

    // Every length up to the real one gives the text of that prefix.
    for (int cut : {length, length / 2, 6, 5, 0, -1}) {
        if (cut > length)
            continue;
        const std::string text = replydata::DataText(size ? reply.get() : nullptr, cut);
        std::string expected;
        for (int i = 5; i < cut; ++i) {
            expected += reply[static_cast<size_t>(i)];
            if ((i - 5) % 2 == 1)
                expected += ' ';
        }
        FUZZ_CHECK(text == expected);
    }
    FUZZ_CHECK(replydata::DataText(nullptr, length).empty());
    return 0;
}
