// Network ports against a fake RFC 2217 server in process: names, the exchanges with Telnet
// commands and 0xFF bytes inside the frames, and each way the setup or the connection fails,
// with the reason the link gives for it.
#include "link/cancel.h"
#include "link/connection.h"
#include "link/link.h"
#include "link/net/net_socket.h"
#include "link/net/port_net.h"
#include "link/net/tests/fake_com_server.h"
#include "link/port_advice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using linktest::FakeComServer;
using Part = FakeComServer::Part;

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

std::string Url(const char *scheme, const std::string &host, int port) {
    return std::string(scheme) + "://" + host + ":" + std::to_string(port);
}

// A loopback port nothing listens on: bound once to find it free, then let go.
int UnusedPort() {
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

TEST(NetworkPortName, IsSplitOrRefusedWithAReason) {
    const struct {
        const char *name;
        bool ok;
        bool telnet;
        const char *host;
        const char *port;
    } cases[] = {
        {"rfc2217://127.0.0.1:2217", true, true, "127.0.0.1", "2217"},
        {"socket://reader-7.lab.example:4001", true, false, "reader-7.lab.example", "4001"},
        {"RFC2217://[::1]:65535", true, true, "::1", "65535"},
        {"socket://[fe80::1%eth0]:1", true, false, "fe80::1%eth0", "1"},
        {"rfc2217://host:02217", true, true, "host", "2217"},
        {"rfc2217://host", false, false, "", ""},
        {"rfc2217://:2217", false, false, "", ""},
        {"rfc2217://::1:2217", false, false, "", ""},
        {"rfc2217://[::1]2217", false, false, "", ""},
        {"rfc2217://[::1:2217", false, false, "", ""},
        {"rfc2217://host:0", false, false, "", ""},
        {"rfc2217://host:65536", false, false, "", ""},
        {"rfc2217://host:99999999999999999999", false, false, "", ""},
        {"rfc2217://host:22x", false, false, "", ""},
        {"rfc2217://host:", false, false, "", ""},
        {"rfc2217://ho st:2217", false, false, "", ""},
        {"rfc2217://user@host:2217", false, false, "", ""},
        {"rfc2217://host:2217/", false, false, "", ""},
        {"rfc2217://host:2217?ign_set_control", false, false, "", ""},
        {"telnet://host:23", false, false, "", ""},
        {"/dev/ttyUSB0", false, false, "", ""},
    };
    for (const auto &c : cases) {
        qlink::NetworkPortName parts;
        std::string why;
        EXPECT_EQ(qlink::ParseNetworkPortName(c.name, &parts, &why), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_FALSE(why.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(parts.telnet, c.telnet) << c.name;
        EXPECT_EQ(parts.host, c.host) << c.name;
        EXPECT_EQ(parts.port, c.port) << c.name;
    }
    // A name of 300 characters is refused, not cut.
    const std::string longName = "rfc2217://" + std::string(300, 'a') + ":1";
    qlink::NetworkPortName parts;
    std::string why;
    EXPECT_FALSE(qlink::ParseNetworkPortName(longName.c_str(), &parts, &why));

    // The reasons say what is wrong, and never repeat a user part, which may hold a password;
    // nor does a line shown for the name.
    const struct {
        const char *name;
        const char *why;
    } reasons[] = {
        {"rfc2217://user:secret@host:4001", "a user name or password (before '@')"},
        {"socket://secret@[::1]:4001", "a user name or password (before '@')"},
        {"rfc2217://host:4001?logging=debug", "nothing may follow the port number"},
        {"rfc2217://host:4001/", "nothing may follow the port number"},
        {"rfc2217://::1:2217", "an IPv6 address goes in brackets"},
        {"rfc2217://host:65536", "the port number must be 1 to 65535"},
    };
    for (const auto &r : reasons) {
        EXPECT_FALSE(qlink::ParseNetworkPortName(r.name, &parts, &why)) << r.name;
        EXPECT_TRUE(Contains(why, r.why)) << r.name << ": " << why;
        EXPECT_FALSE(Contains(why, "secret")) << why;
        const std::string shown = qlink::PortNameToShow(r.name);
        EXPECT_FALSE(Contains(shown, "secret")) << shown;
        LinkFailure f;
        f.kind = LinkFailureKind::NotFound;
        const std::string line = qlink::FailureLine(f, r.name);
        EXPECT_FALSE(Contains(line, "secret")) << line;
    }
    EXPECT_EQ(qlink::PortNameToShow("rfc2217://user:secret@host:4001"), "rfc2217://***@host:4001");
    // A password may hold what ends a URL's authority; all of it up to the last '@' goes.
    for (const char *name : {"socket://u:se/cret@h:4001", "socket://u:se?cret@h:4001",
                             "socket://u:se#cr@et@h:4001:eject=front"}) {
        EXPECT_FALSE(Contains(qlink::PortNameToShow(name), "se")) << name;
        EXPECT_FALSE(qlink::ParseNetworkPortName(name, &parts, &why)) << name;
    }
    for (const char *name : {"socket://host:4001", "/dev/ttyUSB0", "socket://h:1:trace=/a@b"})
        EXPECT_EQ(qlink::PortNameToShow(name), name);

    // The names pass the operator's port names through unchanged.
    for (const char *name :
         {"rfc2217://127.0.0.1:2217", "socket://[::1]:4001", "Socket://host:1"}) {
        char path[LINK_PORT_PATH_BUFFER];
        ASSERT_TRUE(CommPortPath(name, path, sizeof path)) << name;
        EXPECT_STREQ(path, name);
    }
}

// The exchanges through the platform's port by name, the way every program opens a port: the
// reader's frames hold 0xFF bytes and the server puts Telnet commands between their bytes.
TEST(NetworkPort, ExchangesCarryEveryByteValueBothWays) {
    const struct {
        const char *host;
        bool ipv6;
    } hosts[] = {{"127.0.0.1", false}, {"localhost", false}, {"[::1]", true}};
    for (const auto &h : hosts) {
        FakeComServer server(Part::Reader, h.ipv6);
        qlink::Connection link(qlink::MakePlatformPort());
        const std::string url = Url("rfc2217", h.host, server.port());
        ASSERT_EQ(link.CommOpen(url.c_str(), 115200), LINK_OK)
            << url << ": " << link.LastFailure().text;
        const std::string command("C\xFF\x31\xFF\xFF", 5);
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(link.SendCommand(static_cast<uint32_t>(command.size()), command.data()),
                      LINK_OK)
                << url << ": " << link.LastFailure().text;
            char reply[64];
            const int n = link.ReceiveResponse(reply);
            ASSERT_EQ(n, static_cast<int>(FakeComServer::ReplyText().size()))
                << url << ": " << link.LastFailure().text;
            EXPECT_EQ(std::string(reply, static_cast<size_t>(n)), FakeComServer::ReplyText());
        }
        link.CommClose();
        EXPECT_EQ(server.commands(), std::vector<std::string>(2, command)) << url;
        // Each exchange's purge of both buffers is one PURGE-DATA of both.
        const std::vector<int> purges = server.purges();
        ASSERT_FALSE(purges.empty());
        for (int p : purges)
            EXPECT_EQ(p, 3);
    }
}

TEST(NetworkPort, RawSocketPassesBytesAsTheyAre) {
    FakeComServer server(Part::RawReader);
    qlink::Connection link(qlink::MakePlatformPort());
    const std::string url = Url("socket", "127.0.0.1", server.port());
    ASSERT_EQ(link.CommOpen(url.c_str(), 9600), LINK_OK) << link.LastFailure().text;
    const std::string command("C\xFF\x31", 3);
    EXPECT_EQ(link.SendCommand(3, command.data()), LINK_OK) << link.LastFailure().text;
    char reply[64];
    const int n = link.ReceiveResponse(reply);
    ASSERT_GT(n, 0) << link.LastFailure().text;
    EXPECT_EQ(std::string(reply, static_cast<size_t>(n)), FakeComServer::ReplyText());
    link.CommClose();
    EXPECT_EQ(server.commands(), std::vector<std::string>{command});
}

// Every way the setup fails: the result code, the kind, the reason's words and the line a
// program shows.
TEST(NetworkPort, FailedSetupsSayWhy) {
    const struct {
        const char *name;
        Part part;
        LinkFailureKind kind;
        const char *text;
        const char *line;
    } cases[] = {
        {"silent server", Part::Silent, LinkFailureKind::NotSerial, "no Telnet answer",
         "no RFC 2217 server at"},
        {"option declined", Part::RefuseComPort, LinkFailureKind::NotSerial,
         "refused the Com Port Control option", "no RFC 2217 server at"},
        {"another rate", Part::WrongBaud, LinkFailureKind::BaudRate,
         "configure: server refused a setting: baud rate 115200 (it answered 9600)",
         "the server refused a setting"},
        {"hung up", Part::HangUp, LinkFailureKind::Busy,
         "closed the connection during setup, saying \"Port already in use\"", "busy:"},
        {"another protocol", Part::NotTelnet, LinkFailureKind::NotSerial,
         "without a word of Telnet, saying \"HTTP/1.1 400 Bad Request\"", "no RFC 2217 server at"},
    };
    for (const auto &c : cases) {
        FakeComServer server(c.part);
        // The answers' wait shortened: a silent server costs 200 ms, not 3 s.
        qlink::Connection link(qlink::MakeNetworkPort({2000, 200}));
        const std::string url = Url("rfc2217", "127.0.0.1", server.port());
        EXPECT_EQ(link.CommOpen(url.c_str(), 115200), LINK_ERR_PORT) << c.name;
        const LinkFailure f = link.LastFailure();
        EXPECT_EQ(f.kind, c.kind) << c.name << ": " << LinkFailureKindName(f.kind);
        EXPECT_TRUE(Contains(f.text, c.text)) << c.name << ": " << f.text;
        const std::string line = qlink::FailureLine(f, url.c_str());
        EXPECT_TRUE(Contains(line, c.line)) << c.name << ": " << line;
        EXPECT_TRUE(Contains(line, url)) << c.name << ": " << line;
    }
}

TEST(NetworkPort, NoServerIsNotFound) {
    const int unused = UnusedPort();
    const struct {
        std::string url;
        const char *text;
    } cases[] = {
        {Url("rfc2217", "127.0.0.1", unused), "open: connection refused by 127.0.0.1:"},
        {Url("socket", "[::1]", unused), "open: connection refused by [::1]:"},
        {"rfc2217://no-such-host.invalid:2217", "open: name not resolved: no-such-host.invalid"},
        {"rfc2217://reader", "open: no port number"},
    };
    for (const auto &c : cases) {
        qlink::Connection link(qlink::MakePlatformPort());
        EXPECT_EQ(link.CommOpen(c.url.c_str(), 9600), LINK_ERR_PORT) << c.url;
        const LinkFailure f = link.LastFailure();
        EXPECT_EQ(f.kind, LinkFailureKind::NotFound) << c.url << ": " << f.text;
        EXPECT_TRUE(Contains(f.text, c.text)) << c.url << ": " << f.text;
        const std::string line = qlink::FailureLine(f, c.url.c_str());
        EXPECT_TRUE(Contains(line, "cannot reach " + c.url)) << line;
        // The port closed again: an exchange finds none.
        EXPECT_EQ(link.SendCommand(3, "C11"), LINK_ERR_WRITE);
    }
}

TEST(NetworkPort, AServerThatGoesAwayIsGone) {
    FakeComServer server(Part::CloseAfterSetup);
    qlink::Connection link(qlink::MakePlatformPort());
    const std::string url = Url("rfc2217", "127.0.0.1", server.port());
    ASSERT_EQ(link.CommOpen(url.c_str(), 9600), LINK_OK) << link.LastFailure().text;
    // The command goes out; the server hangs up instead of answering.
    EXPECT_EQ(link.SendCommand(3, "C11"), LINK_ERR_READ);
    LinkFailure f = link.LastFailure();
    EXPECT_EQ(f.kind, LinkFailureKind::Gone) << f.text;
    EXPECT_TRUE(Contains(f.text, "read: connection")) << f.text;
    EXPECT_TRUE(Contains(qlink::FailureLine(f, url.c_str()), url + " went away"));
    // It stays gone until the port is opened again.
    char reply[16];
    EXPECT_LT(link.ReceiveResponse(reply), 0);
    EXPECT_EQ(link.LastFailure().kind, LinkFailureKind::Gone) << link.LastFailure().text;
}

TEST(NetworkPort, AStopRequestEndsTheWaitForTheServer) {
    qlink::Cancel cancel;
    FakeComServer server(Part::Silent, false, [&cancel] { cancel.request(); });
    // The production waits: only the request can end this one early.
    qlink::Connection link(qlink::MakeNetworkPort());
    link.SetCancel(&cancel);
    const std::string url = Url("rfc2217", "127.0.0.1", server.port());
    EXPECT_EQ(link.CommOpen(url.c_str(), 9600), LINK_ERR_PORT);
    EXPECT_EQ(link.LastFailure().kind, LinkFailureKind::Cancelled) << link.LastFailure().text;
    link.SetCancel(nullptr);
}

// A program that tries again and again (the window's reconnect) bounds the setup waits for those
// tries; the port's own waits come back when the bound is lifted. The platform's port by name
// hands the bound to the network port it makes later.
TEST(NetworkPort, TheSetupWaitsTakeABoundAndGiveItBack) {
    FakeComServer server(Part::Silent);
    qlink::Connection link(qlink::MakePlatformPort());
    const std::string url = Url("rfc2217", "127.0.0.1", server.port());
    link.LimitSetupWaits(200);
    EXPECT_EQ(link.CommOpen(url.c_str(), 9600), LINK_ERR_PORT);
    EXPECT_TRUE(Contains(link.LastFailure().text, "within 0.2 s")) << link.LastFailure().text;
    link.LimitSetupWaits(0);
    qlink::Connection own(qlink::MakeNetworkPort({5000, 300}));
    EXPECT_EQ(own.CommOpen(url.c_str(), 9600), LINK_ERR_PORT);
    EXPECT_TRUE(Contains(own.LastFailure().text, "within 0.3 s")) << own.LastFailure().text;
    own.LimitSetupWaits(100);
    EXPECT_EQ(own.CommOpen(url.c_str(), 9600), LINK_ERR_PORT);
    EXPECT_TRUE(Contains(own.LastFailure().text, "within 0.1 s")) << own.LastFailure().text;
}

// A server that sends nothing but Telnet commands, as fast as it can, holds no wait past its
// deadline or its stop request: not the setup's wait for the answers, not a read's.
TEST(NetworkPort, TelnetCommandsAloneHoldNoWait) {
    const auto elapsedMs = [](int64_t since) { return (qlink::net::NowNs() - since) / 1000000; };
    {
        FakeComServer server(Part::TelnetFlood);
        auto port = qlink::MakeNetworkPort({2000, 200});
        const std::string url = Url("rfc2217", "127.0.0.1", server.port());
        ASSERT_EQ(port->open(url.c_str()), qlink::PortStatus::Ok) << port->failureReason();
        const int64_t start = qlink::net::NowNs();
        EXPECT_EQ(port->configure(9600), qlink::PortStatus::Unsupported);
        EXPECT_LT(elapsedMs(start), 1500) << "the 200 ms wait for the answers";
        EXPECT_TRUE(Contains(port->failureReason(), "no Telnet answer")) << port->failureReason();
    }
    {
        FakeComServer server(Part::TelnetFlood);
        auto port = qlink::MakeNetworkPort(); // the production waits: only the request ends it
        const std::string url = Url("rfc2217", "127.0.0.1", server.port());
        ASSERT_EQ(port->open(url.c_str()), qlink::PortStatus::Ok) << port->failureReason();
        server.waitFlooding();
        qlink::Cancel cancel;
        cancel.request();
        port->setCancel(&cancel);
        const int64_t start = qlink::net::NowNs();
        EXPECT_EQ(port->configure(9600), qlink::PortStatus::Cancelled) << port->failureReason();
        EXPECT_LT(elapsedMs(start), 1500);
        port->setCancel(nullptr);
    }
    FakeComServer server(Part::FloodAfterSetup);
    qlink::Cancel cancel;
    auto port = qlink::MakeNetworkPort({2000, 2000});
    port->setCancel(&cancel);
    const std::string url = Url("rfc2217", "127.0.0.1", server.port());
    ASSERT_EQ(port->open(url.c_str()), qlink::PortStatus::Ok) << port->failureReason();
    ASSERT_EQ(port->configure(9600), qlink::PortStatus::Ok) << port->failureReason();
    qlink::PortTimeouts timeouts;
    timeouts.readTotalConstantMs = 200;
    timeouts.writeTotalConstantMs = 1000;
    ASSERT_EQ(port->setTimeouts(timeouts), qlink::PortStatus::Ok);
    size_t n = 0;
    const uint8_t command = 0x05;
    ASSERT_EQ(port->write(&command, 1, &n), qlink::PortStatus::Ok);
    server.waitFlooding();
    uint8_t byte = 0;
    for (int i = 0; i < 3; ++i) {
        const int64_t start = qlink::net::NowNs();
        EXPECT_EQ(port->read(&byte, 1, &n), qlink::PortStatus::Timeout);
        EXPECT_EQ(n, 0u);
        EXPECT_LT(elapsedMs(start), 1500) << "the 200 ms read timeout";
    }
    timeouts.readTotalConstantMs = 600000;
    ASSERT_EQ(port->setTimeouts(timeouts), qlink::PortStatus::Ok);
    cancel.request();
    const int64_t start = qlink::net::NowNs();
    EXPECT_EQ(port->read(&byte, 1, &n), qlink::PortStatus::Cancelled);
    EXPECT_LT(elapsedMs(start), 1500);
    port->setCancel(nullptr);
}

// The threads of this process, as /proc lists them.
size_t ThreadCount() {
    size_t n = 0;
    if (DIR *tasks = ::opendir("/proc/self/task")) {
        while (const dirent *e = ::readdir(tasks))
            n += e->d_name[0] != '.';
        ::closedir(tasks);
    }
    return n;
}

// A name server that never answers (resolver_netns.sh puts one in /etc/resolv.conf, with the
// resolver's own waits far longer than the port's): each lookup ends at the port's deadline or
// on a stop request, and leaves no thread and no process behind, however often it is tried.
TEST(NameLookup, ASilentNameServerCostsTheDeadlineAndLeavesNothingBehind) {
    if (std::getenv("QM_SILENT_NAME_SERVER") == nullptr)
        GTEST_SKIP() << "run by resolver_netns.sh, in a namespace with a silent name server";
    const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << errno;
    const size_t threads = ThreadCount();
    auto port = qlink::MakeNetworkPort({300, 300});
    for (int i = 0; i < 5; ++i) {
        const int64_t start = qlink::net::NowNs();
        EXPECT_EQ(port->open("rfc2217://reader.lab.example:4001"), qlink::PortStatus::NoDevice);
        const int64_t ms = (qlink::net::NowNs() - start) / 1000000;
        EXPECT_TRUE(Contains(port->failureReason(), "name not resolved in time: reader.lab"))
            << port->failureReason();
        EXPECT_GE(ms, 290);
        EXPECT_LT(ms, 1500) << "the 300 ms wait for the name and the connection";
        EXPECT_EQ(ThreadCount(), threads) << "after try " << i;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a process left after try " << i;
    }
    qlink::Cancel cancel;
    cancel.request();
    port->setCancel(&cancel);
    const int64_t start = qlink::net::NowNs();
    EXPECT_EQ(port->open("rfc2217://reader.lab.example:4001"), qlink::PortStatus::Cancelled);
    EXPECT_LT((qlink::net::NowNs() - start) / 1000000, 250);
    port->setCancel(nullptr);
    EXPECT_EQ(ThreadCount(), threads);
    ::close(server);
}

} // namespace
