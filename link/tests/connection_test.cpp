// Connections side by side: each has its own port, waits and state, and neither touches the
// process-wide connection under the free functions.
#include "link/connection.h"
#include "link/tests/pty_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using linktest::ElapsedMs;
using linktest::Frame;
using linktest::kAck;
using linktest::PtyPeer;

TEST(Connection, TwoReadersInterleavedOnTheirOwnPorts) {
    PtyPeer peerA, peerB;
    qlink::Connection a(qlink::MakePlatformPort()), b(qlink::MakePlatformPort());
    ASSERT_EQ(a.CommOpen(peerA.path().c_str(), 115200), LINK_OK);
    ASSERT_EQ(b.CommOpen(peerB.path().c_str(), 115200), LINK_OK);
    // The same device twice is refused: the open is exclusive per port, not per process.
    qlink::Connection again(qlink::MakePlatformPort());
    EXPECT_EQ(again.CommOpen(peerA.path().c_str(), 115200), LINK_ERR_PORT);

    std::thread readers([&] {
        EXPECT_EQ(peerA.readFrame(), Frame("C30"));
        EXPECT_EQ(peerB.readFrame(), Frame("C31"));
        peerB.send(kAck);
        peerA.send(kAck);
        (void)peerB.read(2);
        peerB.send(Frame("P3100"));
        (void)peerA.read(2);
        peerA.send(Frame("P3000"));
    });
    std::thread sendA([&] { EXPECT_EQ(a.SendCommand(3, "C30"), LINK_OK); });
    EXPECT_EQ(b.SendCommand(3, "C31"), LINK_OK);
    sendA.join();
    char replyA[16], replyB[16];
    EXPECT_EQ(b.ReceiveResponse(replyB), 5);
    EXPECT_EQ(a.ReceiveResponse(replyA), 5);
    readers.join();
    EXPECT_STREQ(replyA, "P3000");
    EXPECT_STREQ(replyB, "P3100");

    // The process-wide connection has no port open and kept its waits.
    EXPECT_EQ(SendCommand(3, "C30"), LINK_ERR_WRITE);
    EXPECT_EQ(LinkGetExchangeTimeouts().ackMs, LinkExchangeTimeouts{}.ackMs);
}

TEST(Connection, WaitsAreSetPerConnection) {
    PtyPeer peerA, peerB;
    qlink::Connection a(qlink::MakePlatformPort()), b(qlink::MakePlatformPort());
    ASSERT_EQ(a.CommOpen(peerA.path().c_str(), 115200), LINK_OK);
    ASSERT_EQ(b.CommOpen(peerB.path().c_str(), 115200), LINK_OK);
    a.SetExchangeTimeouts({100, 100});
    b.SetExchangeTimeouts({400, 400});
    for (auto [connection, lowMs, highMs] : {std::tuple{&a, 90, 350}, std::tuple{&b, 390, 1500}}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(connection->SendCommand(3, "C30"), LINK_ERR_READ); // silent reader
        const auto ms = ElapsedMs(start);
        EXPECT_GE(ms, lowMs);
        EXPECT_LT(ms, highMs);
    }
    // Closing one leaves the other open; a closed connection reports the missing port.
    a.CommClose();
    EXPECT_EQ(a.SendCommand(3, "C30"), LINK_ERR_WRITE);
    b.SetExchangeTimeouts({50, 50});
    EXPECT_EQ(b.SendCommand(3, "C30"), LINK_ERR_READ);
}

} // namespace
