// The link to simulated readers behind a real ser2net through this platform's port by name: the
// POSIX sockets on Linux, Winsock in the Windows build under Wine. ctest starts ser2net and its
// two simulators (scripts/ser2net-fixture.sh) and hands over the file of their URLs in
// QM_NET_URLS: rfc2217://, socket://, and a socket:// port where nothing listens.
#include "link/cancel.h"
#include "link/connection.h"
#include "link/link.h"
#include "link/port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// "rfc2217://127.0.0.1:PORT" with the host replaced.
std::string OnHost(const std::string &url, const std::string &host) {
    const size_t start = url.find("://") + 3;
    return url.substr(0, start) + host + url.substr(url.rfind(':'));
}

class NetworkReader : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *file = std::getenv("QM_NET_URLS");
        if (file == nullptr)
            GTEST_SKIP() << "no ser2net: run through ctest, which starts one";
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            urls_.push_back(line);
        ASSERT_EQ(urls_.size(), 3u) << file;
    }

    const std::string &telnet() const { return urls_[0]; }
    const std::string &raw() const { return urls_[1]; }
    const std::string &nothingListens() const { return urls_[2]; }

    std::vector<std::string> urls_;
};

// The reply to one command, or the failing result code of either half as "#code text".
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

// Both kinds of port, by address and by a name that is looked up, at two rates.
TEST_F(NetworkReader, ExchangesThroughBothKindsOfPort) {
    const std::string names[] = {telnet(), OnHost(raw(), "localhost"),
                                 OnHost(telnet(), "localhost"), raw()};
    for (const std::string &name : names) {
        for (const int32_t baud : {9600, 115200}) {
            qlink::Connection link(qlink::MakePlatformPort());
            ASSERT_EQ(link.CommOpen(name.c_str(), baud), LINK_OK)
                << name << ": " << link.LastFailure().text;
            EXPECT_EQ(Exchange(link, "C0032403000000").substr(0, 3), "P00") << name;
            for (int i = 0; i < 10; ++i)
                ASSERT_EQ(Exchange(link, "C11").substr(0, 3), "P11") << name << ", exchange " << i;
            link.CommClose();
        }
    }
}

TEST_F(NetworkReader, ARefusedConnectionSaysSo) {
    qlink::Connection link(qlink::MakePlatformPort());
    EXPECT_EQ(link.CommOpen(nothingListens().c_str(), 9600), LINK_ERR_PORT);
    const LinkFailure f = link.LastFailure();
    EXPECT_EQ(f.kind, LinkFailureKind::NotFound) << f.text;
    EXPECT_TRUE(Contains(f.text, "connection refused")) << f.text;
}

// A read waiting for a reader that says nothing ends at the stop request, long before its
// timeout: the request is watched beside the socket.
TEST_F(NetworkReader, AStopRequestEndsAReadWait) {
    std::unique_ptr<qlink::Port> port = qlink::MakePlatformPort();
    qlink::Cancel cancel;
    port->setCancel(&cancel);
    ASSERT_EQ(port->open(raw().c_str()), qlink::PortStatus::Ok) << port->failureReason();
    qlink::PortTimeouts timeouts;
    timeouts.readTotalConstantMs = 20000;
    ASSERT_EQ(port->setTimeouts(timeouts), qlink::PortStatus::Ok);
    // Requested while the read waits, or just before it starts: either way it ends at once.
    std::thread stopper([&cancel] { cancel.request(); });
    const auto start = Clock::now();
    uint8_t byte = 0;
    size_t got = 0;
    EXPECT_EQ(port->read(&byte, 1, &got), qlink::PortStatus::Cancelled);
    stopper.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    port->setCancel(nullptr);
}

} // namespace
