// A request's head read within its bounds, and the answer to it.
#include "runner/metrics/server_impl.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace runner {

bool MetricsServer::Impl::readRequest(Connection &c, Clock::time_point now) {
    // Never more than the head may hold and one byte to tell that it is over.
    char buffer[4096];
    const size_t room = limits.maxHead + 1 - c.in.size();
    const ssize_t n = c.stream.read(c.fd, buffer, std::min(sizeof buffer, room));
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0)
        return false; // closed before its request was whole
    c.in.append(buffer, size_t(n));
    for (;;) {
        const bool first = c.requestLineEnd == 0;
        const size_t bound = first ? limits.maxRequestLine : limits.maxHeaderLine;
        const int tooLong = first ? 414 : 431;
        const size_t end = c.in.find('\n', c.lineStart);
        if (end == std::string::npos) {
            // The line not yet ended is already too long (its CR may still come).
            if (c.in.size() - c.lineStart > bound + 1)
                return send(c, {tooLong, {}, {}, {}}, false, true, now);
            if (c.in.size() > limits.maxHead)
                return send(c, {431, {}, {}, {}}, false, true, now);
            return true;
        }
        if (end == c.lineStart || c.in[end - 1] != '\r') // a line ends with CR LF
            return send(c, {400, {}, {}, {}}, false, true, now);
        const std::string_view line(c.in.data() + c.lineStart, end - 1 - c.lineStart);
        if (line.size() > bound)
            return send(c, {tooLong, {}, {}, {}}, false, true, now);
        c.lineStart = end + 1;
        if (c.lineStart > limits.maxHead)
            return send(c, {431, {}, {}, {}}, false, true, now);
        if (first) {
            c.requestLineEnd = end - 1;
            if (c.requestLineEnd == 0) // an empty line first
                return send(c, {400, {}, {}, {}}, false, true, now);
            continue;
        }
        if (line.empty())
            return answer(c, now);
        if (++c.headers > limits.maxHeaders)
            return send(c, {431, {}, {}, {}}, false, true, now);
        // Of the headers only the credentials and the body's length matter: the body is never
        // read, and one larger than a GET could need is refused. A line without a colon is left
        // alone.
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            EqualsNoCase(line.substr(0, colon), "authorization")) {
            if (++c.authorizations > 1)
                return send(c, {400, {}, {}, {}}, false, true, now);
            c.authStart = size_t(line.data() - c.in.data()) + colon + 1;
            c.authLength = line.size() - colon - 1;
            continue;
        }
        if (colon == std::string_view::npos ||
            !EqualsNoCase(line.substr(0, colon), "content-length"))
            continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
            return send(c, {400, {}, {}, {}}, false, true, now);
        if (value.find_first_not_of('0') != std::string_view::npos &&
            (value.size() - value.find_first_not_of('0') > 9 ||
             std::stoul(std::string(value)) > limits.maxBody))
            c.bodyTooLarge = true;
    }
}

bool MetricsServer::Impl::answer(Connection &c, Clock::time_point now) {
    const std::string_view line(c.in.data(), c.requestLineEnd);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return send(c, {400, {}, {}, {}}, false, true, now);
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    const bool known =
        std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods);
    const bool printable = std::all_of(target.begin(), target.end(), [](char ch) {
        return static_cast<unsigned char>(ch) > ' ' && ch != 0x7f;
    });
    std::string path;
    if (!known || target.empty() || !printable ||
        (version != "HTTP/1.1" && version != "HTTP/1.0") || !DecodePath(target, &path))
        return send(c, {400, {}, {}, {}}, false, true, now);
    const bool head = method == "HEAD";
    // Every path asks for the credentials, and a wrong user gets what a wrong password gets.
    if (!auth.empty() && !auth.check(std::string_view(c.in).substr(c.authStart, c.authLength)))
        return send(c, {401, {}, {}, std::string(kBasicChallenge)}, head, false, now);
    if (c.bodyTooLarge)
        return send(c, {413, {}, {}, {}}, head, false, now);
    if ((method == "GET" || head) && path == "/metrics")
        return send(c, {200, "text/plain; version=0.0.4; charset=utf-8", render(), {}}, head, false,
                    now);
    return send(c, {404, {}, {}, {}}, head, false, now);
}

} // namespace runner
