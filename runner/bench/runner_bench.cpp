// The headless runner's own cost and its memory over a long run, against the simulator program
// (quilmark-sim, unpaced) on a pseudo-terminal:
//
//   runner_bench [exchanges, default 1000000]
//
// 1. The link alone: the ICC auto test's commands in its order (C22, C10 until the card is in
//    place, C81, C80, C30) as plain SendCommand/ReceiveResponse calls on a connection of its own,
//    for a few seconds; the mean time per exchange.
// 2. quilmark-autotest --test icc --tick-ms 0 with --log, --report, --csv, --junit and --html for
//    at least the given number of exchanges; its mean time per exchange (wall time over the
//    exchanges its report counts), and its resident memory sampled every 100 ms: the growth from
//    the sample at 10 % of the run to the largest one after it.
//
// 3. Three rounds of --test icc and of --sequence with the ICC test's sequence file
//    (sequence/builtin/icc.toml), a fifth of the exchanges each, in turn: the same commands
//    through the file's table. The best wall and processor time per exchange of each side.
//
// It prints both times, their ratio, the processor time per exchange of each (which a busy
// machine disturbs less than the wall time), the memory figures, and the sequence run's times
// against the built-in test's. quilmark-sim and
// quilmark-autotest are taken from the build tree beside this program. Build everything in release
// for figures.
#include "link/connection.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string BuildDir() {
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? size_t(n) : 0);
    path = path.substr(0, path.rfind('/')); // runner/bench or runner
    return path.substr(0, path.rfind("/runner"));
}

pid_t Spawn(const std::vector<std::string> &args, int stdoutFd) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

long RssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

bool Exchange(qlink::Connection &link, const char *command, char *reply, size_t capacity,
              int *length) {
    int r = link.SendCommand(uint32_t(std::strlen(command)), command);
    if (r == 0)
        r = link.ReceiveResponse(reply, capacity);
    *length = r;
    return r > 0;
}

double CpuUs(const rusage &u) {
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The ICC test's commands without the test: mean microseconds per exchange over seconds, wall
// time and (in cpuUs) the process's own processor time.
double LinkAlone(const std::string &port, double seconds, double *cpuUs) {
    qlink::Connection link(qlink::MakePlatformPort());
    if (link.CommOpen(port.c_str(), 9600) != 0)
        return -1;
    char reply[512];
    int r = 0;
    Exchange(link, "C0032403000000", reply, sizeof reply, &r);
    uint64_t exchanges = 0;
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        for (const char *c : {"C22", "C10"}) {
            Exchange(link, c, reply, sizeof reply, &r);
            ++exchanges;
        }
        for (int polls = 0; polls < 1000 && !(r > 4 && reply[4] == '2'); ++polls) {
            Exchange(link, "C10", reply, sizeof reply, &r);
            ++exchanges;
        }
        for (const char *c : {"C81", "C80", "C30"}) {
            Exchange(link, c, reply, sizeof reply, &r);
            ++exchanges;
        }
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    *cpuUs = (CpuUs(after) - CpuUs(before)) / double(exchanges);
    link.CommClose();
    return us / double(exchanges);
}

// One run of quilmark-autotest with every report, for the cycles: its wall and processor time
// per exchange (over the exchanges its report counts) and its resident memory sampled every
// 100 ms (the sample at 10 % of the run and the largest after it).
struct Measured {
    bool ok = false;
    long long exchanges = 0;
    double wallUs = 0, cpuUs = 0;
    long baseKiB = 0, peakKiB = 0;
};

Measured RunRunner(const std::string &autotest, const std::string &port,
                   const std::vector<std::string> &what, const std::string &prefix,
                   long long cycles) {
    std::vector<std::string> args = {autotest, "--port", port};
    args.insert(args.end(), what.begin(), what.end());
    for (const std::string &a :
         {std::string("--tick-ms"), std::string("0"), std::string("--cycles"),
          std::to_string(cycles), std::string("--log"), prefix + ".log", std::string("--report"),
          prefix + ".json", std::string("--csv"), prefix + ".csv", std::string("--junit"),
          prefix + ".xml", std::string("--html"), prefix + ".html"})
        args.push_back(a);
    Measured m;
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t runPid = Spawn(args, devNull);
    close(devNull);
    const auto start = Clock::now();
    std::vector<long> rss;
    int status = 0;
    rusage runUsage{};
    while (wait4(runPid, &status, WNOHANG, &runUsage) == 0) {
        rss.push_back(RssKiB(runPid));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double wallUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count();

    // The exchanges the runner counted, from its report.
    std::ifstream json(prefix + ".json");
    std::string text((std::istreambuf_iterator<char>(json)), std::istreambuf_iterator<char>());
    const size_t at = text.find("\"exchanges\":");
    m.exchanges = at == std::string::npos ? 0 : std::atoll(text.c_str() + at + 12);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || m.exchanges <= 0) {
        std::fprintf(stderr, "runner_bench: the run %s failed (status %d, %lld exchanges)\n",
                     what.back().c_str(), status, m.exchanges);
        return m;
    }
    m.ok = true;
    m.wallUs = wallUs / double(m.exchanges);
    m.cpuUs = CpuUs(runUsage) / double(m.exchanges);
    size_t warm = rss.size() / 10;
    m.baseKiB = m.peakKiB = warm < rss.size() ? rss[warm] : 0;
    for (size_t i = warm; i < rss.size(); ++i)
        if (rss[i] > m.peakKiB)
            m.peakKiB = rss[i];
    return m;
}

} // namespace

int main(int argc, char **argv) {
    const long long target = argc > 1 ? std::atoll(argv[1]) : 1000000;
    const std::string build = BuildDir();
    const std::string sim = build + "/sim/quilmark-sim";
    const std::string autotest = build + "/runner/quilmark-autotest";
    char folderTemplate[] = "/tmp/runner_bench.XXXXXX";
    const char *folder = mkdtemp(folderTemplate);
    if (!folder || target <= 0) {
        std::fprintf(stderr, "runner_bench: usage: runner_bench [exchanges]\n");
        return 2;
    }

    int out[2];
    if (pipe(out) != 0)
        return 1;
    const pid_t simPid = Spawn({sim, "--auto-reinsert"}, out[1]);
    close(out[1]);
    if (simPid < 0) {
        std::fprintf(stderr, "runner_bench: cannot start %s\n", sim.c_str());
        return 1;
    }
    std::string port;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        port += c;

    double linkCpuUs = 0;
    const double linkUs = LinkAlone(port, 5.0, &linkCpuUs);

    const std::string dir = folder;
    // About 7 exchanges a cycle (entry, 3 polls, power on, power down, eject).
    const long long cycles = target / 7 + 1;
    const Measured builtin = RunRunner(autotest, port, {"--test", "icc"}, dir + "/test", cycles);
    // The same test from its sequence file: the same commands, through the file's table. Runs of
    // the two alternate, a fifth of the length each, and the best of each counts: a machine that
    // is busy meanwhile slows one run, not one side.
    Measured bestBuiltin, bestSequence;
    for (int round = 0; round < 3; ++round) {
        const Measured b = RunRunner(autotest, port, {"--test", "icc"},
                                     dir + "/test" + std::to_string(round), cycles / 5 + 1);
        const Measured q = RunRunner(autotest, port, {"--sequence", QM_ICC_SEQUENCE},
                                     dir + "/sequence" + std::to_string(round), cycles / 5 + 1);
        if (!b.ok || !q.ok)
            return 1;
        std::printf("round %d:           built-in %.1f us (processor %.1f us), sequence %.1f us "
                    "(processor %.1f us) per exchange\n",
                    round + 1, b.wallUs, b.cpuUs, q.wallUs, q.cpuUs);
        for (auto [best, m] : {std::pair{&bestBuiltin, &b}, std::pair{&bestSequence, &q}}) {
            if (!best->ok || m->wallUs < best->wallUs)
                best->wallUs = m->wallUs;
            if (!best->ok || m->cpuUs < best->cpuUs)
                best->cpuUs = m->cpuUs;
            best->ok = true;
            best->exchanges += m->exchanges;
        }
    }
    kill(simPid, SIGTERM);
    waitpid(simPid, nullptr, 0);
    if (!builtin.ok || linkUs <= 0)
        return 1;

    std::printf("link alone:        %.1f us per exchange (ICC commands, quilmark-sim unpaced)\n",
                linkUs);
    std::printf("quilmark-autotest: %.1f us per exchange over %lld exchanges, every report on\n",
                builtin.wallUs, builtin.exchanges);
    std::printf("runner / link:     %.3f (%+.1f %%)\n", builtin.wallUs / linkUs,
                (builtin.wallUs / linkUs - 1) * 100);
    std::printf("processor time:    link alone %.1f us, quilmark-autotest %.1f us per exchange "
                "(%.3f)\n",
                linkCpuUs, builtin.cpuUs, builtin.cpuUs / linkCpuUs);
    std::printf("resident memory:   %.1f MiB at 10 %% of the run, %.1f MiB at most after it "
                "(growth %.2f MiB)\n",
                double(builtin.baseKiB) / 1024, double(builtin.peakKiB) / 1024,
                double(builtin.peakKiB - builtin.baseKiB) / 1024);
    std::printf("--sequence icc.toml: %.1f us per exchange, best of 3 runs (built-in %.1f us: "
                "%+.1f %%)\n",
                bestSequence.wallUs, bestBuiltin.wallUs,
                (bestSequence.wallUs / bestBuiltin.wallUs - 1) * 100);
    std::printf("  processor time:  %.1f us per exchange, best of 3 (built-in %.1f us: %+.1f %%)\n",
                bestSequence.cpuUs, bestBuiltin.cpuUs,
                (bestSequence.cpuUs / bestBuiltin.cpuUs - 1) * 100);
    std::printf("reports in %s\n", folder);
    return 0;
}
