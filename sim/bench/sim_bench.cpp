// How faithfully the paced simulator stands in for a real line: the program quilmark-sim,
// started with --pace BAUD, driven by the link over its pseudo-terminal, and the time of each
// whole exchange (SendCommand and ReceiveResponse) against the wire time of its bytes (10 bits a
// byte: the command frame, ACK CR, ENQ CR and the response frame).
//
//   sim_bench [exchanges per measurement at 115200 baud, default 300]
//
// Prints, per command and baud rate, the median and mean time and the median's ratio to the wire
// time. Medians, so that other work on the machine preempting a few exchanges does not decide
// them.
#include "link/link.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <numeric>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Sim {
    pid_t pid = -1;
    std::string path;
};

// Starts the simulator and reads the path it prints.
Sim Start(unsigned baud) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = QM_SIM_PROGRAM, pace = std::to_string(baud);
    std::string paceFlag = "--pace", reinsert = "--auto-reinsert";
    char *argv[] = {program.data(), paceFlag.data(), pace.data(), reinsert.data(), nullptr};
    Sim sim;
    if (::posix_spawn(&sim.pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
        sim.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
        sim.path += c;
    ::close(out[0]);
    return sim;
}

void Stop(Sim &sim) {
    if (sim.pid > 0) {
        ::kill(sim.pid, SIGTERM);
        ::waitpid(sim.pid, nullptr, 0);
    }
}

// One line of figures for count exchanges of command.
bool Measure(const std::string &command, unsigned baud, int count) {
    std::vector<double> us;
    size_t replyLength = 0;
    char reply[256];
    for (int i = 0; i < count + 5; ++i) {
        const auto start = Clock::now();
        if (SendCommand(static_cast<uint32_t>(command.size()), command.data()) != LINK_OK)
            return false;
        const int n = ReceiveResponse(reply);
        if (n <= 0)
            return false;
        const auto end = Clock::now();
        replyLength = static_cast<size_t>(n);
        if (i >= 5) // the first few warm the caches
            us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    const size_t bytes = (command.size() + 4) + 2 + 2 + (replyLength + 4);
    const double wire = static_cast<double>(bytes) * 10.0 * 1e6 / baud;
    std::sort(us.begin(), us.end());
    const double median = us[us.size() / 2];
    const double mean = std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
    std::printf("%-16s %7u %5zu %10.1f %10.1f %10.1f %7.3f\n", command.c_str(), baud, bytes, wire,
                median, mean, median / wire);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    std::printf("%-16s %7s %5s %10s %10s %10s %7s\n", "command", "baud", "bytes", "wire us",
                "median us", "mean us", "ratio");
    for (unsigned baud : {115200u, 9600u}) {
        Sim sim = Start(baud);
        if (sim.path.empty() || CommOpen(sim.path.c_str(), static_cast<int32_t>(baud)) != LINK_OK) {
            std::fprintf(stderr, "sim_bench: cannot start or open the simulator\n");
            Stop(sim);
            return 1;
        }
        const int n = baud == 115200 ? count : std::max(10, count / 6);
        bool ok = Measure("C11", baud, n) && Measure("C0032403000000", baud, n);
        CommClose();
        Stop(sim);
        if (!ok) {
            std::fprintf(stderr, "sim_bench: an exchange failed\n");
            return 1;
        }
    }
    return 0;
}
