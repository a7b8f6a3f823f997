// The byte stream of a network port, without the socket: plain bytes for "socket://", or for
// "rfc2217://" the client side of a Telnet session with the Com Port Control option (RFC 2217).
// Bytes from the server go in through receive(); the serial data among them comes out of data();
// what must go to the server collects in outgoing(). Every buffer is bounded, and any byte stream
// from the server is safe to feed in (fuzz/fuzz_net_stream.cpp feeds it anything).
//
// The Telnet side: the client asks for BINARY both ways, SUPPRESS-GO-AHEAD both ways and to send
// Com Port Control commands (WILL COM-PORT-OPTION); it agrees to nothing else, answering each
// other option the server offers or asks for once with a refusal. Data bytes 0xFF go out doubled
// (IAC IAC); every command is taken out of what is read.
#pragma once

#include "link/port.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qlink::net {

// Telnet and Com Port Control codes.
namespace telnet {
constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                  kSe = 240;
constexpr uint8_t kBinary = 0, kSuppressGoAhead = 3, kComPort = 44;
// Client-to-server commands of the Com Port Control option; the server answers each with the
// code plus kServerAnswer.
constexpr uint8_t kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4,
                  kSetControl = 5, kPurgeData = 12;
constexpr uint8_t kServerAnswer = 100;
constexpr uint8_t kParityNone = 1, kStopBits1 = 1;
constexpr uint8_t kControlNoFlow = 1, kControlDtrOn = 8, kControlRtsOn = 11;
// PURGE-DATA values, named from the server's side: its receive buffer holds what came from the
// serial device for us (our input), its transmit buffer what we sent for the device (our output).
constexpr uint8_t kPurgeReceive = 1, kPurgeTransmit = 2, kPurgeBoth = 3;
} // namespace telnet

// A first-in first-out queue of bytes that never holds more than its capacity.
class ByteQueue {
  public:
    explicit ByteQueue(size_t capacity) : capacity_(capacity) {}

    size_t size() const { return bytes_.size() - head_; }
    bool empty() const { return size() == 0; }
    size_t room() const { return capacity_ - size(); }
    // Appends what fits of count bytes; returns how many were appended.
    size_t push(const uint8_t *data, size_t count);
    // Moves up to max bytes from the front into out; returns how many.
    size_t pop(uint8_t *out, size_t max);
    void clear() {
        bytes_.clear();
        head_ = 0;
    }

  private:
    std::vector<uint8_t> bytes_;
    size_t head_ = 0; // bytes_ before head_ have been taken
    size_t capacity_;
};

class Stream {
  public:
    enum class Mode { Raw, Telnet };
    // Where a setup step stands: still waiting for the server, done, or refused by it.
    enum class Setup { Waiting, Done, Refused };

    // Serial data received and not read yet: at most this much is kept; what a server sends
    // beyond it while nobody reads is dropped (and counted).
    static constexpr size_t kDataCapacity = 64 * 1024;
    // Commands waiting to go out: negotiation replies (at most one per option and direction),
    // the settings, a purge. A server that makes us queue more is flooding us.
    static constexpr size_t kOutgoingCapacity = 4096;
    // A subnegotiation's contents kept for reading; the Com Port Control answers need 5 bytes,
    // longer ones (a signature text) are cut and ignored.
    static constexpr size_t kSubnegotiationCapacity = 64;

    explicit Stream(Mode mode = Mode::Raw) : mode_(mode) {}
    // Back to the start of a new connection in mode.
    void reset(Mode mode);
    Mode mode() const { return mode_; }

    // Telnet: queues the option requests a client makes when it connects.
    void start();
    // Takes bytes from the server.
    void receive(const uint8_t *bytes, size_t count);

    // Telnet: the server's answer to the options: Done once it agreed to BINARY both ways and to
    // our Com Port Control commands, Refused when it declined one of them.
    Setup options() const;
    // Telnet: queues the line settings: baudRate, 8 data bits, no parity, 1 stop bit, no flow
    // control; then DTR and RTS on, whose answers are not waited for (ser2net sends none).
    void requestSettings(uint32_t baudRate);
    // Telnet: Done once the server answered every setting with the value asked for, Refused as
    // soon as it answered one with another value.
    Setup settings() const;
    // Why options() or settings() is Refused, or why the stream is broken.
    const std::string &refusal() const { return refusal_; }
    // The server made us queue more than kOutgoingCapacity: nothing more is queued.
    bool broken() const { return broken_; }
    // Telnet: the server has sent a negotiation or a subnegotiation, so it speaks Telnet.
    bool heardTelnet() const { return heardTelnet_; }

    // Telnet, once the option is agreed: asks the server to drop its buffer for direction; sent
    // with the next outgoing bytes, both directions in one command when both are asked for.
    void requestPurge(PurgeDirection direction);

    // Serial data in the form it goes out in: 0xFF doubled for Telnet. dst has room for
    // 2 * count bytes; returns how many it holds.
    size_t encode(const uint8_t *data, size_t count, uint8_t *dst) const;
    // The bytes to send before any further data (with a requested purge put at their end). The
    // caller sends from the front and erases what went out.
    std::vector<uint8_t> &outgoing();

    ByteQueue &data() { return data_; }
    // Serial data dropped because data() was full.
    uint64_t dropped() const { return dropped_; }

  private:
    enum class Lex { Data, Iac, Option, SbOption, SbData, SbIac };
    enum class Agreement : uint8_t { No, Asked, Yes };
    struct Answer {
        const char *name = "";
        uint32_t wanted = 0;
        bool pending = false;
    };

    void lexByte(uint8_t byte);
    void keepSubnegotiationByte(uint8_t byte);
    void pushData(const uint8_t *bytes, size_t count);
    void queue(std::initializer_list<uint8_t> bytes);
    void queueCommand(uint8_t verb, uint8_t option);
    void queueComPort(uint8_t command, const uint8_t *value, size_t length);
    void onNegotiation(uint8_t verb, uint8_t option);
    void onSubnegotiation();
    void onAnswer(Answer &answer, uint32_t value);
    void refuse(const std::string &why);

    Mode mode_;
    bool started_ = false;
    Lex lex_ = Lex::Data;
    uint8_t verb_ = 0;
    uint8_t sbOption_ = 0;
    std::array<uint8_t, kSubnegotiationCapacity> sb_{};
    size_t sbLength_ = 0;
    bool sbCut_ = false;

    std::array<Agreement, 256> us_{};  // options on our side
    std::array<Agreement, 256> him_{}; // options on the server's side
    std::array<bool, 256> declinedUs_{};
    std::array<bool, 256> declinedHim_{};

    bool optionsRefused_ = false;
    Answer baud_, dataSize_, parity_, stopSize_, flow_;
    bool settingsRefused_ = false;
    std::string refusal_;
    bool broken_ = false;
    bool heardTelnet_ = false;
    uint8_t purge_ = 0; // kPurgeReceive | kPurgeTransmit asked for and not yet queued

    ByteQueue data_{kDataCapacity};
    uint64_t dropped_ = 0;
    std::vector<uint8_t> outgoing_;
};

} // namespace qlink::net
