/*
 * Turns the bytes of a network connection into serial data, and builds the Telnet commands that
 * travel beside that data. In Raw mode bytes pass unchanged; in Telnet mode a state machine, fed
 * by receive(), splits them into data for the queue, option negotiation and subnegotiations. Both
 * kinds of command update the agreement and answer state that options() and settings() report, and
 * replies collect in one outgoing buffer that the caller sends. The expected order is reset(),
 * start(), wait on options(), requestSettings(), then wait on settings(). A flood of replies sets
 * broken_, which stops further queueing until reset().
 */
#include "link/net/net_stream.h"

#include <algorithm>
#include <cstring>

namespace qlink::net {

using namespace telnet;

// When the queue is full, the newest bytes are the ones left out; what is already queued stays
// untouched.
size_t ByteQueue::push(const uint8_t *data, size_t count) {
    const size_t n = std::min(count, room());
    if (n == 0)
        return 0;
    // What was taken is dropped once it is half of what the vector holds, so the vector stays
    // within twice the capacity.
    if (head_ > 0 && head_ * 2 >= bytes_.size()) {
        // At most as many bytes are moved as have been taken: with 100 held and head_ at 60, 40
        // move to the front. This keeps the cost of moving in proportion to the bytes popped.
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    bytes_.insert(bytes_.end(), data, data + n);
    return n;
}

size_t ByteQueue::pop(uint8_t *out, size_t max) {
    const size_t n = std::min(max, size());
    if (n == 0)
        return 0;
    std::memcpy(out, bytes_.data() + head_, n);
    head_ += n;
    // An emptied queue goes back to index 0 without moving anything.
    if (head_ == bytes_.size())
        clear();
    return n;
}

namespace {

bool WantedOnOurSide(uint8_t option) {
    return option == kBinary || option == kSuppressGoAhead || option == kComPort;
}

bool WantedOnServerSide(uint8_t option) {
    return option == kBinary || option == kSuppressGoAhead;
}

} // namespace

// Assigning a fresh object clears the agreements, buffers, refusal and drop count together, so
// nothing of an earlier connection carries over. A reference got from outgoing() or data() still
// names the same member afterwards.
void Stream::reset(Mode mode) {
    *this = Stream(mode);
}

void Stream::start() {
    if (mode_ != Mode::Telnet)
        return;
    started_ = true;
    for (uint8_t option : {kBinary, kSuppressGoAhead, kComPort}) {
        // Asked marks the request as ours, so that the server's consent is taken as the answer and
        // not replied to again.
        us_[option] = Agreement::Asked;
        queueCommand(kWill, option);
    }
    for (uint8_t option : {kBinary, kSuppressGoAhead}) {
        him_[option] = Agreement::Asked;
        queueCommand(kDo, option);
    }
}

void Stream::receive(const uint8_t *bytes, size_t count) {
    if (mode_ == Mode::Raw) {
        pushData(bytes, count);
        return;
    }
    size_t i = 0;
    while (i < count) {
        // The lexer state outlives the call, so a command may be split between receives: 41 FF
        // followed by FF 42 gives the data 41 FF 42.
        if (lex_ != Lex::Data) {
            lexByte(bytes[i++]);
            continue;
        }
        // Runs of plain data at once, up to the next IAC.
        const void *iac = std::memchr(bytes + i, kIac, count - i);
        const size_t end =
            iac != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(iac) - bytes) : count;
        pushData(bytes + i, end - i);
        i = end;
        if (i < count) {
            lex_ = Lex::Iac;
            ++i;
        }
    }
}

void Stream::lexByte(uint8_t byte) {
    switch (lex_) {
    case Lex::Data:
        if (byte == kIac)
            lex_ = Lex::Iac;
        else
            pushData(&byte, 1);
        break;
    case Lex::Iac:
        lex_ = Lex::Data;
        if (byte == kIac) {
            pushData(&byte, 1);
        } else if (byte >= kWill && byte <= kDont) {
            // The four verbs are consecutive, 251 to 254; the verb is kept until the next byte
            // names its option.
            verb_ = byte;
            lex_ = Lex::Option;
        } else if (byte == kSb) {
            lex_ = Lex::SbOption;
        }
        // Any other command (NOP, GA, a stray SE, ...) carries nothing for a serial line.
        break;
    case Lex::Option:
        lex_ = Lex::Data;
        onNegotiation(verb_, byte);
        break;
    case Lex::SbOption:
        sbOption_ = byte;
        sbLength_ = 0;
        sbCut_ = false;
        lex_ = Lex::SbData;
        break;
    case Lex::SbData:
        if (byte == kIac)
            lex_ = Lex::SbIac;
        else
            keepSubnegotiationByte(byte);
        break;
    case Lex::SbIac:
        if (byte == kSe) {
            lex_ = Lex::Data;
            onSubnegotiation();
        } else if (byte == kIac) {
            lex_ = Lex::SbData;
            keepSubnegotiationByte(kIac);
        } else {
            // A command inside a subnegotiation breaks it off: it is dropped, and the byte is
            // read as the command it is.
            lex_ = Lex::Iac;
            // The recursion is one level deep, because lex_ is already Iac. For IAC SB 44 101 IAC
            // WILL 0, the unfinished answer is dropped and WILL 0 is negotiated as usual.
            lexByte(byte);
        }
        break;
    }
}

void Stream::keepSubnegotiationByte(uint8_t byte) {
    if (sbLength_ < sb_.size())
        sb_[sbLength_++] = byte;
    else
        sbCut_ = true;
}

void Stream::pushData(const uint8_t *bytes, size_t count) {
    dropped_ += count - data_.push(bytes, count);
}

void Stream::queue(std::initializer_list<uint8_t> bytes) {
    if (broken_)
        return;
    // Each call's bytes go in whole or not at all. The limit counts bytes not yet sent, so a
    // caller that erases what went out frees room again.
    if (outgoing_.size() + bytes.size() > kOutgoingCapacity) {
        broken_ = true;
        refuse("the server floods the connection with Telnet negotiation");
        return;
    }
    outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
}

void Stream::queueCommand(uint8_t verb, uint8_t option) {
    queue({kIac, verb, option});
}

void Stream::queueComPort(uint8_t command, const uint8_t *value, size_t length) {
    queue({kIac, kSb, kComPort, command});
    for (size_t i = 0; i < length; ++i) {
        // A value byte of 255 must be doubled or the server would read it as a command: rate 65280
        // goes out as 00 00 FF FF 00.
        if (value[i] == kIac)
            queue({kIac, kIac});
        else
            queue({value[i]});
    }
    queue({kIac, kSe});
}

// The negotiation of RFC 854 with the loop rule of RFC 1143: a request for the state an option is
// already in is not answered, and each unwanted option is declined once per side, so no
// sequence of requests from the server makes us answer without end.
void Stream::onNegotiation(uint8_t verb, uint8_t option) {
    heardTelnet_ = true;
    const bool ourSide = verb == kDo || verb == kDont;
    Agreement &state = ourSide ? us_[option] : him_[option];
    const bool wanted = ourSide ? WantedOnOurSide(option) : WantedOnServerSide(option);
    if (verb == kWill || verb == kDo) {
        if (wanted) {
            // A state of No means the server spoke first and is owed a reply. In state Asked this
            // is the answer to our own request, and replying again could start a loop.
            if (state == Agreement::No)
                queueCommand(ourSide ? kWill : kDo, option);
            state = Agreement::Yes;
        } else {
            bool &declined = ourSide ? declinedUs_[option] : declinedHim_[option];
            if (!declined)
                queueCommand(ourSide ? kWont : kDont, option);
            declined = true;
        }
        return;
    }
    // WONT or DONT: the option is off; one that was on is acknowledged.
    if (state == Agreement::Yes)
        queueCommand(ourSide ? kWont : kDont, option);
    // Taken before state is overwritten. It is true for Asked and Yes, so an option withdrawn
    // after agreement counts as a refusal too, and that refusal lasts until reset().
    const bool asked = state != Agreement::No;
    state = Agreement::No;
    if (!asked || !started_)
        return;
    if (ourSide && option == kComPort) {
        optionsRefused_ = true;
        refuse("the server refused the Com Port Control option (no RFC 2217 server)");
    } else if (option == kBinary) {
        optionsRefused_ = true;
        refuse("the server refused binary mode");
    }
}

Stream::Setup Stream::options() const {
    if (mode_ != Mode::Telnet)
        return Setup::Done;
    if (broken_ || optionsRefused_)
        return Setup::Refused;
    // Suppress-go-ahead is requested but not required, so a server that declines it can still
    // reach Done.
    const bool done = us_[kBinary] == Agreement::Yes && him_[kBinary] == Agreement::Yes &&
                      us_[kComPort] == Agreement::Yes;
    return done ? Setup::Done : Setup::Waiting;
}

void Stream::requestSettings(uint32_t baudRate) {
    if (mode_ != Mode::Telnet)
        return;
    // The rate goes most significant byte first: 115200 is 0x0001C200, sent as 00 01 C2 00.
    const uint8_t rate[4] = {static_cast<uint8_t>(baudRate >> 24),
                             static_cast<uint8_t>(baudRate >> 16),
                             static_cast<uint8_t>(baudRate >> 8), static_cast<uint8_t>(baudRate)};
    queueComPort(kSetBaudRate, rate, sizeof rate);
    baud_ = {"baud rate", baudRate, true};
    const struct {
        uint8_t command;
        uint8_t value;
        Answer &answer;
        const char *name;
    } settings[] = {
        {kSetDataSize, 8, dataSize_, "data size"},
        {kSetParity, kParityNone, parity_, "parity"},
        {kSetStopSize, kStopBits1, stopSize_, "stop size"},
        {kSetControl, kControlNoFlow, flow_, "flow control"},
    };
    // The table holds references to the Answer members, so each pass both queues a command and
    // arms the member its answer will settle.
    for (const auto &s : settings) {
        queueComPort(s.command, &s.value, 1);
        s.answer = {s.name, s.value, true};
    }
    for (uint8_t line : {kControlDtrOn, kControlRtsOn})
        queueComPort(kSetControl, &line, 1);
    settingsRefused_ = false;
}

// Before requestSettings() nothing is pending and this returns Done, so it only has meaning after
// that call.
Stream::Setup Stream::settings() const {
    if (broken_ || settingsRefused_)
        return Setup::Refused;
    for (const Answer *a : {&baud_, &dataSize_, &parity_, &stopSize_, &flow_})
        if (a->pending)
            return Setup::Waiting;
    return Setup::Done;
}

void Stream::onSubnegotiation() {
    heardTelnet_ = true;
    if (sbOption_ != kComPort || sbCut_ || sbLength_ == 0)
        return;
    // The first kept byte is the command code and the value follows it; a baud rate answer is 101
    // and four more bytes.
    const uint8_t *value = sb_.data() + 1;
    const size_t length = sbLength_ - 1;
    switch (sb_[0]) {
    case kServerAnswer + kSetBaudRate:
        if (length >= 4)
            onAnswer(baud_, uint32_t{value[0]} << 24 | uint32_t{value[1]} << 16 |
                                uint32_t{value[2]} << 8 | value[3]);
        break;
    case kServerAnswer + kSetDataSize:
        if (length >= 1)
            onAnswer(dataSize_, value[0]);
        break;
    case kServerAnswer + kSetParity:
        if (length >= 1)
            onAnswer(parity_, value[0]);
        break;
    case kServerAnswer + kSetStopSize:
        if (length >= 1)
            onAnswer(stopSize_, value[0]);
        break;
    case kServerAnswer + kSetControl:
        // The same answer code serves the modem lines and the break; 0 to 3 are flow control.
        if (length >= 1 && value[0] <= 3)
            onAnswer(flow_, value[0]);
        break;
    default:
        break; // purge answers, notifications, a signature: nothing to act on
    }
}

// Only the first answer to each request counts; repeated or unasked ones are ignored.
void Stream::onAnswer(Answer &answer, uint32_t value) {
    if (!answer.pending)
        return;
    answer.pending = false;
    if (value == answer.wanted || settingsRefused_)
        return;
    settingsRefused_ = true;
    refuse("server refused a setting: " + std::string(answer.name) + " " +
           std::to_string(answer.wanted) + " (it answered " + std::to_string(value) + ")");
}

// The first reason is kept, as later ones may only follow from it.
void Stream::refuse(const std::string &why) {
    if (refusal_.empty())
        refusal_ = why;
}

void Stream::requestPurge(PurgeDirection direction) {
    if (mode_ == Mode::Telnet)
        purge_ |= direction == PurgeDirection::Input ? kPurgeReceive : kPurgeTransmit;
}

// In Telnet mode 01 FF 02 becomes 01 FF FF 02 and 4 is returned.
size_t Stream::encode(const uint8_t *data, size_t count, uint8_t *dst) const {
    if (mode_ == Mode::Raw) {
        if (count != 0)
            std::memcpy(dst, data, count);
        return count;
    }
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        dst[n++] = data[i];
        if (data[i] == kIac)
            dst[n++] = kIac;
    }
    return n;
}

std::vector<uint8_t> &Stream::outgoing() {
    // Input and output requests are merged as bits, 1 | 2 = 3. A purge asked for while the Com
    // Port option is not agreed is discarded here, not saved for later.
    if (purge_ != 0 && us_[kComPort] == Agreement::Yes)
        queueComPort(kPurgeData, &purge_, 1);
    purge_ = 0;
    return outgoing_;
}

} // namespace qlink::net
