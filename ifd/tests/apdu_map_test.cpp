// The driver's pure pieces: pseudo-APDUs, reply texts, refusal codes, the contactless ATR and the
// options of DEVICENAME.
#include "ifd/apdu_map.h"
#include "ifd/card_reader.h"
#include "ifd/tests/bytes.h"

#include <gtest/gtest.h>

namespace {

using namespace qifd;

using test::Bytes;

std::string Describe(const std::variant<PseudoApdu, StatusWord> &parsed) {
    if (const auto *sw = std::get_if<StatusWord>(&parsed))
        return "SW " + HexText(std::array{sw->sw1, sw->sw2});
    const auto &op = std::get<PseudoApdu>(parsed);
    if (const auto *get = std::get_if<GetUid>(&op))
        return "uid le=" + std::to_string(get->le);
    if (const auto *load = std::get_if<LoadKey>(&op))
        return "load " + std::to_string(load->number) + " " + HexText(load->key);
    if (const auto *auth = std::get_if<Authenticate>(&op))
        return "auth " + std::to_string(auth->block) + " " + HexText(std::array{auth->keyType}) +
               " " + std::to_string(auth->number);
    if (const auto *read = std::get_if<ReadBlock>(&op))
        return "read " + std::to_string(read->block) + " le=" + std::to_string(read->le);
    const auto &update = std::get<UpdateBlock>(op);
    return "update " + std::to_string(update.block) + " " + HexText(update.data);
}

TEST(PseudoApdu, ParsedOrAnsweredAtOnce) {
    struct Case {
        const char *apdu;
        const char *expected;
    } cases[] = {
        {"FF CA 00 00 00", "uid le=0"},
        {"FF CA 00 00", "uid le=0"},
        {"FF CA 00 00 04", "uid le=4"},
        {"FF CA 01 00 00", "SW 6A81"}, // ATS: a Mifare Classic has none
        {"FF CA 02 00 00", "SW 6B00"},
        {"FF CA 00 01 00", "SW 6B00"},
        {"FF CA 00 00 00 00", "SW 6700"},
        {"FF 82 00 00 06 7A3C95E1D04B", "load 0 7A3C95E1D04B"},
        {"FF 82 00 01 06 FFFFFFFFFFFF", "load 1 FFFFFFFFFFFF"},
        {"FF 82 00 02 06 FFFFFFFFFFFF", "SW 6988"},
        {"FF 82 20 00 06 FFFFFFFFFFFF", "SW 6987"}, // non-volatile
        {"FF 82 80 00 06 FFFFFFFFFFFF", "SW 6983"}, // reader key
        {"FF 82 40 00 06 FFFFFFFFFFFF", "SW 6985"}, // secured
        {"FF 82 01 00 06 FFFFFFFFFFFF", "SW 6B00"},
        {"FF 82 00 00 05 FFFFFFFFFF", "SW 6989"},
        {"FF 82 00 00 06 FFFFFFFFFF", "SW 6700"}, // Lc says 6, 5 follow
        {"FF 86 00 00 05 01 00 04 60 00", "auth 4 60 0"},
        {"FF 86 00 00 05 01 00 3F 61 01", "auth 63 61 1"},
        {"FF 86 00 00 05 01 00 40 60 00", "SW 6A82"},
        {"FF 86 00 00 05 01 01 00 60 00", "SW 6A82"},
        {"FF 86 00 00 05 01 00 04 62 00", "SW 6986"},
        {"FF 86 00 00 05 01 00 04 60 02", "SW 6988"},
        {"FF 86 00 00 05 02 00 04 60 00", "SW 6B00"},
        {"FF 86 00 01 05 01 00 04 60 00", "SW 6B00"},
        {"FF 86 00 00 04 01 00 04 60", "SW 6700"},
        {"FF B0 00 04 10", "read 4 le=16"},
        {"FF B0 00 3F 00", "read 63 le=0"},
        {"FF B0 00 40 10", "SW 6A82"},
        {"FF B0 01 04 10", "SW 6A82"},
        {"FF B0 00 04 10 00", "SW 6700"},
        {"FF D6 00 04 10 000102030405060708090A0B0C0D0E0F",
         "update 4 000102030405060708090A0B0C0D0E0F"},
        {"FF D6 00 04 0F 000102030405060708090A0B0C0D0E", "SW 6700"},
        {"FF D6 00 04 10 000102030405060708090A0B0C0D0E", "SW 6700"},
        {"FF D6 00 40 10 000102030405060708090A0B0C0D0E0F", "SW 6A82"},
        {"FF 88 00 04 60 00", "SW 6D00"},
        {"FF A4 00 00 02 3F00", "SW 6D00"},
        {"00 A4 04 00 00", "SW 6E00"},
        {"FF CA 00", "SW 6700"},
        {"", "SW 6700"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Describe(ParsePseudoApdu(Bytes(c.apdu))), c.expected) << c.apdu;
}

TEST(ReaderCodes, RefusalsBecomeStatusWords) {
    struct Case {
        int code;
        StatusWord contactless;
        ContactOutcome contact;
        StatusWord contactSw;
    } cases[] = {
        {1, kSwNotSupported, ContactOutcome::Failed, {}},
        {60, kSwNoDiagnosis, ContactOutcome::NoCard, {}},
        {62, kSwNoDiagnosis, ContactOutcome::Failed, {}},
        {63, kSwNoDiagnosis, ContactOutcome::Status, kSwNoDiagnosis},
        {64, kSwNoDiagnosis, ContactOutcome::Status, kSwWrongLength},
        {70, kSwNoInformation, ContactOutcome::Failed, {}},
        {71, kSwNoInformation, ContactOutcome::Failed, {}},
        {72, kSwSecurity, ContactOutcome::Failed, {}},
        {73, kSwNoInformation, ContactOutcome::Failed, {}},
        {74, kSwSecurity, ContactOutcome::Failed, {}},
        {75, kSwSecurity, ContactOutcome::Failed, {}},
        {76, kSwNoDiagnosis, ContactOutcome::Failed, {}},
        {99, kSwNoDiagnosis, ContactOutcome::Failed, {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ContactlessRefusal(c.code), c.contactless) << c.code;
        const ContactRefusal contact = ContactApduRefusal(c.code);
        EXPECT_EQ(contact.outcome, c.contact) << c.code;
        if (c.contact == ContactOutcome::Status) {
            EXPECT_EQ(contact.sw, c.contactSw) << c.code;
        }
    }
}

TEST(ReaderCodes, RepliesReadOnlyAsTheAnswerToTheirCommand) {
    struct Case {
        const char *command;
        const char *reply;
        bool parsed;
        bool positive;
        int code;
        const char *data;
    } cases[] = {
        {"C81", "P81003B59", true, true, 0, "3B59"}, {"C81", "P8100", true, true, 0, ""},
        {"C90", "N9060", true, false, 60, ""},       {"CQ8", "NQ874", true, false, 74, ""},
        {"C81", "P9100AA", false, false, 0, ""}, // another command's reply
        {"C81", "N81", false, false, 0, ""},         {"C81", "N816", false, false, 0, ""},
        {"C81", "N816X", false, false, 0, ""},       {"C81", "N81600", false, false, 0, ""},
        {"C81", "X8100", false, false, 0, ""},       {"C8", "P8100", false, false, 0, ""},
    };
    for (const auto &c : cases) {
        const auto reply = ParseReply(c.command, c.reply);
        ASSERT_EQ(reply.has_value(), c.parsed) << c.reply;
        if (!reply)
            continue;
        EXPECT_EQ(reply->positive, c.positive) << c.reply;
        EXPECT_EQ(reply->code, c.code) << c.reply;
        EXPECT_EQ(reply->data, c.data) << c.reply;
    }
    EXPECT_FALSE(HexBytes("ABC", 8));
    EXPECT_FALSE(HexBytes("GG", 8));
    EXPECT_FALSE(HexBytes("0011", 1));
    EXPECT_EQ(HexBytes("a0fF", 2), (std::vector<uint8_t>{0xA0, 0xFF}));
}

TEST(ContactlessAtr, StorageCardAtrOfAClassic1K) {
    EXPECT_EQ(HexText(ContactlessAtr()), "3B8F8001804F0CA000000306030001000000006A");
}

TEST(DeviceName, PortAndOptions) {
    constexpr uint64_t kMax = qlink::kTraceMaxDefault;
    struct Case {
        const char *name;
        bool ok;
        const char *path;
        int32_t baud;
        bool entryIc;
        Eject eject;
        const char *trace = "";
        uint64_t traceMax = kMax;
        const char *error = ""; // a part of the refusal's text
    } cases[] = {
        {"/dev/ttyUSB0", true, "/dev/ttyUSB0", 9600, false, Eject::None},
        {"/dev/ttyS1:baud=115200", true, "/dev/ttyS1", 115200, false, Eject::None},
        {"/tmp/qm:entry=ic:eject=rear", true, "/tmp/qm", 9600, true, Eject::Rear},
        {"/tmp/qm:eject=front:baud=38400", true, "/tmp/qm", 38400, false, Eject::Front},
        {"", false, "", 0, false, Eject::None, "", kMax, "DEVICENAME names no serial port"},
        {":baud=9600", false, "", 0, false, Eject::None, "", kMax,
         "DEVICENAME names no serial port"},
        {"/tmp/qm:baud=", false, "", 0, false, Eject::None, "", kMax,
         "bad baud rate in DEVICENAME option 'baud='"},
        {"/tmp/qm:baud=-5", false, "", 0, false, Eject::None},
        {"/tmp/qm:baud=96x", false, "", 0, false, Eject::None},
        {"/tmp/qm:baud=99999999999", false, "", 0, false, Eject::None},
        {"/tmp/qm:eject=side", false, "", 0, false, Eject::None, "", kMax,
         "unknown DEVICENAME option 'eject=side'"},
        {"/tmp/qm:", false, "", 0, false, Eject::None},
        {"/tmp/qm:swallow", false, "", 0, false, Eject::None, "", kMax,
         "unknown DEVICENAME option 'swallow'"},
        // Each option once: a second value would silently win.
        {"/tmp/qm:baud=9600:baud=115200", false, "", 0, false, Eject::None, "", kMax,
         "repeated DEVICENAME option 'baud=115200'"},
        {"/tmp/qm:eject=front:entry=ic:eject=rear", false, "", 0, false, Eject::None},
        {"/tmp/qm:entry=ic:entry=ic", false, "", 0, false, Eject::None},
        {"/tmp/qm:trace=/t:trace=/u", false, "", 0, false, Eject::None},
        // Network ports: the options start after the port number.
        {"rfc2217://host:4000", true, "rfc2217://host:4000", 9600, false, Eject::None},
        {"rfc2217://host:4000:baud=115200", true, "rfc2217://host:4000", 115200, false,
         Eject::None},
        {"socket://10.0.0.7:23:entry=ic:eject=front", true, "socket://10.0.0.7:23", 9600, true,
         Eject::Front},
        {"RFC2217://Host:4000:baud=57600", true, "RFC2217://Host:4000", 57600, false, Eject::None},
        {"rfc2217://[::1]:4001:baud=9600", true, "rfc2217://[::1]:4001", 9600, false, Eject::None},
        {"socket://[fe80::1%eth0]:4001", true, "socket://[fe80::1%eth0]:4001", 9600, false,
         Eject::None},
        // reader.conf takes no brackets in a value: an IPv6 address goes bare, its port after a
        // dot, and reaches the link in brackets; a quoted value comes with its quotes.
        {"socket://::1.4002:eject=front", true, "socket://[::1]:4002", 9600, false, Eject::Front},
        {"rfc2217://fe80::2:1.4001", true, "rfc2217://[fe80::2:1]:4001", 9600, false, Eject::None},
        {"socket://::ffff:10.0.0.7.23:baud=19200", true, "socket://[::ffff:10.0.0.7]:23", 19200,
         false, Eject::None},
        {"\"socket://[::1]:4002:eject=front\"", true, "socket://[::1]:4002", 9600, false,
         Eject::Front},
        {"'/dev/ttyS0:baud=19200'", true, "/dev/ttyS0", 19200, false, Eject::None},
        {"socket://::1:4002:eject=front", false, "", 0, false, Eject::None, "", kMax,
         "without them and its port after a dot: socket://::1.4002"},
        {"socket://2001:db8::1", false, "", 0, false, Eject::None, "", kMax,
         "names no network port"},
        {"rfc2217://user:secret@host:4001", false, "", 0, false, Eject::None, "", kMax,
         "DEVICENAME 'rfc2217://***@host:4001': a user name or password (before '@')"},
        {"socket://u:se/cr?et@host:4001:baud=9600", false, "", 0, false, Eject::None, "", kMax,
         "DEVICENAME 'socket://***@host:4001:baud=9600': a user name or password (before '@')"},
        {"rfc2217://host:4001?logging=debug", false, "", 0, false, Eject::None, "", kMax,
         "nothing may follow the port number"},
        {"rfc2217://host", false, "", 0, false, Eject::None, "", kMax, "names no network port"},
        {"rfc2217://host:", false, "", 0, false, Eject::None, "", kMax, "names no network port"},
        {"rfc2217://:4000", false, "", 0, false, Eject::None, "", kMax, "names no network port"},
        {"rfc2217://host:4000x:baud=9600", false, "", 0, false, Eject::None, "", kMax,
         "names no network port"},
        {"rfc2217://host:baud=9600", false, "", 0, false, Eject::None},
        {"rfc2217://[::1:4000", false, "", 0, false, Eject::None},
        {"rfc2217://[::1]4000", false, "", 0, false, Eject::None},
        {"rfc2217://host:4000:", false, "", 0, false, Eject::None},
        {"rfc2217://host:4000:swallow", false, "", 0, false, Eject::None, "", kMax,
         "unknown DEVICENAME option 'swallow'"},
        // The trace: an absolute path, a size after it.
        {"/dev/ttyS0:trace=/var/log/qm.trace", true, "/dev/ttyS0", 9600, false, Eject::None,
         "/var/log/qm.trace"},
        {"rfc2217://h:1:trace=/t:trace-max=500k:baud=19200", true, "rfc2217://h:1", 19200, false,
         Eject::None, "/t", 500'000},
        {"/dev/ttyS0:trace=qm.trace", false, "", 0, false, Eject::None, "", kMax,
         "needs an absolute path"},
        {"/dev/ttyS0:trace=", false, "", 0, false, Eject::None},
        {"/dev/ttyS0:trace=/t:trace-max=5 MB", false, "", 0, false, Eject::None, "", kMax,
         "bad size in DEVICENAME option 'trace-max=5 MB'"},
        {"/dev/ttyS0:trace-max=1GiB", false, "", 0, false, Eject::None, "", kMax,
         "trace-max=SIZE is for trace=FILE"},
    };
    for (const auto &c : cases) {
        std::string error;
        const auto options = ParseDeviceName(c.name, &error);
        ASSERT_EQ(options.has_value(), c.ok) << c.name << ": " << error;
        if (!options) {
            EXPECT_FALSE(error.empty()) << c.name;
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
            EXPECT_EQ(error.find("secret"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(options->path, c.path);
        EXPECT_EQ(options->baud, c.baud);
        EXPECT_EQ(options->entryIc, c.entryIc);
        EXPECT_EQ(options->ejectAtClose, c.eject);
        EXPECT_EQ(options->trace, c.trace) << c.name;
        EXPECT_EQ(options->traceMax, c.traceMax) << c.name;
    }
}

} // namespace
