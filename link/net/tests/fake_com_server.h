// A small RFC 2217 server for tests, on a thread of its own: it accepts one client on a loopback
// port and plays one of a few parts, from a well-behaved reader that mixes Telnet commands and
// doubled 0xFF bytes into its frames to servers that refuse, stay silent or hang up. Its Telnet
// decoding is written apart from the link's, so each checks the other.
#pragma once

#include "link/tests/frames.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace linktest {

class FakeComServer {
  public:
    enum class Part {
        Reader,          // negotiates, answers every setting as asked, answers frames
        RawReader,       // answers frames over raw TCP: no Telnet at all
        Silent,          // accepts and never answers
        RefuseComPort,   // declines the Com Port Control option
        WrongBaud,       // answers the baud rate with 9600
        HangUp,          // negotiates, says "Port already in use" and closes, as ser2net does
        NotTelnet,       // answers in another protocol and closes
        CloseAfterSetup, // closes the connection when the first data byte comes
        TelnetFlood,     // sends Telnet commands (NOP, option refusals) without end, nothing else
        FloodAfterSetup, // negotiates, then floods with Telnet commands when data comes
    };

    // The reply text the reader sends to every poll: 0xFF bytes inside it.
    static std::string ReplyText() { return std::string("R\xFF\xFFok", 5); }

    explicit FakeComServer(Part part, bool ipv6 = false, std::function<void()> onAccept = {})
        : part_(part), onAccept_(std::move(onAccept)) {
        listen_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (ipv6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            length = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&address);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *a;
        }
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            ::listen(listen_, 4) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
            ::pipe(stop_) != 0)
            throw std::runtime_error(std::string("fake server: ") + std::strerror(errno));
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                           : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~FakeComServer() {
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        for (int fd : {listen_, stop_[0], stop_[1]})
            ::close(fd);
    }
    FakeComServer(const FakeComServer &) = delete;
    FakeComServer &operator=(const FakeComServer &) = delete;

    int port() const { return port_; }

    // Returns once a flooding part has sent its first commands.
    void waitFlooding() { flooding_.get_future().wait(); }

    // Command texts of the good frames received, and the PURGE-DATA values, in order.
    std::vector<std::string> commands() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return commands_;
    }
    std::vector<int> purges() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return purges_;
    }

  private:
    static constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250,
                             SE = 240, NOP = 241, COMPORT = 44;

    // Waits for fd to be readable; false when the server is asked to stop.
    bool wait(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (::poll(p, 2, -1) < 0) {
        }
        return (p[1].revents & POLLIN) == 0;
    }

    void send(const std::string &bytes) {
        (void)!::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    static std::string Escaped(const std::string &data) {
        std::string out;
        for (char c : data) {
            out += c;
            if (static_cast<uint8_t>(c) == IAC)
                out += static_cast<char>(IAC);
        }
        return out;
    }

    static std::string Sb(std::initializer_list<uint8_t> body) {
        std::string out = {char(IAC), char(SB), char(COMPORT)};
        for (uint8_t b : body)
            out += static_cast<char>(b);
        return out + std::string{char(IAC), char(SE)};
    }

    void serve() {
        if (!wait(listen_))
            return;
        client_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client_ < 0)
            return;
        if (onAccept_)
            onAccept_();
        switch (part_) {
        case Part::Silent:
        case Part::RawReader:
            break;
        case Part::TelnetFlood:
            flood();
            ::close(client_);
            return;
        case Part::HangUp:
            send({char(IAC), char(WILL), 3, char(IAC), char(DO), 0, char(IAC), char(DO),
                  char(COMPORT)});
            send("Port already in use\r\n");
            ::close(client_);
            return;
        case Part::NotTelnet:
            send("HTTP/1.1 400 Bad Request\r\n\r\n");
            ::close(client_);
            return;
        case Part::RefuseComPort:
            send({char(IAC), char(DO), 0, char(IAC), char(WILL), 0, char(IAC), char(DONT),
                  char(COMPORT)});
            break;
        default:
            send({char(IAC), char(WILL), 3, char(IAC), char(DO), 3, char(IAC), char(DO), 0,
                  char(IAC), char(WILL), 0, char(IAC), char(DO), char(COMPORT)});
            break;
        }
        while (wait(client_)) {
            uint8_t bytes[4096];
            const ssize_t n = ::recv(client_, bytes, sizeof bytes, 0);
            if (n <= 0)
                break;
            if (!take(bytes, static_cast<size_t>(n))) {
                if (part_ == Part::FloodAfterSetup)
                    flood();
                break;
            }
        }
        ::close(client_);
    }

    // Telnet commands as fast as the client takes them, until the server is stopped or the client
    // goes: no data, no answer to anything.
    void flood() {
        std::string burst;
        for (int i = 0; i < 256; ++i)
            burst += std::string{char(IAC),  char(NOP), char(IAC), char(WONT), 99, char(IAC),
                                 char(DONT), 99,        char(IAC), char(WILL), 99};
        for (;;) {
            pollfd p[2] = {{client_, POLLIN | POLLOUT, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0)
                continue;
            if ((p[1].revents & POLLIN) != 0 || (p[0].revents & (POLLERR | POLLHUP)) != 0)
                return;
            if ((p[0].revents & POLLIN) != 0) {
                uint8_t bytes[4096];
                if (::recv(client_, bytes, sizeof bytes, MSG_DONTWAIT) == 0)
                    return;
            }
            if ((p[0].revents & POLLOUT) == 0)
                continue;
            if (::send(client_, burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    return;
            } else if (!flooded_) {
                flooded_ = true;
                flooding_.set_value();
            }
        }
    }

    // Decodes the client's bytes; false to hang up.
    bool take(const uint8_t *bytes, size_t n) {
        if (part_ == Part::Silent)
            return true;
        if (part_ == Part::RawReader) {
            for (size_t i = 0; i < n; ++i)
                onData(bytes[i]);
            return true;
        }
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = bytes[i];
            switch (state_) {
            case 0: // data
                if (b == IAC)
                    state_ = 1;
                else if (!onData(b))
                    return false;
                break;
            case 1: // after IAC
                state_ = 0;
                if (b == IAC && !onData(b))
                    return false;
                if (b >= WILL && b <= DONT)
                    state_ = 2;
                if (b == SB) {
                    sb_.clear();
                    state_ = 3;
                }
                break;
            case 2: // the option of a negotiation: the opening already agreed to ours
                state_ = 0;
                break;
            case 3: // subnegotiation
                if (b == IAC)
                    state_ = 4;
                else
                    sb_ += static_cast<char>(b);
                break;
            case 4:
                if (b == IAC) {
                    sb_ += static_cast<char>(b);
                    state_ = 3;
                } else {
                    state_ = 0;
                    onSubnegotiation();
                }
                break;
            }
        }
        return true;
    }

    void onSubnegotiation() {
        if (sb_.size() < 2 || static_cast<uint8_t>(sb_[0]) != COMPORT)
            return;
        const auto command = static_cast<uint8_t>(sb_[1]);
        std::string value = sb_.substr(2);
        if (command == 12) {
            std::lock_guard<std::mutex> lock(mutex_);
            purges_.push_back(value.empty() ? -1 : static_cast<uint8_t>(value[0]));
        }
        if (command == 5 && !value.empty() && (value[0] == 8 || value[0] == 11))
            return; // DTR and RTS: unanswered, as ser2net does
        if (command == 1 && part_ == Part::WrongBaud)
            value = std::string("\x00\x00\x25\x80", 4);
        send(std::string{char(IAC), char(SB), char(COMPORT), char(command + 100)} + Escaped(value) +
             std::string{char(IAC), char(SE)});
    }

    // The reader: a command frame gets ACK CR, a poll the reply frame, each with Telnet
    // commands between its bytes.
    bool onData(uint8_t b) {
        if (part_ == Part::CloseAfterSetup || part_ == Part::FloodAfterSetup)
            return false;
        if (frame_.empty() && b != 0x02 && b != 0x05)
            return true; // not the start of a frame or a poll
        frame_ += static_cast<char>(b);
        if (frame_ == std::string{char(0x05), char(0x0D)}) {
            frame_.clear();
            const std::string reply = Frame(ReplyText());
            if (part_ == Part::RawReader) {
                send(reply);
                return true;
            }
            send(Escaped(reply.substr(0, 2)) + std::string{char(IAC), char(NOP)} + Sb({107, 0}) +
                 Escaped(reply.substr(2, 2)) + std::string{char(IAC), char(WILL), 99} +
                 Escaped(reply.substr(4)));
            return true;
        }
        const size_t n = frame_.size();
        if (n >= 4 && frame_[0] == 0x02 && frame_[n - 3] == 0x03 && frame_[n - 1] == 0x0D) {
            const std::string text = frame_.substr(1, n - 4);
            if (Frame(text) == frame_) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    commands_.push_back(text);
                }
                frame_.clear();
                if (part_ == Part::RawReader)
                    send("\x06\r");
                else
                    send(std::string{char(0x06), char(IAC), char(NOP), char(0x0D)});
            }
        }
        return true;
    }

    Part part_;
    std::function<void()> onAccept_;
    int listen_ = -1;
    int client_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;

    std::promise<void> flooding_;
    bool flooded_ = false;

    int state_ = 0;
    std::string sb_;
    std::string frame_;

    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::vector<int> purges_;
};

} // namespace linktest
