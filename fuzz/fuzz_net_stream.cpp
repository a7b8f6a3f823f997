// libFuzzer target: the receive side of a network port's Telnet stream (Com Port Control), with
// any bytes from a server split into any pieces.
//
// Input: [piece size selector] [flags] then the server's bytes. flags bit 0: the settings are
// asked for first, so the server's answers are checked against them.
// Checks: the stream ends in the same state however the bytes are split (data, outgoing bytes,
// setup states and refusal); no buffer passes its bound; and the serial data taken out of a
// stream is what escaping puts in: the server's bytes escaped and fed to a fresh stream come out
// unchanged.
#include "fuzz/fuzz_check.h"
#include "link/net/net_stream.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using qlink::net::Stream;

struct Outcome {
    std::vector<uint8_t> data;
    std::vector<uint8_t> outgoing;
    Stream::Setup options;
    Stream::Setup settings;
    std::string refusal;
    uint64_t dropped;

    bool operator==(const Outcome &o) const {
        return data == o.data && outgoing == o.outgoing && options == o.options &&
               settings == o.settings && refusal == o.refusal && dropped == o.dropped;
    }
};

Outcome Run(const uint8_t *bytes, size_t size, size_t piece, bool settings) {
    Stream s(Stream::Mode::Telnet);
    s.start();
    if (settings)
        s.requestSettings(115200);
    for (size_t at = 0; at < size; at += piece) {
        s.receive(bytes + at, std::min(piece, size - at));
        FUZZ_CHECK(s.data().size() <= Stream::kDataCapacity);
        FUZZ_CHECK(s.outgoing().size() <= Stream::kOutgoingCapacity);
    }
    Outcome o;
    o.data.resize(s.data().size());
    o.data.resize(s.data().pop(o.data.data(), o.data.size()));
    FUZZ_CHECK(s.data().empty());
    o.outgoing = s.outgoing();
    o.options = s.options();
    o.settings = s.settings();
    o.refusal = s.refusal();
    o.dropped = s.dropped();
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    const size_t piece = 1 + data[0] % 16;
    const bool settings = (data[1] & 1) != 0;
    data += 2;
    size -= 2;

    const Outcome whole = Run(data, size, size == 0 ? 1 : size, settings);
    FUZZ_CHECK(Run(data, size, piece, settings) == whole);
    FUZZ_CHECK(whole.data.size() <= size);

    // Escaping and unescaping are inverse: any serial bytes survive the trip.
    Stream out(Stream::Mode::Telnet);
    std::vector<uint8_t> escaped(2 * size);
    escaped.resize(out.encode(data, size, escaped.data()));
    Stream in(Stream::Mode::Telnet);
    for (size_t at = 0; at < escaped.size(); at += piece)
        in.receive(escaped.data() + at, std::min(piece, escaped.size() - at));
    std::vector<uint8_t> back(in.data().size());
    back.resize(in.data().pop(back.data(), back.size()));
    FUZZ_CHECK(back == std::vector<uint8_t>(data, data + size));
    FUZZ_CHECK(in.outgoing().empty());
    return 0;
}
