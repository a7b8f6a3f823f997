// The HTTP server's insides, shared by its loop (server.cpp) and its reading and answering of a
// request (request.cpp).
#pragma once

#include "runner/metrics/basic_auth.h"
#include "runner/metrics/http.h"
#include "runner/metrics/server.h"
#include "runner/metrics/tls.h"

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace runner {

using Clock = std::chrono::steady_clock;

struct Connection {
    int fd = -1;
    Stream stream;       // the socket itself, or TLS over it
    std::string address; // AddressKey
    // Request: reading the head, until requestMs after the accept. Reply: sending, until replyMs
    // after the head was complete. Linger: sent and shut for writing, reading what the client
    // still sends (a body, say) and dropping it until it closes or the same deadline, so that
    // the close does not reset the connection before the client has read the reply.
    enum class State { Request, Reply, Linger } state = State::Request;
    Clock::time_point deadline;
    std::string in;       // the head so far, at most maxHead + 1 bytes
    size_t lineStart = 0; // where the line not yet ended begins
    size_t requestLineEnd = 0;
    size_t headers = 0;
    bool bodyTooLarge = false;
    // The Authorization header's value in `in`, and how many such headers came.
    size_t authStart = 0, authLength = 0, authorizations = 0;
    std::string out; // the reply
    size_t sent = 0;
    bool closeAfterReply = false; // a refused request: no linger
};

struct MetricsServer::Impl {
    Render render;
    MetricsServerLimits limits;
    int listener = -1;
    int wake[2] = {-1, -1}; // a byte written to wake[1] ends the loop
    std::thread thread;
    int port = 0;
    std::list<Connection> connections; // the oldest first
    Clock::time_point acceptPausedUntil;
    std::unique_ptr<TlsContext> tls; // --web-config's tls_server_config, nullptr: plain HTTP
    BasicAuth auth;                  // its basic_auth_users

    void run();
    void acceptAll(Clock::time_point now);
    bool makeRoom(const std::string &address);
    bool evictOldest(const std::string *address);
    bool service(Connection &c, Clock::time_point now);
    bool readRequest(Connection &c, Clock::time_point now);
    bool answer(Connection &c, Clock::time_point now);
    bool send(Connection &c, const Reply &reply, bool headOnly, bool closeAfter,
              Clock::time_point now);
    bool write(Connection &c);
    bool drain(Connection &c);
    void closeAll();
};

} // namespace runner
