/*
 * Text handling for a small HTTP server, with no sockets involved: composing a reply's bytes,
 * comparing header words, decoding a request's path and parsing the address to listen on. The
 * functions are independent of each other and keep no state. Both parsers return false on bad
 * input.
 */
#include "runner/metrics/http.h"

#include "link/hexcodec.h"
#include "runner/metrics/settings.h"

#include <cstdint>
#include <string>

namespace runner {

namespace {

const char *Reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

} // namespace

// Content-Length gives the full body's size even when headOnly leaves the body out, as HTTP
// expects of a reply to HEAD. The headers field is inserted as it stands, so each line in it must
// bring its own CRLF.
std::string ReplyBytes(const Reply &reply, bool headOnly) {
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + ' ' + Reason(reply.status) +
        "\r\nConnection: close\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (!reply.contentType.empty())
        out += "Content-Type: " + reply.contentType + "\r\n";
    out += reply.headers;
    out += "\r\n";
    if (!headOnly)
        out += reply.body;
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Folds only ASCII letters, so the result does not depend on the locale.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// On false, path may hold the part decoded so far and must not be used.
bool DecodePath(std::string_view target, std::string *path) {
    // The query is cut off before decoding, so an encoded %3F stays in the path as a question
    // mark.
    target = target.substr(0, target.find_first_of("?#"));
    path->clear();
    for (size_t i = 0; i < target.size(); ++i) {
        char c = target[i];
        if (c == '%') {
            if (i + 2 >= target.size())
                return false;
            const uint8_t hi = HexDigitValue(target[i + 1]);
            const uint8_t lo = HexDigitValue(target[i + 2]);
            if (hi > 15 || lo > 15)
                return false;
            c = char(hi * 16 + lo);
            // Encoded control characters such as %00 or %0A are refused. The cast matters where
            // char is signed: bytes from 0x80 up would otherwise be negative and fail the test.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                return false;
            // Skips the two digits, so decoding happens once: %2541 becomes %41, not A.
            i += 2;
        }
        path->push_back(c);
    }
    return true;
}

// The address is set only after every test has passed; on false it is unchanged and error holds
// the reason.
bool ParseListenAddress(std::string_view text, ListenAddress *address, std::string *error) {
    const auto bad = [&](const std::string &why) {
        *error = why;
        return false;
    };
    std::string_view host, port;
    if (text.starts_with('[')) {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return bad("an IPv6 address in brackets is followed by :PORT, as in [::1]:9464");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (host.empty())
            return bad("no address between the brackets");
    } else {
        // Splitting at the last colon turns an unbracketed ::1:9464 into the host ::1, whose own
        // colons then give it away.
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return bad("HOST:PORT or :PORT, as in 127.0.0.1:9464 or :9464");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos)
            return bad("an IPv6 address goes in brackets, as in [::1]:9464");
    }
    // A host name's length is bounded by DNS; printable ASCII without spaces covers names,
    // IPv4 and IPv6 addresses with a zone ("fe80::1%eth0").
    if (host.size() > 253)
        return bad("the host is longer than a host name can be");
    for (const char c : host)
        if (c <= ' ' || c > '~')
            return bad("the host holds a character no host name or address has");
    // At most five digits keep n at 99999 or below, so the sum can't overflow before the range
    // test.
    if (port.empty() || port.size() > 5)
        return bad("the port is a number from 0 to 65535");
    int n = 0;
    for (const char c : port) {
        if (c < '0' || c > '9')
            return bad("the port is a number from 0 to 65535");
        n = n * 10 + (c - '0');
    }
    if (n > 65535)
        return bad("the port is a number from 0 to 65535");
    // A bare :9464 means the loopback address, not all interfaces.
    address->host = host.empty() ? "127.0.0.1" : std::string(host);
    address->port = n;
    return true;
}

} // namespace runner
