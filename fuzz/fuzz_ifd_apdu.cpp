// libFuzzer target: the PC/SC driver's APDU mapping. The pseudo-APDU parser on any bytes, and the
// contact and contactless slots answering an APDU from any reader replies, checked against what
// an application may rely on.
//
// Input: a length byte n, n bytes of APDU, then the reader's reply texts, one per line, handed out
// to the slots' exchanges in order (a link error once they run out).
#include "fuzz/fuzz_check.h"
#include "ifd/apdu_map.h"
#include "ifd/slots.h"
#include "link/link.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace qifd;

// Hands out the scripted replies and records the commands.
struct Script {
    // The replies not yet handed out, a view into the caller's text, which must outlive the
    // script.
    std::string_view replies;
    std::vector<std::string> sent;
    // Keeps its value when the replies run out, so it is the last line handed out, or empty if
    // there was none.
    std::string lastReply;

    // The callable holds a pointer to this script, so the script must stay in place while a slot
    // uses it. Exchanges made by separate calls go on through the same replies and the same
    // record.
    Exchange exchange() {
        return [this](std::string_view command, std::string &reply) -> int {
            FUZZ_CHECK(command.size() >= 3 && command.size() <= LINK_MAX_COMMAND);
            for (char c : command)
                FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == 'Q');
            sent.emplace_back(command);
            reply.clear();
            if (replies.empty())
                return LINK_ERR_READ;
            // Without a line break the end is npos: substr then takes all that is left, and the
            // next exchange finds nothing. "A\nB" gives "A", then "B", then LINK_ERR_READ.
            const size_t end = replies.find('\n');
            reply = std::string(replies.substr(0, end));
            replies = end == std::string_view::npos ? "" : replies.substr(end + 1);
            lastReply = reply;
            // An empty line stands for a failed write, so the input can place a link error between
            // good replies, not just after the last one.
            return reply.empty() ? LINK_ERR_WRITE : static_cast<int>(reply.size());
        };
    }
};

// What the parser's answer must agree with, read from the bytes directly.
void CheckParsed(std::span<const uint8_t> apdu,
                 const std::variant<PseudoApdu, StatusWord> &parsed) {
    // A refusal is checked by its first status byte alone; which refusal fits which APDU is not
    // compared.
    if (const auto *sw = std::get_if<StatusWord>(&parsed)) {
        FUZZ_CHECK(sw->sw1 == 0x67 || sw->sw1 == 0x69 || sw->sw1 == 0x6A || sw->sw1 == 0x6B ||
                   sw->sw1 == 0x6D || sw->sw1 == 0x6E);
        return;
    }
    FUZZ_CHECK(apdu.size() >= 4 && apdu[0] == 0xFF);
    const PseudoApdu &op = std::get<PseudoApdu>(parsed);
    // P1 is the high byte: 00 3F gives 63, the last block that the read and update checks below
    // accept.
    const int p1p2 = apdu[2] << 8 | apdu[3];
    if (const auto *get = std::get_if<GetUid>(&op)) {
        // Four bytes are the bare header and a fifth is Le; without it the parser must report 0.
        FUZZ_CHECK(apdu[1] == 0xCA && p1p2 == 0 && apdu.size() <= 5);
        FUZZ_CHECK(get->le == (apdu.size() == 5 ? apdu[4] : 0u));
    } else if (const auto *load = std::get_if<LoadKey>(&op)) {
        // Five header bytes and a six-byte key make 11, with the key slot number in P2.
        FUZZ_CHECK(apdu[1] == 0x82 && apdu[2] == 0 && apdu.size() == 11 && apdu[4] == 6);
        FUZZ_CHECK(load->number == apdu[3] && load->number < kKeySlots);
        FUZZ_CHECK(std::equal(load->key.begin(), load->key.end(), apdu.begin() + 5));
    } else if (const auto *auth = std::get_if<Authenticate>(&op)) {
        // Five header bytes and five data bytes. FF 86 00 00 05 01 00 04 60 00 must parse as block
        // 4, key type 0x60, key number 0.
        FUZZ_CHECK(apdu[1] == 0x86 && p1p2 == 0 && apdu.size() == 10 && apdu[4] == 5);
        FUZZ_CHECK(apdu[5] == 1 && auth->block == (apdu[6] << 8 | apdu[7]) && auth->block < 64);
        FUZZ_CHECK(auth->keyType == apdu[8] && (auth->keyType == 0x60 || auth->keyType == 0x61));
        FUZZ_CHECK(auth->number == apdu[9] && auth->number < kKeySlots);
    } else if (const auto *read = std::get_if<ReadBlock>(&op)) {
        FUZZ_CHECK(apdu[1] == 0xB0 && read->block == p1p2 && p1p2 < 64 && apdu.size() <= 5);
        FUZZ_CHECK(read->le == (apdu.size() == 5 ? apdu[4] : 0u));
    } else {
        const auto &update = std::get<UpdateBlock>(op);
        FUZZ_CHECK(apdu[1] == 0xD6 && update.block == p1p2 && p1p2 < 64);
        FUZZ_CHECK(apdu.size() == 21 && apdu[4] == 16);
        FUZZ_CHECK(std::equal(update.data.begin(), update.data.end(), apdu.begin() + 5));
    }
}

// A success carries at least the two status bytes; a failure must leave the response empty, so no
// partial data reaches the application.
void CheckResponse(RESPONSECODE result, const std::vector<uint8_t> &response) {
    FUZZ_CHECK(result == IFD_SUCCESS || result == IFD_COMMUNICATION_ERROR ||
               result == IFD_ICC_NOT_PRESENT);
    if (result == IFD_SUCCESS)
        FUZZ_CHECK(response.size() >= 2 && response.size() <= kMaxResponse);
    else
        FUZZ_CHECK(response.empty());
}

// Powers the slot up and sends one APDU over the same script, so transmit sees the replies that
// powerUp left. The parser is also run on its own, and its answer decides what the slot is held
// to.
void Contactless(std::span<const uint8_t> apdu, std::string_view replies) {
    Script script{replies, {}, {}};
    ContactlessSlot slot;
    const RESPONSECODE up = slot.powerUp(script.exchange());
    FUZZ_CHECK(slot.powered() == (up == IFD_SUCCESS));
    FUZZ_CHECK(slot.atr().size() == (up == IFD_SUCCESS ? 20u : 0u));
    const auto parsed = ParsePseudoApdu(apdu);
    CheckParsed(apdu, parsed);

    // Taken after powerUp, whose own commands must not count as sent by transmit.
    const size_t before = script.sent.size();
    std::vector<uint8_t> response;
    const RESPONSECODE result = slot.transmit(script.exchange(), apdu, response);
    CheckResponse(result, response);
    // Without a successful powerUp the slot must refuse every APDU, even a malformed one, and send
    // nothing.
    if (up != IFD_SUCCESS) {
        FUZZ_CHECK(result == IFD_ICC_NOT_PRESENT && script.sent.size() == before);
        return;
    }
    // Just one of the two pointers is set. The test for sw comes first below, so op is not
    // dereferenced when it is null.
    const auto *sw = std::get_if<StatusWord>(&parsed);
    const auto *op = std::get_if<PseudoApdu>(&parsed);
    if (sw != nullptr || std::holds_alternative<GetUid>(*op) ||
        std::holds_alternative<LoadKey>(*op)) {
        // Answered by the driver alone.
        FUZZ_CHECK(result == IFD_SUCCESS && script.sent.size() == before);
        if (sw != nullptr)
            FUZZ_CHECK(response == (std::vector<uint8_t>{sw->sw1, sw->sw2}));
        return;
    }
    if (const auto *read = std::get_if<ReadBlock>(op); read && result == IFD_SUCCESS) {
        // CheckResponse has already made sure of two bytes here, so the index cannot wrap.
        const uint8_t sw1 = response[response.size() - 2];
        if (sw1 == 0x90 || sw1 == 0x62) {
            // The block is the last reply's data, as the reader sent it.
            FUZZ_CHECK(response.size() == 18 && script.sent.back().starts_with("CQ8"));
            // The data starts after the reply's five leading characters, and the response is those
            // 16 bytes followed by the two status bytes.
            FUZZ_CHECK(HexBytes(std::string_view(script.lastReply).substr(5), 16) ==
                       std::vector<uint8_t>(response.begin(), response.end() - 2));
        }
    }
}

void Contact(std::span<const uint8_t> apdu, std::string_view replies) {
    Script script{replies, {}, {}};
    // The slot is not powered up first: transmit alone must send the APDU with the third prefix,
    // whatever the reply.
    ContactSlot slot({"C81", "C80", "C90"});
    std::vector<uint8_t> response;
    const RESPONSECODE result = slot.transmit(script.exchange(), apdu, response);
    CheckResponse(result, response);
    // 261 is the longest short APDU: four header bytes, Lc, 255 data bytes and Le. Outside 4 to
    // 261 the slot itself answers 67 00.
    if (apdu.size() < 4 || apdu.size() > 261) {
        FUZZ_CHECK(script.sent.empty() && response == (std::vector<uint8_t>{0x67, 0x00}));
        return;
    }
    // The APDU goes out once and unchanged, with no second try after a failure: 00 A4 04 00
    // becomes "C9000A40400".
    FUZZ_CHECK(script.sent.size() == 1 && script.sent[0] == "C90" + HexText(apdu));
    const auto reply = ParseReply("C90", script.lastReply);
    // The card's answer must come back byte for byte, status bytes included. A reply that does not
    // parse, checked next, must become a communication error and not a made-up status.
    if (result == IFD_SUCCESS && reply && reply->positive)
        FUZZ_CHECK(HexBytes(reply->data, kMaxResponse) == response);
    if (!reply)
        FUZZ_CHECK(result == IFD_COMMUNICATION_ERROR);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    // Cut to what is there: in a 10-byte input a length byte of 200 gives a 9-byte APDU and no
    // replies.
    const size_t n = std::min<size_t>(data[0], size - 1);
    // Exact-size copies, so an overrun shows.
    std::vector<uint8_t> apdu(data + 1, data + 1 + n);
    const std::string replies(reinterpret_cast<const char *>(data + 1 + n), size - 1 - n);
    // Each call builds its own script, so both slots start from the first reply.
    Contactless(apdu, replies);
    Contact(apdu, replies);
    return 0;
}
