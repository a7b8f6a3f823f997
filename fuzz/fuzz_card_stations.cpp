// libFuzzer target: the simulated card stations' command parsers (the contact slots' power and
// APDU commands, the contactless field's Mifare commands), the contact card's APDU responder on
// raw bytes, and the Mifare dump parser.
//
// Input: a selector byte, then the rest. Selector % 5: 0 ICC station, 1 SAM station, 2 RF station
// (the rest is command texts, one per line; a line "!N" runs the N-th of a few fixed control
// commands instead), 3 contact card APDUs (a length byte and that many bytes, repeated), 4 a dump
// (raw or .eml by the selector's next bit).
#include "fuzz/fuzz_check.h"
#include "sim/cards/cards.h"
#include "sim/cards/contact_card.h"
#include "sim/cards/mifare_classic.h"
#include "sim/cards/mifare_dump.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool UpperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// A station's reply must be a reply text the reader can frame: "P", two characters, two status
// digits and upper-case hex data, or "N", two characters and a two-digit code.
void CheckReply(std::string_view command, const std::string &reply) {
    FUZZ_CHECK(reply.size() >= 5);
    FUZZ_CHECK(reply[0] == 'P' || reply[0] == 'N');
    FUZZ_CHECK(reply[1] == (command.size() > 1 ? command[1] : '0'));
    FUZZ_CHECK(reply[2] == (command.size() > 2 ? command[2] : '0'));
    FUZZ_CHECK(reply[3] >= '0' && reply[3] <= '9' && reply[4] >= '0' && reply[4] <= '9');
    if (reply[0] == 'N') {
        FUZZ_CHECK(reply.size() == 5);
        return;
    }
    for (size_t i = 5; i < reply.size(); ++i)
        FUZZ_CHECK(UpperHex(reply[i]));
}

std::vector<std::string> Words(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        const size_t end = line.find(' ', i);
        const size_t stop = end == std::string_view::npos ? line.size() : end;
        if (stop > i)
            words.emplace_back(line.substr(i, stop - i));
        i = stop + 1;
    }
    return words;
}

void Stations(unsigned which, std::string_view input) {
    std::unique_ptr<qsim::Station> station = which == 0   ? qsim::MakeIccStation()
                                             : which == 1 ? qsim::MakeSamStation()
                                                          : qsim::MakeRfStation();
    // Control commands that change the station's state; nothing that touches files.
    static const char *const kContact[] = {"card none", "card present", "mute on",
                                           "mute off",  "refuse once",  "default"};
    static const char *const kRf[] = {"card none",     "card present",          "auth-fail once",
                                      "auth-fail off", "keymem 1 FFFFFFFFFFFF", "default"};
    qsim::StationContext context{true};
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        const std::string_view line = input.substr(start, end - start);
        start = end + 1;
        if (line.size() == 2 && line[0] == '!') {
            const unsigned n = static_cast<unsigned char>(line[1]);
            if (n == '~') {
                context.cardInReader = !context.cardInReader;
                station->cardRemoved();
                continue;
            }
            const char *control = which == 2 ? kRf[n % 6] : kContact[n % 6];
            const auto answer = station->control(Words(control));
            FUZZ_CHECK(answer && answer->rfind("OK", 0) == 0);
            continue;
        }
        if (const auto reply = station->handle(line, context))
            CheckReply(line, *reply);
    }
    (void)station->describe();
}

void ContactApdus(const uint8_t *data, size_t size, bool sam) {
    qsim::cards::ContactCard card(sam ? qsim::cards::SamProfile() : qsim::cards::IccProfile());
    card.reset();
    size_t i = 0;
    while (i < size) {
        const size_t length = std::min<size_t>(data[i], size - i - 1);
        ++i;
        // An exact-size copy, so the responder cannot read past the APDU unseen.
        std::vector<uint8_t> apdu(data + i, data + i + length);
        const qsim::cards::Bytes response = card.transmit(apdu);
        FUZZ_CHECK(response.size() >= 2 && response.size() <= 258);
        i += length;
        if (length == 0)
            card.reset();
    }
}

void Dump(const uint8_t *data, size_t size, bool eml) {
    using namespace qsim::cards;
    const DumpFormat format = eml ? DumpFormat::Eml : DumpFormat::Raw;
    std::string error;
    const std::vector<uint8_t> copy(data, data + size);
    const auto image = ParseDump(copy, format, &error);
    if (!image) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    FUZZ_CHECK(!MifareClassic::ImageError(*image));
    const std::string text = FormatDump(*image, format);
    const auto again = ParseDump(
        std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()), format, &error);
    FUZZ_CHECK(again && *again == *image);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t selector = data[0];
    const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (selector % 5) {
    case 0:
    case 1:
    case 2:
        Stations(selector % 5, rest);
        break;
    case 3:
        ContactApdus(data + 1, size - 1, selector & 0x80);
        break;
    default:
        Dump(data + 1, size - 1, selector & 0x80);
        break;
    }
    return 0;
}
