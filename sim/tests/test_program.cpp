// The quilmark-sim program: its path line, the published link, the control socket, the options
// it refuses, and a clean exit on SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "link/link.h"
#include "link/link_testing.h"

// POSIX leaves this declaration to the program; it hands the test's environment on to the spawned
// child.
extern char **environ;

namespace {

// The descriptors are the read ends of two pipes and belong to the holder of the Child. Wait
// closes them once the process has ended, so its output has to be read before that.
struct Child {
    pid_t pid = -1;
    int out = -1; // its standard output
    int err = -1; // its standard error
};

Child Spawn(const std::vector<std::string> &args) {
    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of the child, apart from the copies that adddup2
    // puts on 1 and 2, which stay open across the exec.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char *> argv;
    std::string program = QM_SIM_PROGRAM;
    argv.push_back(program.data());
    // argv holds plain char pointers into these strings, so the copies must stay alive and
    // unchanged until posix_spawn has returned.
    std::vector<std::string> copies = args;
    for (std::string &arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    Child child;
    EXPECT_EQ(::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ),
              0);
    // The parent's write ends are closed next. If they stayed open, a read would not see the end
    // of the stream when the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    child.out = out[0];
    child.err = err[0];
    return child;
}

// Everything up to the first newline, or up to the end of the stream or 5 s.
std::string ReadLine(int fd) {
    // Reads one byte at a time so that nothing after the newline is taken from fd: Ask calls this
    // again on the same socket for the next answer. The newline is not returned, so an empty
    // result can mean an empty line, a closed stream or a timeout.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms brings the loop back to its deadline even when no byte
        // comes.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char c;
        if (::read(fd, &c, 1) != 1 || c == '\n')
            break;
        line += c;
    }
    return line;
}

// Polls for up to 500 * 10 ms, 5 s, and returns the exit status, or 128 plus the signal number: a
// child that SIGTERM simply killed gives 143, so a 0 after SIGTERM means it ended by itself. A
// child still running after that is killed and reaped, and the result is -1.
int Wait(Child &child) {
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
            ::close(child.out);
            ::close(child.err);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, &status, 0);
    return -1;
}

// Sends all lines in one write and then reads one answer for each newline sent. It returns the
// answers joined with newlines, or "no connection" when the socket cannot be reached.
std::string Ask(const std::string &socketPath, const std::string &lines) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return "no connection";
    }
    EXPECT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    size_t expected = static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
    std::string answers;
    while (static_cast<size_t>(std::count(answers.begin(), answers.end(), '\n')) < expected) {
        std::string line = ReadLine(fd);
        // An empty result means that no answer came in time or that the peer closed. The answers
        // so far are returned, and the caller's comparison fails on what is absent.
        if (line.empty())
            break;
        answers += line + "\n";
    }
    ::close(fd);
    return answers;
}

bool Exists(const std::string &path) {
    // lstat looks at the link itself; stat would follow it and report a link with a vanished
    // target as absent.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST(Program, ServesPublishesAndExitsCleanly) {
    std::string dir = testing::TempDir();
    std::string link = dir + "qm_sim_test_link." + std::to_string(::getpid());
    std::string socket = dir + "qm_sim_test_ctl." + std::to_string(::getpid());
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink("/nonexistent", link.c_str()), 0) << "a stale link is replaced";
    Child child = Spawn({"--link", link, "--control", socket, "--polls", "0", "--fault",
                         "refuse cmd C65", "--auto-reinsert"});
    // The path line also tells that the simulator is up: the link is read, and the line opened,
    // only after it has arrived.
    std::string path = ReadLine(child.out);
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    char target[256] = {};
    // readlink adds no terminator; the zeroed array and the byte held back supply it.
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(path, target);

    LinkSetExchangeTimeouts({1000, 1000});
    ASSERT_EQ(CommOpen(link.c_str(), 9600), LINK_OK);
    char reply[64];
    ASSERT_EQ(SendCommand(3, "C65"), LINK_OK);
    // The result is the length of the reply text, 5 for "N6599": N, the command's 65 and the code
    // 99 that a refuse fault uses when no number is given.
    EXPECT_EQ(ReceiveResponse(reply), 5);
    EXPECT_STREQ(reply, "N6599");
    CommClose();
    LinkSetExchangeTimeouts({});

    // Five lines, so five answers. The unknown command and the overlong line each get an ERR, and
    // the later lines must still be answered on the same connection. Searching with a leading
    // newline makes sure the text starts an answer.
    std::string answers =
        Ask(socket, "status\nbogus\n" + std::string(2000, 'x') + "\nfaults\nline\n");
    EXPECT_NE(answers.find("polls=0 reinsert=on"), std::string::npos) << answers;
    EXPECT_NE(answers.find("\nERR unknown command 'bogus'"), std::string::npos) << answers;
    EXPECT_NE(answers.find("\nERR line longer than"), std::string::npos) << answers;
    EXPECT_NE(answers.find("\nOK commands=1 total=1 refuse=1\n"), std::string::npos) << answers;
    // The line carried STX C65 ETX BCC CR and ENQ CR in, ACK CR and STX N6599 ETX BCC CR out.
    EXPECT_NE(answers.find("\nOK in=9 out=11 commands=1\n"), std::string::npos) << answers;

    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(Wait(child), 0);
    EXPECT_FALSE(Exists(link)) << "the link is removed on exit";
    EXPECT_FALSE(Exists(socket)) << "the socket is removed on exit";
}

// Each case starts a process that must end by itself with the given status and name the reason on
// its first error line. In this table 2 stands for a malformed command line and 1 for a value or
// file that is refused.
TEST(Program, RefusesBadOptions) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    std::string file = testing::TempDir() + "qm_sim_test_file." + std::to_string(::getpid());
    {
        FILE *f = std::fopen(file.c_str(), "w");
        ASSERT_TRUE(f);
        std::fclose(f);
    }
    // The link points at an ordinary file, so its refusal can only come from the link itself and
    // not from the target's type.
    const std::string fifo = file + ".fifo", link = file + ".link";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    const Case cases[] = {
        {{"--bogus"}, 2, "unknown option --bogus"},
        {{"--link"}, 2, "--link needs a value"},
        {{"--pace", "fast"}, 2, "--pace takes a baud rate"},
        {{"--pace=0"}, 2, "--pace takes a baud rate"},
        {{"--pace", "1"}, 2, "--pace takes a baud rate from 50"},
        {{"--pace", "49"}, 2, "--pace takes a baud rate from 50"},
        {{"--fault", "bogus"}, 1, "unknown fault kind"},
        {{"--polls", "-1"}, 1, "polls takes a number"},
        {{"--tracks", "/nonexistent/tracks"}, 1, "cannot open"},
        {{"--link", file}, 1, "exists and is not a symbolic link"},
        {{"--control", file}, 1, "exists and is not a socket"},
        // Files the simulator reads or writes are regular files, never reached through a link.
        {{"--tracks", testing::TempDir()}, 1, "not a regular file"},
        {{"--tracks", fifo}, 1, "not a regular file"},
        {{"--trace", fifo}, 1, "not a regular file"},
        {{"--trace", link}, 1, "a symbolic link, refused"},
        {{"--trace", testing::TempDir()}, 1, "Is a directory"},
    };
    for (const Case &c : cases) {
        Child child = Spawn(c.args);
        // The message is read before Wait, which closes the pipe. Were an option accepted by
        // mistake, the simulator would keep running; both calls then time out and Wait returns -1,
        // which matches no case.
        std::string message = ReadLine(child.err);
        EXPECT_EQ(Wait(child), c.status) << testing::PrintToString(c.args);
        EXPECT_NE(message.find(c.message), std::string::npos)
            << message << " (expected: " << c.message << ")";
    }
    std::remove(file.c_str());
    std::remove(fifo.c_str());
    std::remove(link.c_str());
    Child help = Spawn({"--help"});
    EXPECT_EQ(ReadLine(help.out).rfind("usage: quilmark-sim", 0), 0u);
    EXPECT_EQ(Wait(help), 0);
}

// A control command naming a file that would block a reader (a FIFO without a writer, the
// simulator's own terminal) is refused at once, and the line is served meanwhile.
TEST(Program, FilesThatWouldBlockAreRefusedWhileTheLineIsServed) {
    const std::string dir = testing::TempDir();
    const std::string socket = dir + "qm_sim_block_ctl." + std::to_string(::getpid());
    const std::string fifo = dir + "qm_sim_block_fifo." + std::to_string(::getpid());
    // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Child child = Spawn({"--control", socket, "--auto-reinsert"});
    const std::string slave = ReadLine(child.out);
    ASSERT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;

    std::string answers;
    // The control requests run beside the exchange on the line, so a simulator stuck on either
    // file would fail to answer in time below. The thread writes answers through a reference, so
    // the string is read only after the join.
    std::thread asker(
        [&] { answers = Ask(socket, "mag tracks " + fifo + "\nmag tracks " + slave + "\n"); });
    LinkSetExchangeTimeouts({1000, 1000});
    ASSERT_EQ(CommOpen(slave.c_str(), 9600), LINK_OK);
    const auto start = std::chrono::steady_clock::now();
    char reply[64];
    EXPECT_EQ(SendCommand(3, "C11"), LINK_OK);
    EXPECT_EQ(ReceiveResponse(reply), 5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    CommClose();
    LinkSetExchangeTimeouts({});
    asker.join();
    EXPECT_EQ(answers,
              "ERR " + fifo + ": not a regular file\nERR " + slave + ": not a regular file\n");

    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(Wait(child), 0) << "ends on SIGTERM";
    std::remove(fifo.c_str());
}

namespace {

// Reads fd until text holds needle, or for at most 5 s.
bool ReadUntil(int fd, std::string &text, std::string_view needle) {
    // Appends to text whatever arrives, including bytes beyond the needle, and searches the whole
    // text again each time, so a needle split over two reads is found. On false, through timeout,
    // end of stream or error, text still holds what came.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buffer[65536];
    while (text.find(needle) == std::string::npos) {
        // The time left is worked out anew for each poll, so a steady trickle of bytes cannot
        // stretch the 5 s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        text.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

} // namespace

// The trace of -v goes to standard error. Nobody reads that pipe here, so it is full after its
// 64 KiB: the simulator still answers the line and the control socket, counts the trace lines it
// dropped, and once the pipe is read again writes what waited and how many lines were lost.
TEST(Program, VerboseTraceIntoAnUnreadPipeNeverHoldsTheLine) {
    const std::string dir = testing::TempDir();
    const std::string socket = dir + "qm_sim_verbose_ctl." + std::to_string(::getpid());
    Child child = Spawn({"-v", "--control", socket});
    const std::string slave = ReadLine(child.out);
    ASSERT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;

    // Each "help" puts its whole answer, about 400 bytes, into the trace: 2 MiB in all.
    const int control = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    ASSERT_EQ(::connect(control, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // One request and one answer per round, with a fresh string, so no answer is left over for the
    // next round. A simulator blocked on its full standard error would stop answering, and the
    // round would fail after 5 s.
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(::write(control, "help\n", 5), 5);
        std::string answer;
        ASSERT_TRUE(ReadUntil(control, answer, "\n")) << "no answer to help number " << i;
        ASSERT_EQ(answer.rfind("OK status", 0), 0u) << answer;
    }
    ::close(control);

    LinkSetExchangeTimeouts({1000, 1000});
    ASSERT_EQ(CommOpen(slave.c_str(), 9600), LINK_OK);
    char reply[64];
    EXPECT_EQ(SendCommand(3, "C11"), LINK_OK);
    EXPECT_EQ(ReceiveResponse(reply), 5);
    CommClose();
    LinkSetExchangeTimeouts({});

    const std::string status = Ask(socket, "status\n");
    const size_t at = status.find("; trace: ");
    ASSERT_NE(at, std::string::npos) << status;
    // The number starts after the 9 characters of "; trace: ", and stoul stops at the first
    // non-digit. At about 400 bytes per answer, 64 KiB hold some 160 of them; even with a backlog
    // of the same size most of the 5000 must be lost.
    EXPECT_GT(std::stoul(status.substr(at + 9)), 4000u) << status;

    // Standard error is read here for the first time; until now the pipe has stayed full.
    std::string trace;
    EXPECT_TRUE(ReadUntil(child.err, trace, " trace lines dropped: standard error was not read\n"))
        << trace.substr(trace.size() > 2000 ? trace.size() - 2000 : 0);
    EXPECT_LE(trace.size(), 2 * 65536 + 200u) << "the pipe's 64 KiB, the backlog and the count";

    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(Wait(child), 0);
}
