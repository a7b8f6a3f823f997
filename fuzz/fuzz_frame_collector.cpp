// libFuzzer target: the simulator's frame collector on any host bytes, fed in chunks of any size.
// Input: each chunk is a length byte (1..64) and that many bytes. Every event must stay within its
// documented bounds, a good frame must be a frame that really stood in the input, and after the
// line goes quiet the collector must be idle again.
#include "fuzz/fuzz_check.h"
#include "sim/frame.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

using qsim::FrameCollector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FrameCollector collector;
    std::vector<FrameCollector::Event> events;
    std::string all; // every byte fed so far
    size_t goodFrames = 0;
    size_t enqs = 0;

    auto checkEvents = [&](size_t chunkSize, bool expiry) {
        for (const FrameCollector::Event &e : events) {
            if (!expiry)
                FUZZ_CHECK(e.end < chunkSize);
            switch (e.kind) {
            case FrameCollector::EventKind::Frame:
                FUZZ_CHECK(e.text.size() <= FrameCollector::kMaxText);
                // STX text ETX BCC CR stood in the input as it is.
                FUZZ_CHECK(all.find(qsim::EncodeFrame(e.text)) != std::string::npos);
                ++goodFrames;
                break;
            case FrameCollector::EventKind::BadBcc:
            case FrameCollector::EventKind::NoCr:
                FUZZ_CHECK(e.text.size() <= FrameCollector::kMaxText);
                break;
            case FrameCollector::EventKind::Overflow:
                FUZZ_CHECK(e.text.empty());
                break;
            case FrameCollector::EventKind::Enq:
                FUZZ_CHECK(all.find("\x05\r") != std::string::npos);
                ++enqs;
                break;
            case FrameCollector::EventKind::Dropped:
                FUZZ_CHECK(e.text.size() <= FrameCollector::kDroppedKept);
                FUZZ_CHECK(e.text.size() <= e.count);
                FUZZ_CHECK(e.count > 0);
                break;
            }
        }
        events.clear();
    };

    size_t i = 0;
    while (i < size) {
        const size_t chunk = std::min<size_t>(data[i] % 64 + 1, size - i - 1);
        ++i;
        const std::span<const uint8_t> bytes(data + i, chunk);
        all.append(reinterpret_cast<const char *>(data + i), chunk);
        collector.feed(bytes, events);
        checkEvents(chunk, false);
        i += chunk;
    }
    collector.expire(events);
    checkEvents(0, true);
    FUZZ_CHECK(!collector.busy());
    // Every good frame takes at least four bytes, every poll two.
    FUZZ_CHECK(goodFrames * 4 + enqs * 2 <= all.size());
    return 0;
}
