#include "protocol/codetext.h"

#include <iterator>

namespace codetext {

namespace {

constexpr CodeText kLink[] = {
    {"-1", "port: the port did not open or could not be set up"},
    {"-2", "read: no reply, or not all of it, before the timeout"},
    {"-3", "write: a write failed, or the reply was empty or not ended by CR"},
    {"-4", "frame: no ACK to the command, or the reply did not start with STX"},
    {"-5", "BCC: the reply's check byte did not match"},
    {"-6", "overflow: the reply was longer than its buffer"},
    {"-7", "too long: the command was longer than a frame holds; nothing sent"},
};

constexpr CodeText kRefusal[] = {
    {"01", "unknown command"},
    {"02", "malformed parameters"},
    {"10", "no card in the reader"},
    {"60", "no card in the contact slot"},
    {"61", "the card did not answer to reset"},
    {"62", "APDU to a card that is not powered"},
    {"63", "the card did not take the APDU"},
    {"64", "APDU text empty, odd-length, not hex or too long"},
    {"65", "power command with characters after it"},
    {"70", "no card answered in the RF field"},
    {"71", "the RF field is off"},
    {"72", "the card is not in a state to take the command"},
    {"73", "authentication failed (key or serial number)"},
    {"74", "access denied by the access bits"},
    {"75", "the block's sector is not authenticated"},
    {"76", "malformed command text"},
    {"98", "the reply could not be framed"},
    {"99", "refused"},
};

} // namespace

std::span<const CodeText> LinkCodes() {
    return kLink;
}

std::span<const CodeText> RefusalCodes() {
    return kRefusal;
}

std::string_view LinkCodeText(int code) {
    if (code < -7 || code > -1)
        return {};
    return kLink[size_t(-code - 1)].text;
}

std::string_view RefusalCodeText(std::string_view code) {
    for (const CodeText &c : kRefusal)
        if (c.code == code)
            return c.text;
    return {};
}

} // namespace codetext
