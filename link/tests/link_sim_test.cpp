// The link against the simulator program over this platform's serial port layer (a
// pseudo-terminal on Linux; a COM port mapped onto it under Wine). ctest starts the simulator
// with one fault rule per command C0B..C0O (cmake/SimFixture.cmake) and hands over its port and
// trace file in QM_SIM_PORT and QM_SIM_TRACE.
#include "link/link.h"
#include "link/link_testing.h"
#include "link/tests/frames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using linktest::ElapsedMs;
using Clock = std::chrono::steady_clock;

// Short exchange waits so a silent reader costs little; the interval between bytes stays 100 ms.
constexpr LinkExchangeTimeouts kShort{150, 150};

std::string Env(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

class LinkSim : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = Env("QM_SIM_PORT");
        if (port_.empty())
            GTEST_SKIP() << "no simulator: run through ctest, which starts one";
        char path[512];
        ASSERT_TRUE(CommPortPath(port_.c_str(), path, sizeof path));
        LinkUsePort(nullptr);
        LinkSetExchangeTimeouts(kShort);
        ASSERT_EQ(CommOpen(path, 115200), LINK_OK) << path;
    }
    void TearDown() override {
        CommClose();
        LinkSetExchangeTimeouts(LinkExchangeTimeouts{});
    }

    // The reply to one command, or the failing result code of either half as "#code".
    static std::string Exchange(const std::string &command) {
        const int sent = SendCommand(static_cast<uint32_t>(command.size()), command.data());
        if (sent != LINK_OK)
            return "#" + std::to_string(sent);
        char reply[256];
        const int got = ReceiveResponse(reply);
        return got > 0 ? std::string(reply, static_cast<size_t>(got)) : "#" + std::to_string(got);
    }

    std::string port_;
};

TEST_F(LinkSim, EveryFaultGivesItsResultCode) {
    struct Case {
        const char *command;
        const char *fault;
        int sendResult;
        int receiveResult; // or the reply's length
    };
    const Case cases[] = {
        {"C0A", "none", LINK_OK, 5},
        {"C0B", "noack", LINK_ERR_READ, 0},
        {"C0C", "nak", LINK_ERR_FRAME, 0},
        {"C0D", "badack", LINK_ERR_FRAME, 0},
        {"C0E", "delay-ack 400", LINK_ERR_READ, 0},
        {"C0F", "badbcc", LINK_OK, LINK_ERR_BCC},
        {"C0G", "nocr", LINK_OK, LINK_ERR_READ},
        {"C0H", "badcr", LINK_OK, LINK_ERR_WRITE},
        {"C0I", "cut", LINK_OK, LINK_ERR_READ},
        {"C0J", "garbage", LINK_OK, LINK_ERR_FRAME},
        {"C0K", "empty", LINK_OK, LINK_ERR_WRITE},
        {"C0L", "long 300", LINK_OK, LINK_ERR_OVERFLOW},
        {"C0M", "delay-resp 400", LINK_OK, LINK_ERR_READ},
        {"C0N", "slow 300", LINK_ERR_READ, 0},
        {"C0O", "refuse 6", LINK_OK, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.command) + ": " + c.fault);
        ASSERT_EQ(SendCommand(3, c.command), c.sendResult);
        if (c.sendResult != LINK_OK)
            continue;
        char reply[256];
        EXPECT_EQ(ReceiveResponse(reply), c.receiveResult);
    }
    // Whatever the faults left on the line, the next exchange is clean.
    EXPECT_EQ(Exchange("C0A"), "P0A00");
    EXPECT_EQ(Exchange("C0O"), "N0O06");
}

TEST_F(LinkSim, FramesOnTheWireAsTheSimulatorSawThem) {
    ASSERT_EQ(Exchange("C0A"), "P0A00");
    // The simulator's trace from the last time it received C0A on; each line starts with a time
    // stamp and may end with a note.
    const std::vector<std::string> expected = {
        "H>R  STX 43 30 41 ETX 31 CR  \"C0A\"",
        "R>H  ACK CR",
        "H>R  ENQ CR",
        "R>H  STX 50 30 41 30 30 ETX 22 CR",
    };
    // It writes a line after the bytes went out: wait for the last one.
    const std::string tracePath = Env("QM_SIM_TRACE");
    std::vector<std::string> seen;
    const auto start = Clock::now();
    while (ElapsedMs(start) < 3000) {
        std::ifstream trace(tracePath, std::ios::binary);
        ASSERT_TRUE(trace) << tracePath;
        seen.clear();
        for (std::string line; std::getline(trace, line);) {
            if (line.find("\"C0A\"") != std::string::npos)
                seen.clear();
            if (!seen.empty() || line.find("\"C0A\"") != std::string::npos)
                seen.push_back(line);
        }
        if (seen.size() >= expected.size())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(seen.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NE(seen[i].find(expected[i]), std::string::npos)
            << "line " << i << ": " << seen[i] << "\nwanted: " << expected[i];
    }
}

TEST_F(LinkSim, WaitsAreTheExchangeTimeouts) {
    // A silent reader: SendCommand waits ackMs plus 1 ms for each of the two bytes.
    LinkSetExchangeTimeouts({400, 150});
    auto start = Clock::now();
    EXPECT_EQ(SendCommand(3, "C0B"), LINK_ERR_READ);
    int64_t elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 400);
    EXPECT_LT(elapsed, 1400);

    // An ACK 400 ms late is in time for a longer wait.
    LinkSetExchangeTimeouts({1500, 150});
    EXPECT_EQ(Exchange("C0E"), "P0E00");

    // 300 ms between the bytes of the ACK: 100 ms after the first the interval gives up, long
    // before the wait for the ACK would.
    LinkSetExchangeTimeouts({3000, 150});
    start = Clock::now();
    EXPECT_EQ(SendCommand(3, "C0N"), LINK_ERR_READ);
    elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 100);
    EXPECT_LT(elapsed, 1500);
    EXPECT_EQ(Exchange("C0A"), "P0A00");
}

} // namespace
