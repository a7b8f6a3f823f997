// The network port: a TCP connection (net_socket.h) carrying the serial bytes plainly or as a
// Telnet session with Com Port Control (net_stream.h), behind the port.h interface.
#include "link/net/port_net.h"
#include "link/cancel.h"
#include "link/net/net_socket.h"
#include "link/net/net_stream.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace qlink {

namespace {

// The longest host name DNS allows; an IPv6 address with a zone name fits too.
constexpr size_t kMaxHost = 253;
// Serial bytes escaped and sent in one piece.
constexpr size_t kWriteChunk = 2048;
// Bytes taken from the socket in one receive.
constexpr size_t kReceiveChunk = 4096;
// A purge of the input reads at most this many receives' worth from the socket, so that a server
// that never stops sending cannot hold it.
constexpr int kMaxPurgeReceives = 16;

constexpr const char *kUsage = "use rfc2217://HOST:PORT or socket://HOST:PORT";

bool HostChar(char c, bool bracketed) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')
        return true;
    return bracketed && (c == ':' || c == '%');
}

int64_t AfterMs(uint32_t ms) {
    return net::NowNs() + static_cast<int64_t>(ms) * 1000000;
}

std::string Seconds(uint32_t ms) {
    const std::string text = std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100);
    return text + " s";
}

class NetPort final : public Port {
  public:
    explicit NetPort(NetTimeouts limits) : limits_(limits) {}
    ~NetPort() override { close(); }

    PortStatus open(const char *path) override {
        close();
        NetworkPortName parts;
        std::string why;
        if (!ParseNetworkPortName(path, &parts, &why))
            return fail(PortStatus::NoDevice, 0, why);
        label_ = (parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : parts.host) +
                 ":" + parts.port;
        net::Connected c =
            net::Connect(parts.host, parts.port, AfterMs(setupWaitMs(limits_.connectMs)), cancel_);
        if (c.socket == net::kNoSocket)
            return fail(c.status, c.error, c.reason);
        socket_ = c.socket;
        timeouts_ = {};
        stream_.reset(parts.telnet ? net::Stream::Mode::Telnet : net::Stream::Mode::Raw);
        // The option requests go now if the socket takes them; configure() sees them out and
        // waits for the answers.
        stream_.start();
        sendWhatGoes();
        return PortStatus::Ok;
    }

    // Raw TCP takes any rate: the line is the server's business. Over Telnet the server is
    // asked for the rate and 8N1 without flow control, and must answer each as asked.
    PortStatus configure(int32_t baudRate) override {
        if (socket_ == net::kNoSocket)
            return fail(PortStatus::NotOpen, 0, {});
        if (baudRate <= 0)
            return fail(PortStatus::Unsupported, 0, {});
        if (gone_)
            return fail(PortStatus::Gone, goneError_, goneReason_);
        if (stream_.mode() == net::Stream::Mode::Raw)
            return PortStatus::Ok;

        const uint32_t answerMs = setupWaitMs(limits_.answerMs);
        PortStatus s = awaitSetup(&net::Stream::options, AfterMs(answerMs));
        if (s == PortStatus::Timeout)
            return fail(PortStatus::Unsupported, ENOTTY,
                        "no Telnet answer from " + label_ + " within " + Seconds(answerMs));
        if (s != PortStatus::Ok)
            return setupFailed(s);
        if (stream_.options() == net::Stream::Setup::Refused)
            return fail(PortStatus::Unsupported, ENOTTY, stream_.refusal());

        stream_.requestSettings(static_cast<uint32_t>(baudRate));
        const int64_t deadline = AfterMs(answerMs);
        s = sendPending(deadline);
        if (s == PortStatus::Ok)
            s = awaitSetup(&net::Stream::settings, deadline);
        if (s == PortStatus::Timeout)
            return fail(PortStatus::Unsupported, 0,
                        "no answer to the line settings from " + label_ + " within " +
                            Seconds(answerMs));
        if (s != PortStatus::Ok)
            return setupFailed(s);
        if (stream_.settings() == net::Stream::Setup::Refused)
            return fail(PortStatus::Unsupported, 0, stream_.refusal());
        return PortStatus::Ok;
    }

    PortStatus getTimeouts(PortTimeouts *timeouts) const override {
        if (socket_ == net::kNoSocket)
            return PortStatus::NotOpen;
        *timeouts = timeouts_;
        return PortStatus::Ok;
    }

    PortStatus setTimeouts(const PortTimeouts &timeouts) override {
        if (socket_ == net::kNoSocket)
            return fail(PortStatus::NotOpen, 0, {});
        timeouts_ = timeouts;
        return PortStatus::Ok;
    }

    PortStatus read(uint8_t *data, size_t count, size_t *got) override {
        *got = 0;
        if (socket_ == net::kNoSocket)
            return fail(PortStatus::NotOpen, 0, {});
        if (count == 0)
            return PortStatus::Ok;
        const int64_t total = TimeoutDeadlineNs(net::NowNs(), timeouts_.readTotalConstantMs,
                                                timeouts_.readTotalMultiplierMs, count);
        int64_t lastByteAt = 0;
        for (;;) {
            if (const size_t n = stream_.data().pop(data + *got, count - *got); n > 0) {
                *got += n;
                lastByteAt = net::NowNs();
                if (*got == count)
                    return PortStatus::Ok;
            }
            if (gone_)
                return fail(PortStatus::Gone, goneError_, goneReason_);
            bool progress = false;
            if (const PortStatus s = pull(false, &progress); s != PortStatus::Ok)
                return s;
            sendWhatGoes(); // negotiation replies the bytes may have called for
            // Serial bytes are taken at once; they are bounded by count. Telnet commands alone
            // are no progress: a server that sends nothing else still meets the deadline and
            // the stop request.
            if (progress && !stream_.data().empty())
                continue;
            int64_t deadline = total;
            if (*got > 0 && timeouts_.readIntervalMs != 0)
                deadline =
                    std::min(deadline, lastByteAt + int64_t{timeouts_.readIntervalMs} * 1000000);
            if (net::NowNs() >= deadline)
                return fail(PortStatus::Timeout, 0, {});
            if (const PortStatus s = waitFor(false, deadline); s != PortStatus::Ok)
                return s;
        }
    }

    PortStatus write(const uint8_t *data, size_t count, size_t *written) override {
        *written = 0;
        if (socket_ == net::kNoSocket)
            return fail(PortStatus::NotOpen, 0, {});
        if (count == 0)
            return PortStatus::Ok;
        if (gone_)
            return fail(PortStatus::Gone, goneError_, goneReason_);
        const int64_t deadline = TimeoutDeadlineNs(net::NowNs(), timeouts_.writeTotalConstantMs,
                                                   timeouts_.writeTotalMultiplierMs, count);
        // Commands waiting (a purge, half of a doubled 0xFF) go ahead of the data: in the same
        // send as the data when they fit beside it, so that the server gets one segment and
        // wakes once (the purge before each frame is the usual case), else on their own first.
        std::vector<uint8_t> &commands = stream_.outgoing();
        if (stream_.mode() == net::Stream::Mode::Raw || commands.size() > kWriteChunk ||
            stream_.broken()) {
            if (const PortStatus s = sendPending(deadline); s != PortStatus::Ok)
                return s;
        }
        if (stream_.mode() == net::Stream::Mode::Raw)
            return sendBytes(data, count, deadline, written);
        uint8_t encoded[3 * kWriteChunk];
        while (*written < count) {
            const uint8_t *chunk = data + *written;
            const size_t take = std::min(kWriteChunk, count - *written);
            const size_t prefix = commands.size();
            if (prefix != 0)
                std::memcpy(encoded, commands.data(), prefix);
            const size_t length = prefix + stream_.encode(chunk, take, encoded + prefix);
            size_t sent = 0;
            const PortStatus s = sendBytes(encoded, length, deadline, &sent);
            commands.erase(commands.begin(),
                           commands.begin() + static_cast<std::ptrdiff_t>(std::min(sent, prefix)));
            if (sent < prefix)
                return s; // not Ok: the commands left go with the next write, no data went
            sent -= prefix;
            if (s == PortStatus::Ok) {
                *written += take;
                continue;
            }
            // The bytes that went out whole count as written. A doubled 0xFF cut in half is
            // finished ahead of anything sent later, so the Telnet stream stays well formed.
            size_t whole = 0, at = 0;
            while (whole < take && at + (chunk[whole] == net::telnet::kIac ? 2 : 1) <= sent)
                at += chunk[whole++] == net::telnet::kIac ? 2 : 1;
            if (at < sent) {
                stream_.outgoing().push_back(net::telnet::kIac);
                ++whole;
            }
            *written += whole;
            return s;
        }
        return PortStatus::Ok;
    }

    // Input: drops what has arrived (the decoded bytes and what the socket holds now) and asks a
    // Telnet server to drop what it holds from the device. Output: bytes handed to the socket
    // cannot be called back; a Telnet server is asked to drop what it has not written to the
    // device yet. The requests go out with the next write: no answer is waited for.
    PortStatus purge(PurgeDirection direction) override {
        if (socket_ == net::kNoSocket)
            return fail(PortStatus::NotOpen, 0, {});
        PortStatus s = PortStatus::Ok;
        if (direction == PurgeDirection::Input) {
            bool progress = true;
            for (int i = 0; i < kMaxPurgeReceives && progress && s == PortStatus::Ok; ++i)
                s = pull(true, &progress);
            stream_.data().clear();
        }
        stream_.requestPurge(direction);
        return s;
    }

    void close() override { closeSocket(); }
    bool isOpen() const override { return socket_ != net::kNoSocket; }
    std::string failureText() const override {
        if (!reason_.empty())
            return reason_;
        return error_ != 0 ? net::ErrorText(error_) : std::string();
    }
    int lastError() const override { return error_; }
    std::string failureReason() const override { return reason_; }
    void setCancel(const Cancel *cancel) override { cancel_ = cancel; }
    void limitSetupWaits(uint32_t ms) override { setupLimitMs_ = ms; }

  private:
    // The wait of one setup step: the port's own, or the limit set on it when that is shorter.
    uint32_t setupWaitMs(uint32_t ownMs) const {
        return setupLimitMs_ != 0 ? std::min(ownMs, setupLimitMs_) : ownMs;
    }

    void closeSocket() {
        net::Close(socket_);
        socket_ = net::kNoSocket;
        stream_.reset(net::Stream::Mode::Raw);
        gone_ = false;
        goneError_ = 0;
        goneReason_.clear();
    }

    PortStatus fail(PortStatus status, int error, std::string reason) {
        error_ = error;
        reason_ = std::move(reason);
        return status;
    }

    // The connection went away: every later call says so, until the port is closed.
    PortStatus lost(int error, std::string reason) {
        gone_ = true;
        goneError_ = error;
        goneReason_ = std::move(reason);
        return fail(PortStatus::Gone, goneError_, goneReason_);
    }

    PortStatus failedCall(int error) {
        switch (error) {
        case ECONNRESET:
            return lost(error, "connection reset by the server");
        case EPIPE:
            return lost(error, "connection closed by the server");
        case ETIMEDOUT:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN:
        case ECONNABORTED:
            return lost(error, "connection lost: " + net::ErrorText(error));
        case EBADF:
            return fail(PortStatus::NotOpen, error, {});
        default:
            return fail(PortStatus::Io, error, {});
        }
    }

    // One receive without waiting. *progress: bytes came. Data beyond the room left is dropped
    // only when mayDrop (a purge, a setup); a read takes no more than it can keep.
    PortStatus pull(bool mayDrop, bool *progress) {
        *progress = false;
        uint8_t bytes[kReceiveChunk];
        // Telnet never decodes to more bytes than it received.
        const size_t room = mayDrop ? sizeof bytes : std::min(sizeof bytes, stream_.data().room());
        if (room == 0)
            return PortStatus::Ok;
        size_t got = 0;
        int error = 0;
        switch (net::Receive(socket_, bytes, room, &got, &error)) {
        case net::Io::Done:
            stream_.receive(bytes, got);
            *progress = true;
            if (stream_.broken())
                return fail(PortStatus::Io, 0, stream_.refusal());
            return PortStatus::Ok;
        case net::Io::WouldBlock:
            return PortStatus::Ok;
        case net::Io::Closed:
            return lost(0, "connection closed by the server");
        case net::Io::Failed:
            break;
        }
        return failedCall(error);
    }

    PortStatus waitFor(bool writable, int64_t deadline) {
        int error = 0;
        switch (net::WaitFor(socket_, writable, deadline, cancel_, &error)) {
        case net::Wait::Ready:
        case net::Wait::TimedOut: // one more try, then the caller's deadline check ends it
            return PortStatus::Ok;
        case net::Wait::Cancelled:
            return fail(PortStatus::Cancelled, 0, {});
        case net::Wait::Failed:
            break;
        }
        return fail(PortStatus::Io, error, {});
    }

    // Sends count bytes by deadline; *sent says how many went.
    PortStatus sendBytes(const uint8_t *data, size_t count, int64_t deadline, size_t *sent) {
        for (;;) {
            size_t n = 0;
            int error = 0;
            switch (net::Send(socket_, data + *sent, count - *sent, &n, &error)) {
            case net::Io::Done:
                *sent += n;
                if (*sent == count)
                    return PortStatus::Ok;
                continue;
            case net::Io::WouldBlock:
            case net::Io::Closed:
                break;
            case net::Io::Failed:
                return failedCall(error);
            }
            if (net::NowNs() >= deadline)
                return fail(PortStatus::Timeout, 0, {});
            if (const PortStatus s = waitFor(true, deadline); s != PortStatus::Ok)
                return s;
        }
    }

    PortStatus sendPending(int64_t deadline) {
        std::vector<uint8_t> &out = stream_.outgoing();
        if (stream_.broken())
            return fail(PortStatus::Io, 0, stream_.refusal());
        if (out.empty())
            return PortStatus::Ok;
        size_t sent = 0;
        const PortStatus s = sendBytes(out.data(), out.size(), deadline, &sent);
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(sent));
        return s;
    }

    // Sends what the socket takes now of the commands waiting; the rest goes with the next
    // write. A failure here shows in the next call.
    void sendWhatGoes() {
        std::vector<uint8_t> &out = stream_.outgoing();
        size_t sent = 0;
        int error = 0;
        if (!out.empty() &&
            net::Send(socket_, out.data(), out.size(), &sent, &error) == net::Io::Done)
            out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(sent));
    }

    // Exchanges bytes with the server until (stream_.*state)() is no longer Waiting. Serial data
    // that comes meanwhile is kept as far as there is room.
    PortStatus awaitSetup(net::Stream::Setup (net::Stream::*state)() const, int64_t deadline) {
        for (;;) {
            if ((stream_.*state)() != net::Stream::Setup::Waiting)
                return PortStatus::Ok;
            // What the server said is read before anything more is sent to it: a server that
            // hangs up after a word of why is heard out.
            bool progress = false;
            if (const PortStatus s = pull(true, &progress); s != PortStatus::Ok)
                return s;
            if ((stream_.*state)() != net::Stream::Setup::Waiting)
                continue;
            if (!progress)
                if (const PortStatus s = sendPending(deadline); s != PortStatus::Ok)
                    return s;
            // The deadline and the stop request hold whatever the server sends: one that
            // negotiates without end gets no more time than one that is silent.
            if (net::NowNs() >= deadline)
                return fail(PortStatus::Timeout, 0, {});
            if (progress) {
                if (cancel_ != nullptr && cancel_->requested())
                    return fail(PortStatus::Cancelled, 0, {});
                continue;
            }
            if (const PortStatus s = waitFor(false, deadline); s != PortStatus::Ok)
                return s;
        }
    }

    // A setup ended by something other than the server's answers. A server that hangs up on a
    // new client has usually said why first (ser2net: "Port already in use"): that is kept. One
    // that hung up without a word of Telnet is no RFC 2217 server.
    PortStatus setupFailed(PortStatus status) {
        if (status != PortStatus::Gone)
            return status;
        uint8_t said[80];
        const size_t n = stream_.data().pop(said, sizeof said);
        std::string text;
        for (size_t i = 0; i < n; ++i) {
            if (said[i] >= 0x20 && said[i] < 0x7F)
                text += static_cast<char>(said[i]);
            else if (!text.empty() && text.back() != ' ')
                text += ' ';
        }
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        const bool telnet = stream_.heardTelnet();
        std::string reason = telnet ? "the server closed the connection during setup"
                                    : "the server closed the connection without a word of Telnet";
        if (!text.empty())
            reason += ", saying \"" + text + "\"";
        if (!telnet)
            return fail(PortStatus::Unsupported, ENOTTY, reason);
        return fail(PortStatus::Busy, 0, reason);
    }

    NetTimeouts limits_;
    uint32_t setupLimitMs_ = 0;
    net::Socket socket_ = net::kNoSocket;
    std::string label_; // host:port, for the reasons
    net::Stream stream_;
    PortTimeouts timeouts_;
    const Cancel *cancel_ = nullptr;
    int error_ = 0;
    std::string reason_;
    bool gone_ = false;
    int goneError_ = 0;
    std::string goneReason_;
};

} // namespace

bool ParseNetworkPortName(const char *name, NetworkPortName *parts, std::string *why) {
    if (name == nullptr || !IsNetworkPortName(name)) {
        *why = std::string("not a network port name: ") + kUsage;
        return false;
    }
    const std::string_view text(std::strstr(name, "://") + 3);
    if (text.size() > kMaxHost + 8) {
        *why = "network port name too long";
        return false;
    }
    // Nothing of the name's rest is repeated in the reasons: a user part holds a password.
    if (text.find('@') != std::string_view::npos) {
        *why = std::string("a user name or password (before '@') is not taken: the server asks "
                           "for none; ") +
               kUsage;
        return false;
    }
    if (const size_t extra = text.find_first_of("/?#"); extra != std::string_view::npos) {
        *why = std::string("nothing may follow the port number (no path, no '?' options, no "
                           "'#'): ") +
               kUsage;
        return false;
    }
    std::string_view host, port;
    bool bracketed = false;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *why = "an IPv6 address goes in brackets before the port: rfc2217://[::1]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        bracketed = true;
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            *why = std::string("no port number: ") + kUsage;
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            *why = "an IPv6 address goes in brackets: rfc2217://[::1]:PORT";
            return false;
        }
    }
    if (host.empty() || host.size() > kMaxHost ||
        !std::all_of(host.begin(), host.end(), [&](char c) { return HostChar(c, bracketed); })) {
        *why = std::string("no valid host name: ") + kUsage;
        return false;
    }
    unsigned long number = 0;
    for (char c : port) {
        if (c < '0' || c > '9' || number > 65535) {
            number = 0;
            break;
        }
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port.empty() || port.size() > 5 || number == 0 || number > 65535) {
        *why = "the port number must be 1 to 65535";
        return false;
    }
    parts->telnet = std::tolower(static_cast<unsigned char>(name[0])) == 'r';
    parts->host.assign(host);
    parts->port = std::to_string(number);
    return true;
}

std::unique_ptr<Port> MakeNetworkPort(NetTimeouts timeouts) {
    return std::make_unique<NetPort>(timeouts);
}

} // namespace qlink
