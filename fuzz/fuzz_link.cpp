// libFuzzer target: the reader link's exchanges over the in-memory port, with any byte stream from
// the reader and any reply capacity from 0 up.
//
// Input: [flags] [capacity selector, 2 bytes] [command length selector] then the reader's bytes.
// flags bit 0: each exchange starts with SendCommand (its ACK read comes first from the stream).
// Up to 8 exchanges run while bytes remain; streams past the bound on an oversized frame (64 KiB)
// are checked once at start, where they do not slow every input down. A model of the framing,
// written apart from the link, says for each call what it must return, how many bytes it must take,
// and what the buffer must hold; the reply buffer is an exact-size heap block so any store past it
// is an overrun.
#include "fuzz/fuzz_check.h"
#include "link/link.h"
#include "link/link_testing.h"
#include "link/port_memory.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Stream {
    const std::vector<uint8_t> &bytes;
    size_t pos = 0;

    bool get(uint8_t &b) {
        if (pos >= bytes.size())
            return false;
        b = bytes[pos++];
        return true;
    }
    // A read of n bytes takes what there is, up to n; true when all n came.
    bool take(uint8_t *out, size_t n) {
        size_t got = 0;
        while (got < n && pos < bytes.size())
            out[got++] = bytes[pos++];
        return got == n;
    }
};

int ModelAck(Stream &s) {
    uint8_t two[2];
    if (!s.take(two, 2))
        return LINK_ERR_READ;
    return two[0] == LINK_ACK && two[1] == LINK_CR ? LINK_OK : LINK_ERR_FRAME;
}

// What ReceiveResponse must return and the text it must store.
int ModelResponse(Stream &s, size_t capacity, std::string &text) {
    text.clear();
    uint8_t b = 0;
    if (!s.get(b))
        return LINK_ERR_READ;
    if (b != LINK_STX)
        return LINK_ERR_FRAME;
    uint8_t bcc = 0;
    for (;;) {
        if (!s.get(b))
            return LINK_ERR_READ;
        bcc ^= b;
        if (b == LINK_ETX)
            break;
        // The text and its NUL must fit.
        if (text.size() + 1 >= capacity) {
            for (size_t dropped = 0; dropped < LINK_MAX_DISCARD; ++dropped) {
                if (!s.get(b))
                    return LINK_ERR_OVERFLOW;
                if (b == LINK_ETX) {
                    uint8_t tail[2];
                    s.take(tail, 2);
                    return LINK_ERR_OVERFLOW;
                }
            }
            return LINK_ERR_OVERFLOW;
        }
        text.push_back(static_cast<char>(b));
    }
    uint8_t tail[2];
    if (!s.take(tail, 2))
        return LINK_ERR_READ;
    if ((bcc ^ tail[0]) != 0)
        return LINK_ERR_BCC;
    if (tail[1] != LINK_CR)
        return LINK_ERR_WRITE;
    if (text.empty())
        return LINK_ERR_WRITE;
    return static_cast<int>(text.size());
}

std::string CommandFrame(const std::string &text) {
    std::string frame(1, static_cast<char>(LINK_STX));
    uint8_t bcc = LINK_ETX;
    for (char c : text)
        bcc ^= static_cast<uint8_t>(c);
    frame += text;
    frame += static_cast<char>(LINK_ETX);
    frame += static_cast<char>(bcc);
    frame += static_cast<char>(LINK_CR);
    return frame;
}

qlink::MemoryPort &Port() {
    static qlink::MemoryPort *port = [] {
        auto *p = new qlink::MemoryPort;
        p->setTracing(false);
        LinkUsePort(p);
        return p;
    }();
    return *port;
}

// One response over a stream in memory against the model.
void CheckLongStream(const std::vector<uint8_t> &stream, size_t capacity) {
    qlink::MemoryPort &port = Port();
    port.clearInput();
    FUZZ_CHECK(CommOpen("memory", 9600) == LINK_OK);
    port.feed(stream.data(), stream.size());
    std::vector<char> buffer(capacity);
    const int r = ReceiveResponse(buffer.data(), capacity);
    Stream model{stream};
    std::string text;
    FUZZ_CHECK(r == ModelResponse(model, capacity, text));
    FUZZ_CHECK(r == LINK_ERR_OVERFLOW);
    FUZZ_CHECK(port.pending() == stream.size() - model.pos);
    CommClose();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // An oversized frame without an ETX is given up after the bound; one whose ETX comes at the
    // last byte within it is read to its end, BCC and CR included.
    std::vector<uint8_t> endless(70000, 'A');
    endless[0] = LINK_STX;
    CheckLongStream(endless, 16);
    std::vector<uint8_t> justWithin = endless;
    justWithin[1 + 15 + LINK_MAX_DISCARD - 1] = LINK_ETX;
    CheckLongStream(justWithin, 16);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4)
        return 0;
    const uint8_t flags = data[0];
    const bool send = flags & 1;
    // Mostly tiny capacities, where the edge cases are; sometimes up to the console's largest.
    const size_t capacity = data[1] < 128 ? data[1] % 12 : (size_t(data[1] << 8 | data[2]) % 2100);
    // Mostly short command texts; 255 asks for one over the limit.
    const size_t commandLength = data[3] == 255 ? LINK_MAX_COMMAND + 1 : data[3] % 16;

    const std::vector<uint8_t> stream(data + 4, data + size);

    qlink::MemoryPort &port = Port();
    port.clearInput();
    port.clearWritten();
    if (CommOpen("memory", 9600) != LINK_OK)
        std::abort();
    port.feed(stream.data(), stream.size());

    std::string command(commandLength, 'C');
    for (size_t i = 1; i < commandLength; ++i)
        command[i] = static_cast<char>('0' + i % 10);

    Stream model{stream};
    std::string expectedText;
    for (int exchange = 0; exchange < 8 && model.pos < stream.size(); ++exchange) {
        if (send) {
            port.clearWritten();
            const int r = SendCommand(static_cast<uint32_t>(command.size()), command.data());
            if (command.size() > LINK_MAX_COMMAND) {
                FUZZ_CHECK(r == LINK_ERR_TOO_LONG);
                FUZZ_CHECK(port.written().empty());
                break;
            }
            FUZZ_CHECK(port.written() == CommandFrame(command));
            FUZZ_CHECK(r == ModelAck(model));
            FUZZ_CHECK(port.pending() == stream.size() - model.pos);
            if (r != LINK_OK)
                continue;
        }

        // An exact-size block: ASan reports any byte stored or read past it.
        std::unique_ptr<char[]> buffer(capacity ? new char[capacity] : nullptr);
        if (capacity)
            std::memset(buffer.get(), 0x7E, capacity);
        port.clearWritten();
        const int r = ReceiveResponse(buffer.get(), capacity);
        const int expected = ModelResponse(model, capacity, expectedText);
        FUZZ_CHECK(r == expected);
        FUZZ_CHECK(port.written() == "\x05\r");
        FUZZ_CHECK(port.pending() == stream.size() - model.pos);
        FUZZ_CHECK(r > 0 || (r >= LINK_ERR_OVERFLOW && r <= LINK_ERR_READ));
        if (r > 0) {
            FUZZ_CHECK(static_cast<size_t>(r) < capacity);
            FUZZ_CHECK(std::memcmp(buffer.get(), expectedText.data(), expectedText.size()) == 0);
            FUZZ_CHECK(buffer[static_cast<size_t>(r)] == '\0');
        } else if (r == LINK_ERR_OVERFLOW && capacity > 0) {
            // The first capacity - 1 text bytes (the model stopped storing there) and a NUL.
            FUZZ_CHECK(expectedText.size() == capacity - 1);
            FUZZ_CHECK(std::memcmp(buffer.get(), expectedText.data(), capacity - 1) == 0);
            FUZZ_CHECK(buffer[capacity - 1] == '\0');
        }
    }
    CommClose();
    return 0;
}
