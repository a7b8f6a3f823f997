// The control socket of the simulator: a UNIX stream socket at a path, its owner's only, taking
// one line in and giving one line out on up to kMaxClients connections at once. It is served
// from its owner's poll loop and never blocks: a connection that completes no line within the
// idle limit is closed to make room.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <vector>

namespace qsim {

class ControlServer {
  public:
    using Clock = std::chrono::steady_clock;
    using Answer = std::function<std::string(const std::string &line)>;
    static constexpr size_t kMaxClients = 64;

    ControlServer() = default;
    ~ControlServer() { close(); }
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Creates the socket at path (a socket left over from an earlier run, that nobody answers
    // on, is replaced; anything else there is refused). Returns an error text, empty on success.
    std::string open(const std::string &path, std::chrono::milliseconds idleLimit, size_t lineMax);
    // Closes every connection and removes the socket.
    void close();

    // Appends the descriptors to poll (the socket, then one per connection).
    void addPollFds(std::vector<pollfd> &fds) const;
    // Serves what poll reported for the descriptors addPollFds appended (fds starts with them):
    // new connections, lines (each answered by answer), hang-ups, and idle connections.
    void serve(std::span<const pollfd> fds, const Answer &answer);
    // When the next idle connection is to be closed (nothing without connections).
    std::optional<Clock::time_point> nextIdleClose() const;

  private:
    struct Client {
        int fd = -1;
        std::string buffer;
        bool overlong = false;  // the current line has grown too long and is being skipped
        Clock::time_point idle; // connected, or answered its last line, at this time
    };
    void accept();
    bool serveClient(Client &client, const Answer &answer);

    int listener_ = -1;
    std::string path_;
    std::chrono::milliseconds idleLimit_{5000};
    size_t lineMax_ = 1024;
    std::vector<Client> clients_;
};

} // namespace qsim
