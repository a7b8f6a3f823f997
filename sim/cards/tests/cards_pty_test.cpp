// The card stations inside the simulated reader, driven over a real pseudo-terminal by the
// project's link with the command texts the console sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/link.h"
#include "link/link_testing.h"
#include "sim/simulator.h"
#include "testing/scratch_dir.h"

namespace {

using qmtest::ScratchDir;

using namespace std::string_literals;

// Drives the card stations through the project's own link code against a simulator on a
// pseudo-terminal, so that the exchange and the reply texts are tested together. The fixture
// starts the simulator and opens the link to it; a test then sends command texts with exchange()
// and compares the replies. Tests that need a card in the reader call drawCardIn() first.
// sim_.control() reaches the same simulator beside the link, to set faults and query status.
constexpr uint32_t kWaitMs = 500; // the link's ACK and reply waits, shortened for the tests

class CardsOverLink : public testing::Test {
  protected:
    void SetUp() override {
        LinkSetExchangeTimeouts({kWaitMs, kWaitMs});
        std::string error;
        // The simulator starts first because CommOpen needs its slave path. A failure here skips
        // the test body, but TearDown still runs.
        ASSERT_TRUE(sim_.start(&error)) << error;
        ASSERT_EQ(CommOpen(sim_.slavePath().c_str(), 115200), LINK_OK);
    }
    void TearDown() override {
        CommClose();
        // The timeouts are held by the link, not by the fixture, so the shortened ones are
        // replaced here instead of carrying over to later tests.
        LinkSetExchangeTimeouts({});
    }

    // One exchange; the reply text, or "<error N>" for a failed exchange.
    std::string exchange(const std::string &command) {
        // The length is passed explicitly, so a NUL inside the command goes out too; the block
        // write below depends on that.
        const int sent = SendCommand(static_cast<uint32_t>(command.size()), command.data());
        if (sent != LINK_OK)
            return "<error " + std::to_string(sent) + ">";
        std::vector<char> buffer(2048);
        const int received = ReceiveResponse(buffer.data(), buffer.size());
        // Zero received bytes count as a failure too, so the result is never an empty string.
        if (received <= 0)
            return "<error " + std::to_string(received) + ">";
        return std::string(buffer.data(), static_cast<size_t>(received));
    }

    // As every auto test: entry, then the status poll until the card is in place.
    void drawCardIn() {
        ASSERT_EQ(exchange("C22").substr(0, 1), "P");
        for (int poll = 0; poll < 100; ++poll) {
            const std::string status = exchange("C10");
            // Index 4 is the second character after the echoed "P10"; shorter replies, including
            // error texts, just lead to another poll.
            if (status.size() > 4 && status[4] == '2')
                return;
        }
        FAIL() << "the card never reached its place";
    }

    qsim::Simulator sim_;
};

TEST_F(CardsOverLink, IccAutoTestCycle) {
    drawCardIn();
    const std::string atr = exchange("C81");
    EXPECT_EQ(atr, "P81003B5911008057534"
                   "94D2D494343");
    const std::string challenge = exchange("C900084000008");
    // 25 characters: "P9000", 16 hex digits for 8 bytes, and the status word, which therefore
    // starts at 21.
    EXPECT_EQ(challenge.size(), 25u);
    EXPECT_EQ(challenge.substr(21), "9000");
    EXPECT_EQ(exchange("C80"), "P8000");
    EXPECT_EQ(exchange("C30").substr(0, 1), "P");
    EXPECT_EQ(exchange("C81"), "N8160") << "the card went out with the eject";
}

TEST_F(CardsOverLink, TheLongestApduTheConsoleSends) {
    drawCardIn();
    ASSERT_EQ(exchange("C81").substr(0, 5), "P8100");
    EXPECT_EQ(exchange("C9000A4040C08F053494D41505001"), "P90009000");
    EXPECT_EQ(exchange("C9000A4020C020016"), "P90009000");
    // 256 bytes: UPDATE BINARY with 251 data bytes (the console's buffer holds 256).
    std::string data;
    for (int i = 0; i < 251; ++i)
        data += "C3";
    EXPECT_EQ(exchange("C9000D60000FB" + data), "P90009000");
    EXPECT_EQ(exchange("C9000B00000FB"), "P9000" + data + "9000");
}

TEST_F(CardsOverLink, SamNeedsNoCardInTheReader) {
    const std::string atr = exchange("C85");
    ASSERT_EQ(atr.substr(0, 7), "P85003B");
    EXPECT_EQ(exchange("C9100200000"), "P910063C3");
    EXPECT_EQ(exchange("C84"), "P8400");
    EXPECT_EQ(exchange("C910084000008"), "N9162");
}

TEST_F(CardsOverLink, RfAutoTestCycleAndWrite) {
    drawCardIn();
    EXPECT_EQ(exchange("C881"), "P8800");
    EXPECT_EQ(exchange("CQ152"), "PQ1000400");
    const std::string anticoll = exchange("CQ293");
    ASSERT_EQ(anticoll.size(), 13u);
    const std::string serial = anticoll.substr(5, 8);
    EXPECT_EQ(serial, "1A2B3C4D");
    EXPECT_EQ(exchange("CQ393" + serial), "PQ30008");
    // The key must be loaded before CQ7 authenticates with it; these twelve digits are the default
    // card's key A.
    EXPECT_EQ(exchange("CQ57A3C95E1D04B"), "PQ500");
    EXPECT_EQ(exchange("CQ76004" + serial), "PQ700");
    EXPECT_EQ(exchange("CQ80401"), "PQ800000102030405060708090A0B0C0D0E0F");
    // The console's write: 39 characters and a NUL, sent with the length 40.
    EXPECT_EQ(exchange("CQ90501" + std::string(32, '7') + '\0'), "PQ900");
    // Block 5 needs no new authentication, because blocks 4 to 7 form one sector.
    EXPECT_EQ(exchange("CQ80501"), "PQ800" + std::string(32, '7'));
    EXPECT_EQ(exchange("C880"), "P8800");
    EXPECT_EQ(exchange("C30").substr(0, 1), "P");
    EXPECT_EQ(exchange("C881"), "P8800");
    EXPECT_EQ(exchange("CQ152"), "NQ170") << "the card went out with the eject";
}

TEST_F(CardsOverLink, StationsAnswerTheControlChannel) {
    qmtest::ScratchDir dir;
    const std::string path = dir.file("card.eml");
    EXPECT_EQ(sim_.control("rf save " + path), "OK rf saved " + path);
    EXPECT_EQ(sim_.control("icc refuse once"), "OK icc refuse once");
    EXPECT_EQ(sim_.control("rf load " + path), "OK rf loaded " + path + ", UID 1A2B3C4D");
    EXPECT_EQ(sim_.control("rf load " + dir.file("none.mfd")).rfind("ERR rf load: ", 0), 0u);
    const std::string status = sim_.control("status");
    EXPECT_NE(status.find("icc: card present, unpowered, mute off, refuse once"), std::string::npos)
        << status;
    EXPECT_NE(status.find("rf: field off, card present, UID 1A2B3C4D"), std::string::npos)
        << status;
    drawCardIn();
    EXPECT_EQ(exchange("C81").substr(0, 5), "P8100");
    // The fault armed before power-on is not used up by C81; the first APDU takes it and the
    // second gets through.
    EXPECT_EQ(exchange("C900084000008"), "N9063");
    EXPECT_EQ(exchange("C900084000008").substr(0, 5), "P9000");
}

} // namespace
