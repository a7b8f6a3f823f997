/*
 * Holds three constant tables of codes and their meanings and searches them. Link codes are found
 * by position, refusal codes by exact match and status words by a pattern with wildcards. The
 * results are views of string literals, so they stay valid for the whole run, and a code that is
 * not found gives an empty view.
 */
#include "protocol/codetext.h"

#include <cctype>
#include <iterator>

namespace codetext {

namespace {

// LinkCodeText() finds a row by its position, so the rows must run from -1 down to -7 without a
// gap.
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

// A lower-case x is the wildcard. The other characters must be upper case, since StatusWordText()
// raises its input before comparing, and each code needs four characters.
constexpr CodeText kStatusWords[] = {
    {"61xx", "done; xx more response bytes wait for GET RESPONSE"},
    {"63Cx", "verification failed; x tries left"},
    {"6700", "wrong length (Lc or Le)"},
    {"6982", "security status not satisfied"},
    {"6983", "authentication method blocked"},
    {"6985", "conditions of use not satisfied"},
    {"6A81", "function not supported"},
    {"6A82", "file or application not found"},
    {"6A86", "incorrect parameters P1 P2"},
    {"6B00", "wrong parameters P1 P2"},
    {"6Cxx", "wrong Le; xx is the length to ask for"},
    {"6D00", "instruction not supported"},
    {"6E00", "class not supported"},
    {"9000", "done, no further qualification"},
};

} // namespace

std::span<const CodeText> LinkCodes() {
    return kLink;
}

std::span<const CodeText> RefusalCodes() {
    return kRefusal;
}

std::string_view LinkCodeText(int code) {
    // The range check keeps the index within kLink: -1 gives row 0, -4 row 3 and -7 row 6.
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

std::span<const CodeText> StatusWords() {
    return kStatusWords;
}

// "6a82" is raised and fits "6A82"; "63C2" fits "63Cx", the x taking the 2. The first row that
// fits wins, so an exact code would have to stand before a pattern that covers it.
std::string_view StatusWordText(std::string_view statusWord) {
    if (statusWord.size() != 4)
        return {};
    for (const CodeText &c : kStatusWords) {
        bool fits = true;
        for (size_t i = 0; i < 4 && fits; ++i)
            fits = c.code[i] == 'x' ||
                   c.code[i] == std::toupper(static_cast<unsigned char>(statusWord[i]));
        if (fits)
            return c.text;
    }
    return {};
}

} // namespace codetext
