// The byte stream of a network port without a socket: Telnet commands taken out of the data
// however the bytes are split, the option negotiation and the Com Port Control answers, the
// escaping of 0xFF, and the bounds of every buffer.
#include "link/net/net_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using qlink::net::Stream;
using namespace qlink::net::telnet;

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes Text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

Bytes TakeData(Stream &s) {
    Bytes out(s.data().size());
    out.resize(s.data().pop(out.data(), out.size()));
    return out;
}

Bytes TakeOutgoing(Stream &s) {
    Bytes out = s.outgoing();
    s.outgoing().clear();
    return out;
}

// The opening ser2net 4.3 sends to a new client of its "telnet(rfc2217)" accepter.
const Bytes kSer2netOpening = {kIac, kWill, kSuppressGoAhead, kIac, kDo,   kSuppressGoAhead,
                               kIac, kWill, 1 /* ECHO */,     kIac, kDont, 1,
                               kIac, kDo,   kBinary,          kIac, kWill, kBinary,
                               kIac, kDo,   kComPort};

Bytes Answer(uint8_t code, Bytes value) {
    return Cat(
        {{kIac, kSb, kComPort, static_cast<uint8_t>(kServerAnswer + code)}, value, {kIac, kSe}});
}

TEST(NetStream, TelnetCommandsAreTakenOutOfTheDataHoweverTheBytesAreSplit) {
    const struct {
        const char *name;
        Bytes in;
        Bytes data;
    } cases[] = {
        {"plain",
         Text("\x02"
              "P11\x03"
              "A\r"),
         Text("\x02"
              "P11\x03"
              "A\r")},
        {"doubled 0xFF is one data byte",
         {'a', kIac, kIac, 'b', kIac, kIac},
         {'a', 0xFF, 'b', 0xFF}},
        {"two-byte commands",
         {'a', kIac, 241 /* NOP */, 'b', kIac, 249 /* GA */, 'c'},
         Text("abc")},
        {"negotiation", Cat({Text("a"), kSer2netOpening, Text("b")}), Text("ab")},
        {"com port notification with a doubled 0xFF inside",
         Cat({Text("a"), Answer(7, {kIac, kIac}), Text("b")}), Text("ab")},
        {"subnegotiation of another option",
         Cat({Text("a"), {kIac, kSb, 24, 0}, Text("vt100"), {kIac, kSe}, Text("b")}), Text("ab")},
        {"a command breaks a subnegotiation off",
         Cat({Text("a"), {kIac, kSb, kComPort, 107, kIac, 241}, Text("b")}), Text("ab")},
        {"negotiation inside a broken-off subnegotiation",
         Cat({{kIac, kSb, kComPort, kIac, kWill, 99}, Text("b")}), Text("b")},
        {"a stray SE", {'a', kIac, kSe, 'b'}, Text("ab")},
        {"a long subnegotiation", Cat({{kIac, kSb, kComPort}, Bytes(5000, 'x'), {kIac, kSe, 'z'}}),
         Text("z")},
    };
    for (const auto &c : cases) {
        for (size_t piece : {c.in.size(), size_t{1}, size_t{2}, size_t{3}}) {
            Stream s(Stream::Mode::Telnet);
            for (size_t at = 0; at < c.in.size(); at += piece)
                s.receive(c.in.data() + at, std::min(piece, c.in.size() - at));
            EXPECT_EQ(TakeData(s), c.data) << c.name << ", pieces of " << piece;
        }
    }
    // Raw TCP takes every byte as data.
    Stream raw(Stream::Mode::Raw);
    raw.receive(kSer2netOpening.data(), kSer2netOpening.size());
    EXPECT_EQ(TakeData(raw), kSer2netOpening);
}

// Streams of bytes a Telnet stream treats specially, mixed at random (a fixed seed): fed in any
// pieces, they end in the same state as fed whole.
TEST(NetStream, AnyStreamEndsTheSameHoweverItIsSplit) {
    const uint8_t alphabet[] = {kIac,
                                kIac,
                                kIac,
                                kSb,
                                kSe,
                                kWill,
                                kWont,
                                kDo,
                                kDont,
                                kComPort,
                                kServerAnswer + kSetBaudRate,
                                kBinary,
                                241,
                                0x02,
                                'x'};
    std::mt19937 random(2217);
    for (int round = 0; round < 300; ++round) {
        Bytes in(random() % 200);
        for (uint8_t &b : in)
            b = alphabet[random() % sizeof alphabet];
        Stream whole(Stream::Mode::Telnet);
        whole.start();
        whole.requestSettings(115200);
        Stream pieces = whole;
        whole.receive(in.data(), in.size());
        for (size_t at = 0; at < in.size();) {
            const size_t n = std::min<size_t>(1 + random() % 5, in.size() - at);
            pieces.receive(in.data() + at, n);
            at += n;
        }
        EXPECT_EQ(TakeData(pieces), TakeData(whole)) << "round " << round;
        EXPECT_EQ(TakeOutgoing(pieces), TakeOutgoing(whole)) << "round " << round;
        EXPECT_EQ(pieces.options(), whole.options()) << "round " << round;
        EXPECT_EQ(pieces.settings(), whole.settings()) << "round " << round;
        EXPECT_EQ(pieces.refusal(), whole.refusal()) << "round " << round;
    }
}

TEST(NetStream, NegotiatesWhatItAsksForAndDeclinesTheRestOnce) {
    Stream s(Stream::Mode::Telnet);
    s.start();
    EXPECT_EQ(TakeOutgoing(s),
              (Bytes{kIac, kWill, kBinary, kIac, kWill, kSuppressGoAhead, kIac, kWill, kComPort,
                     kIac, kDo, kBinary, kIac, kDo, kSuppressGoAhead}));
    EXPECT_EQ(s.options(), Stream::Setup::Waiting);
    s.receive(kSer2netOpening.data(), kSer2netOpening.size());
    EXPECT_EQ(s.options(), Stream::Setup::Done);
    // Only the offer of ECHO is declined; the answers to our own requests are not answered.
    EXPECT_EQ(TakeOutgoing(s), (Bytes{kIac, kDont, 1}));
    // Offers and requests of other options, over and over: each declined once.
    for (int i = 0; i < 100; ++i) {
        const Bytes again = {kIac, kWill, 1, kIac, kDo, 99, kIac, kDo, kBinary, kIac, kDont, 98};
        s.receive(again.data(), again.size());
    }
    EXPECT_EQ(TakeOutgoing(s), (Bytes{kIac, kWont, 99}));
    // An option turned off by the server is acknowledged, and refuses the setup.
    const Bytes off = {kIac, kDont, kComPort};
    s.receive(off.data(), off.size());
    EXPECT_EQ(TakeOutgoing(s), (Bytes{kIac, kWont, kComPort}));
    EXPECT_EQ(s.options(), Stream::Setup::Refused);
}

TEST(NetStream, ARefusedOptionRefusesTheSetup) {
    const struct {
        Bytes answer;
        const char *refusal;
    } cases[] = {
        {{kIac, kDont, kComPort}, "Com Port Control"},
        {{kIac, kWont, kComPort}, nullptr}, // the server's own side of it is not asked for
        {{kIac, kDont, kBinary}, "binary"},
        {{kIac, kWont, kBinary}, "binary"},
        {{kIac, kDont, kSuppressGoAhead, kIac, kWont, kSuppressGoAhead}, nullptr},
    };
    for (const auto &c : cases) {
        Stream s(Stream::Mode::Telnet);
        s.start();
        s.receive(c.answer.data(), c.answer.size());
        if (c.refusal == nullptr) {
            EXPECT_EQ(s.options(), Stream::Setup::Waiting);
            continue;
        }
        EXPECT_EQ(s.options(), Stream::Setup::Refused) << c.refusal;
        EXPECT_NE(s.refusal().find(c.refusal), std::string::npos) << s.refusal();
    }
}

TEST(NetStream, SettingsAreAskedForAndTheirAnswersChecked) {
    Stream s(Stream::Mode::Telnet);
    s.start();
    s.receive(kSer2netOpening.data(), kSer2netOpening.size());
    TakeOutgoing(s);
    // A rate with a 0xFF byte in it: doubled inside the subnegotiation.
    s.requestSettings(0x0001C2FF);
    const Bytes asked = Cat({
        {kIac, kSb, kComPort, kSetBaudRate, 0x00, 0x01, 0xC2, kIac, kIac, kIac, kSe},
        {kIac, kSb, kComPort, kSetDataSize, 8, kIac, kSe},
        {kIac, kSb, kComPort, kSetParity, 1, kIac, kSe},
        {kIac, kSb, kComPort, kSetStopSize, 1, kIac, kSe},
        {kIac, kSb, kComPort, kSetControl, 1, kIac, kSe},
        {kIac, kSb, kComPort, kSetControl, 8, kIac, kSe},
        {kIac, kSb, kComPort, kSetControl, 11, kIac, kSe},
    });
    EXPECT_EQ(TakeOutgoing(s), asked);

    const Bytes good =
        Cat({Answer(kSetBaudRate, {0x00, 0x01, 0xC2, kIac, kIac}), Answer(kSetDataSize, {8}),
             Answer(kSetParity, {1}), Answer(kSetStopSize, {1})});
    const struct {
        const char *name;
        Bytes answers;
        Stream::Setup result;
        const char *refusal;
    } cases[] = {
        {"all as asked", Cat({good, Answer(kSetControl, {1})}), Stream::Setup::Done, ""},
        {"the modem lines unanswered and in any order",
         Cat({Answer(kSetControl, {1}), Answer(kSetControl, {8}), good}), Stream::Setup::Done, ""},
        {"no answer on flow control", Cat({good, Answer(kSetControl, {8})}), Stream::Setup::Waiting,
         ""},
        {"another rate",
         Cat({Answer(kSetBaudRate, {0, 0, 0x25, 0x80}), Answer(kSetControl, {1}), good}),
         Stream::Setup::Refused, "server refused a setting: baud rate 115455 (it answered 9600)"},
        {"7 data bits", Cat({Answer(kSetDataSize, {7}), good, Answer(kSetControl, {1})}),
         Stream::Setup::Refused, "server refused a setting: data size 8 (it answered 7)"},
        {"hardware flow control", Cat({good, Answer(kSetControl, {3})}), Stream::Setup::Refused,
         "server refused a setting: flow control 1 (it answered 3)"},
        {"an answer too short", Cat({Answer(kSetBaudRate, {0, 1}), Answer(kSetControl, {1})}),
         Stream::Setup::Waiting, ""},
    };
    for (const auto &c : cases) {
        Stream t = s;
        t.receive(c.answers.data(), c.answers.size());
        EXPECT_EQ(t.settings(), c.result) << c.name;
        EXPECT_EQ(t.refusal(), c.refusal) << c.name;
    }
}

TEST(NetStream, DataIsEscapedAndPurgesGoOutTogether) {
    Stream s(Stream::Mode::Telnet);
    const Bytes data = {0x02, 0xFF, 0x41, 0xFF, 0xFF, 0x03};
    Bytes out(2 * data.size());
    out.resize(s.encode(data.data(), data.size(), out.data()));
    EXPECT_EQ(out, (Bytes{0x02, 0xFF, 0xFF, 0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0x03}));
    Stream raw(Stream::Mode::Raw);
    out.resize(2 * data.size());
    out.resize(raw.encode(data.data(), data.size(), out.data()));
    EXPECT_EQ(out, data);

    // No purge before the option is agreed; then one command for both directions.
    s.start();
    TakeOutgoing(s);
    s.requestPurge(qlink::PurgeDirection::Output);
    EXPECT_TRUE(TakeOutgoing(s).empty());
    s.receive(kSer2netOpening.data(), kSer2netOpening.size());
    TakeOutgoing(s);
    s.requestPurge(qlink::PurgeDirection::Output);
    s.requestPurge(qlink::PurgeDirection::Input);
    EXPECT_EQ(TakeOutgoing(s), (Bytes{kIac, kSb, kComPort, kPurgeData, kPurgeBoth, kIac, kSe}));
    s.requestPurge(qlink::PurgeDirection::Input);
    EXPECT_EQ(TakeOutgoing(s), (Bytes{kIac, kSb, kComPort, kPurgeData, kPurgeReceive, kIac, kSe}));
}

TEST(NetStream, BuffersStayWithinTheirBounds) {
    // Data nobody reads: the first kDataCapacity bytes are kept, the rest counted as dropped.
    Stream s(Stream::Mode::Telnet);
    const Bytes lots(Stream::kDataCapacity + 1000, 'x');
    s.receive(lots.data(), lots.size());
    EXPECT_EQ(s.data().size(), Stream::kDataCapacity);
    EXPECT_EQ(s.dropped(), 1000u);

    // A server that turns an option on and off without end makes us answer each time, until
    // what waits to go out reaches its bound: then the stream is broken, not bigger.
    Stream flood(Stream::Mode::Telnet);
    flood.start();
    const Bytes onOff = {kIac, kWill, kBinary, kIac, kWont, kBinary};
    for (size_t i = 0; i < Stream::kOutgoingCapacity; ++i)
        flood.receive(onOff.data(), onOff.size());
    EXPECT_TRUE(flood.broken());
    EXPECT_LE(flood.outgoing().size(), Stream::kOutgoingCapacity);
    EXPECT_FALSE(flood.refusal().empty());
}

} // namespace
