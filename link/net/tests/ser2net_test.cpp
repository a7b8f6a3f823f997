// The link through a real ser2net: the test writes ser2net a configuration of its own with an
// RFC 2217 accepter and a raw TCP accepter on free loopback ports, each serving the terminal of a
// simulated reader in this process, starts it and stops it by its PID. Each accepter has a reader
// of its own, so a connection ser2net is still closing on one never makes the other busy.
#include "link/connection.h"
#include "link/link.h"
#include "link/net/port_net.h"
#include "link/port_advice.h"
#include "sim/simulator.h"
#include "testing/scratch_dir.h"
#include "testing/ser2net_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

using qmtest::LoopbackListening;
using qmtest::LoopbackPortFree;

// True when something listens on the TCP port on any local address, IPv4 or IPv6.
bool ListeningAnywhere(int port) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(path);
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, address, remote, state;
            fields >> slot >> address >> remote >> state;
            if (address.size() > 5 && address.ends_with(suffix) && state == "0A")
                return true;
        }
    }
    return false;
}

// Starts program with argv, its standard output and error appended to log; -1 on failure.
pid_t Spawn(const std::vector<std::string> &args, const std::string &log) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0].c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    return rc == 0 ? pid : -1;
}

// The line speed the reader's terminal has now, as ser2net set it.
speed_t LineSpeed(const std::string &terminal) {
    const int fd = ::open(terminal.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    const bool ok = fd >= 0 && ::tcgetattr(fd, &t) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok ? ::cfgetospeed(&t) : B0;
}

class Ser2netLink : public ::testing::Test {
  protected:
    void SetUp() override {
        for (qsim::Simulator *sim : {&telnetReader_, &rawReader_}) {
            std::string error;
            ASSERT_TRUE(sim->start(&error)) << error;
        }
        config_ = scratch_.write("ser2net.yaml", "connection: &rfc2217\n"
                                                 "  accepter: telnet(rfc2217),tcp,127.0.0.1," +
                                                     std::to_string(telnetPort_) +
                                                     "\n"
                                                     "  connector: serialdev," +
                                                     telnetReader_.slavePath() +
                                                     ",9600n81,local\n"
                                                     "connection: &raw\n"
                                                     "  accepter: tcp,127.0.0.1," +
                                                     std::to_string(rawPort_) +
                                                     "\n"
                                                     "  connector: serialdev," +
                                                     rawReader_.slavePath() + ",9600n81,local\n");
        startSer2net();
    }

    void TearDown() override { stopSer2net(); }

    // Starts ser2net in the foreground (-n), its debug output (-d) in the scratch folder,
    // without UUCP lock files (-u), and waits until both accepters listen.
    void startSer2net() {
        const std::string log = scratch_.file("ser2net.log");
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        const char *argv[] = {QM_SER2NET, "-n", "-d", "-u", "-c", config_.c_str(), nullptr};
        const int rc = ::posix_spawn(&pid_, QM_SER2NET, &files, nullptr,
                                     const_cast<char *const *>(argv), environ);
        posix_spawn_file_actions_destroy(&files);
        ASSERT_EQ(rc, 0) << "cannot start " << QM_SER2NET << ": " << std::strerror(rc);
        // ser2net says nothing when it is ready: its listening sockets are looked for in the
        // kernel's table, at most 10 s.
        for (int i = 0;
             i < 2000 && !(LoopbackListening(telnetPort_) && LoopbackListening(rawPort_)); ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                FAIL() << "ser2net ended at once: " << qmtest::ScratchDir::read(log);
            }
            ::poll(nullptr, 0, 5);
        }
        ASSERT_TRUE(LoopbackListening(telnetPort_) && LoopbackListening(rawPort_))
            << "ser2net does not listen: " << qmtest::ScratchDir::read(log);
    }

    void stopSer2net() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::string url(const char *scheme, int port) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
    }

    qmtest::ScratchDir scratch_{"qm-ser2net"};
    qsim::Simulator telnetReader_, rawReader_;
    const int telnetPort_ = LoopbackPortFree();
    const int rawPort_ = LoopbackPortFree();
    std::string config_;
    pid_t pid_ = -1;
};

// The reply to one command, or the failing result code of either half as "#code".
std::string Exchange(qlink::Connection &link, const std::string &command) {
    const int sent = link.SendCommand(static_cast<uint32_t>(command.size()), command.data());
    if (sent != LINK_OK)
        return "#" + std::to_string(sent) + " " + link.LastFailure().text;
    char reply[256];
    const int got = link.ReceiveResponse(reply);
    if (got <= 0)
        return "#" + std::to_string(got) + " " + link.LastFailure().text;
    return std::string(reply, static_cast<size_t>(got));
}

TEST_F(Ser2netLink, ExchangesThroughBothKindsOfPort) {
    const struct {
        std::string url;
        qsim::Simulator &reader;
    } ports[] = {{url("rfc2217", telnetPort_), telnetReader_},
                 {url("socket", rawPort_), rawReader_}};
    for (const auto &p : ports) {
        // The platform's port by name, as every program opens one.
        qlink::Connection link(qlink::MakePlatformPort());
        ASSERT_EQ(link.CommOpen(p.url.c_str(), 9600), LINK_OK)
            << p.url << ": " << link.LastFailure().text;
        EXPECT_EQ(Exchange(link, "C0032403000000").substr(0, 3), "P00") << p.url;
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(Exchange(link, "C11").substr(0, 3), "P11") << p.url << ", exchange " << i;
        link.CommClose();
        const std::vector<std::string> received = p.reader.receivedCommands();
        ASSERT_EQ(received.size(), 21u) << p.url;
        EXPECT_EQ(received.front(), "C0032403000000");
        EXPECT_EQ(received.back(), "C11");
    }
}

TEST_F(Ser2netLink, TheRateAskedForReachesTheReadersLine) {
    const std::string telnet = url("rfc2217", telnetPort_);
    for (const auto &[baud, speed] :
         {std::pair{115200, B115200}, std::pair{9600, B9600}, std::pair{57600, B57600}}) {
        qlink::Connection link(qlink::MakePlatformPort());
        ASSERT_EQ(link.CommOpen(telnet.c_str(), baud), LINK_OK) << link.LastFailure().text;
        EXPECT_EQ(LineSpeed(telnetReader_.slavePath()), speed) << baud;
        // The simulator's own account of its line.
        const std::string status = telnetReader_.control("status");
        EXPECT_NE(status.find("; line: " + std::to_string(baud) + " 8N1"), std::string::npos)
            << status;
        EXPECT_EQ(Exchange(link, "C11").substr(0, 3), "P11") << baud;
    }
}

TEST_F(Ser2netLink, ARawPortIsNoRfc2217Server) {
    // The answers' wait shortened: a raw port never answers, so this costs 300 ms, not 3 s.
    qlink::Connection link(qlink::MakeNetworkPort({2000, 300}));
    const std::string wrong = url("rfc2217", rawPort_);
    EXPECT_EQ(link.CommOpen(wrong.c_str(), 9600), LINK_ERR_PORT);
    const LinkFailure f = link.LastFailure();
    EXPECT_EQ(f.kind, LinkFailureKind::NotSerial) << f.text;
    EXPECT_TRUE(Contains(f.text, "no Telnet answer")) << f.text;
    EXPECT_TRUE(Contains(qlink::FailureLine(f, wrong.c_str()), "socket://")) << f.text;
}

TEST_F(Ser2netLink, ASecondClientFindsThePortBusy) {
    const std::string telnet = url("rfc2217", telnetPort_);
    qlink::Connection first(qlink::MakePlatformPort()), second(qlink::MakePlatformPort());
    ASSERT_EQ(first.CommOpen(telnet.c_str(), 9600), LINK_OK) << first.LastFailure().text;
    EXPECT_EQ(second.CommOpen(telnet.c_str(), 9600), LINK_ERR_PORT);
    const LinkFailure f = second.LastFailure();
    EXPECT_EQ(f.kind, LinkFailureKind::Busy) << f.text;
    EXPECT_TRUE(Contains(f.text, "Port already in use")) << f.text;
    EXPECT_EQ(Exchange(first, "C11").substr(0, 3), "P11");
}

// ser2net stopped in the middle of a run: the port is gone, as an unplugged adapter is, nobody
// answers while it is down, and the same name connects again once it is back.
TEST_F(Ser2netLink, AStoppedServerIsGoneAndComesBack) {
    for (const char *scheme : {"rfc2217", "socket"}) {
        const std::string name = url(scheme, scheme[0] == 'r' ? telnetPort_ : rawPort_);
        qlink::Connection link(qlink::MakePlatformPort());
        ASSERT_EQ(link.CommOpen(name.c_str(), 9600), LINK_OK) << link.LastFailure().text;
        ASSERT_EQ(Exchange(link, "C11").substr(0, 3), "P11");

        // Its sockets closed when it ended: the purge before the command finds the connection
        // closed, and the command is not written.
        stopSer2net();
        EXPECT_EQ(link.SendCommand(3, "C11"), LINK_ERR_WRITE) << name;
        const LinkFailure gone = link.LastFailure();
        EXPECT_EQ(gone.kind, LinkFailureKind::Gone) << name << ": " << gone.text;
        EXPECT_TRUE(Contains(qlink::FailureLine(gone, name.c_str()), name + " went away"));

        EXPECT_EQ(link.CommOpen(name.c_str(), 9600), LINK_ERR_PORT);
        const LinkFailure down = link.LastFailure();
        EXPECT_EQ(down.kind, LinkFailureKind::NotFound) << down.text;
        EXPECT_TRUE(Contains(down.text, "connection refused")) << down.text;

        startSer2net();
        ASSERT_EQ(link.CommOpen(name.c_str(), 9600), LINK_OK) << link.LastFailure().text;
        EXPECT_EQ(Exchange(link, "C11").substr(0, 3), "P11") << name;
    }
}

// A reader exported as a lab's exporter exports a serial device: ser2net started with exactly the
// command line the exporter gives it (YAML on the command line, -Y, for ser2net 4.2 and later:
// an RFC 2217 accepter in server mode on every address, the device opened without a UUCP lock at
// 9600n81 ignoring the modem lines, up to 10 connections), and the URL it hands out.
TEST(LabExporter, ItsRfc2217PortServesTheReader) {
    qmtest::ScratchDir scratch("qm-exporter");
    qsim::Simulator reader;
    std::string error;
    ASSERT_TRUE(reader.start(&error)) << error;
    const int port = LoopbackPortFree();
    const std::string log = scratch.file("ser2net.log");
    const pid_t pid = Spawn(
        {QM_SER2NET, "-d", "-n", "-Y",
         "connection: &con01#  accepter: telnet(rfc2217,mode=server),tcp," + std::to_string(port),
         "-Y", "  connector: serialdev(nouucplock=true)," + reader.slavePath() + ",9600n81,local",
         "-Y", "  options:", "-Y", "    max-connections: 10"},
        log);
    ASSERT_GT(pid, 0) << "cannot start " << QM_SER2NET;
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    } stop{pid};
    for (int i = 0; i < 2000 && !ListeningAnywhere(port); ++i) {
        int status = 0;
        ASSERT_NE(::waitpid(pid, &status, WNOHANG), pid)
            << "ser2net ended at once: " << qmtest::ScratchDir::read(log);
        ::poll(nullptr, 0, 5);
    }
    ASSERT_TRUE(ListeningAnywhere(port)) << qmtest::ScratchDir::read(log);

    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(port);
    for (const int baud : {9600, 115200}) {
        qlink::Connection link(qlink::MakePlatformPort());
        ASSERT_EQ(link.CommOpen(url.c_str(), baud), LINK_OK) << link.LastFailure().text;
        EXPECT_EQ(LineSpeed(reader.slavePath()), baud == 9600 ? B9600 : B115200);
        EXPECT_EQ(Exchange(link, "C0032403000000").substr(0, 3), "P00");
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(Exchange(link, "C11").substr(0, 3), "P11") << baud << ", exchange " << i;
    }
    EXPECT_EQ(reader.receivedCommands().size(), 22u);
}

} // namespace
