// A ser2net for one test (POSIX): started with a configuration of the test's own, one accepter per
// device on a free loopback port (RFC 2217 or raw TCP), and stopped by its PID when it goes.
#pragma once

#include "testing/scratch_dir.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace qmtest {

// A loopback port free at the time of asking: bound once to find it, then let go.
inline int LoopbackPortFree() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), length);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

// True when something listens on the TCP port on 127.0.0.1 (the kernel's socket table).
inline bool LoopbackListening(int port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A")
            return true;
    }
    return false;
}

class Ser2netProcess {
  public:
    struct Device {
        bool telnet;        // an RFC 2217 accepter (else raw TCP)
        std::string device; // the terminal it serves
        int port = 0;       // its loopback port; 0: a free one
    };

    Ser2netProcess() = default;
    Ser2netProcess(const Ser2netProcess &) = delete;
    Ser2netProcess &operator=(const Ser2netProcess &) = delete;
    ~Ser2netProcess() { stop(); }

    // Starts ser2net in the foreground without UUCP lock files and waits (at most 10 s) until
    // every accepter listens; false with why (its log) when it does not.
    bool start(const std::vector<Device> &devices, std::string *why,
               const std::string &program = "/usr/sbin/ser2net") {
        std::string config;
        urls_.clear();
        ports_.clear();
        for (const Device &d : devices) {
            const int port = d.port != 0 ? d.port : FreePort();
            ports_.push_back(port);
            const std::string n = std::to_string(port);
            urls_.push_back((d.telnet ? "rfc2217://127.0.0.1:" : "socket://127.0.0.1:") + n);
            config += "connection: &c" + n + "\n  accepter: " +
                      (d.telnet ? "telnet(rfc2217),tcp,127.0.0.1," : "tcp,127.0.0.1,") + n +
                      "\n  connector: serialdev," + d.device + ",9600n81,local\n";
        }
        const std::string path = scratch_.write("ser2net.yaml", config);
        const std::string log = scratch_.file("ser2net.log");
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        const char *argv[] = {program.c_str(), "-n", "-d", "-u", "-c", path.c_str(), nullptr};
        const int rc = ::posix_spawn(&pid_, program.c_str(), &files, nullptr,
                                     const_cast<char *const *>(argv), environ);
        posix_spawn_file_actions_destroy(&files);
        if (rc != 0) {
            pid_ = -1;
            *why = "cannot start " + program;
            return false;
        }
        for (int i = 0; i < 2000; ++i) {
            if (allListening())
                return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ::poll(nullptr, 0, 5);
        }
        *why = "ser2net does not listen: " + ScratchDir::read(log);
        stop();
        return false;
    }

    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // The URL of the i-th device's accepter.
    const std::string &url(size_t i) const { return urls_.at(i); }

    static int FreePort() { return LoopbackPortFree(); }

  private:
    // True when every accepter's port listens on 127.0.0.1.
    bool allListening() const {
        for (const int port : ports_)
            if (!LoopbackListening(port))
                return false;
        return true;
    }

    ScratchDir scratch_{"qm-ser2net"};
    std::vector<std::string> urls_;
    std::vector<int> ports_;
    pid_t pid_ = -1;
};

} // namespace qmtest
