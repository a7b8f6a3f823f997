// The pieces of HTTP/1.1 the server speaks, apart from its sockets: a reply's bytes, the path of
// a request target, the methods it knows, and the listen address as the options give it.
#pragma once

#include <string>
#include <string_view>

namespace runner {

struct Reply {
    int status = 200;
    std::string contentType; // none for a reply without text
    std::string body;
    std::string headers; // more header lines, each with its CR LF
};

// The reply's bytes; a HEAD request gets the head alone, with the length a GET would get.
std::string ReplyBytes(const Reply &reply, bool headOnly);

bool EqualsNoCase(std::string_view a, std::string_view b);

// The path of a request target, up to its query, with %XX decoded. False for a broken escape or
// one that decodes to a control character.
bool DecodePath(std::string_view target, std::string *path);

// The methods of HTTP/1.1 and PATCH: a request line with one of them is a request the server
// refuses properly; anything else is not HTTP.
inline constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                "CONNECT", "OPTIONS", "TRACE", "PATCH"};

} // namespace runner
