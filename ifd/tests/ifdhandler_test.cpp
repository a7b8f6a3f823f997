// The driver's entry points as the resource manager calls them, over simulated readers on real
// pseudo-terminals.
#include "ifd/attributes.h"
#include "ifd/card_reader.h"
#include "ifd/pcsc.h"
#include "sim/simulator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr DWORD kReaderA = 0x00000, kReaderB = 0x10000; // slot 0 of readers 0 and 1
constexpr DWORD kReaderC = 0x20000;

bool Received(const qsim::Simulator &sim, const std::string &command) {
    for (const auto &text : sim.receivedCommands())
        if (text == command)
            return true;
    return false;
}

// A reader whose first status poll goes unanswered is still being opened: the calls for another
// reader are served meanwhile, and a second channel of the opening reader waits for its open.
TEST(IfdHandler, OpeningOneReaderDoesNotHoldTheOthers) {
    qsim::Simulator simA, simB;
    ASSERT_TRUE(simA.start());
    ASSERT_TRUE(simB.start());
    std::string pathB = simB.slavePath();
    ASSERT_EQ(IFDHCreateChannelByName(kReaderB, pathB.data()), IFD_SUCCESS);

    ASSERT_EQ(simA.control("fault noack always").substr(0, 2), "OK");
    std::string pathA = simA.slavePath();
    std::atomic<bool> openDone = false, secondDone = false;
    RESPONSECODE opened = IFD_SUCCESS, second = IFD_SUCCESS;
    std::thread opener([&] {
        opened = IFDHCreateChannelByName(kReaderA, pathA.data());
        openDone = true;
    });
    // The opener is inside the open once reader A has the status poll.
    for (int i = 0; i < 500 && !Received(simA, "C10"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Received(simA, "C10"));
    std::thread secondSlot([&] {
        second = IFDHCreateChannelByName(kReaderA + qifd::kSlotSam, pathA.data());
        secondDone = true;
    });

    const RESPONSECODE presence = IFDHICCPresence(kReaderB + qifd::kSlotSam);
    EXPECT_EQ(presence, IFD_ICC_PRESENT);
    EXPECT_FALSE(openDone) << "reader B waited for reader A's open";
    EXPECT_FALSE(secondDone) << "a second channel of reader A did not wait for its open";

    simA.stop(); // the unanswered poll fails at once
    opener.join();
    secondSlot.join();
    EXPECT_EQ(opened, IFD_COMMUNICATION_ERROR);
    EXPECT_NE(second, IFD_SUCCESS); // its own try finds the reader gone too
    EXPECT_EQ(IFDHICCPresence(kReaderA), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(IFDHCloseChannel(kReaderB), IFD_SUCCESS);
}

TEST(IfdVersion, FromTheVersionNumber) {
    const struct {
        const char *text;
        uint32_t version;
    } cases[] = {
        {"1.0.0", 0x01000000},
        {"2.13.7", 0x020D0007},
        {"255.255.65535", 0xFFFFFFFF},
        {"256.0.0", 0},
        {"1.256.0", 0},
        {"1.2.65536", 0},
        {"1.0", 0},
        {"1.0.0.0", 0},
        {"1..0", 0},
        {"-1.0.0", 0},
        {"1.0.0 ", 0},
        {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qifd::IfdVersion(c.text), c.version) << c.text;
    EXPECT_NE(qifd::IfdVersion(QM_VERSION), 0u) << QM_VERSION;
}

std::vector<uint8_t> Text(const std::string &text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

std::vector<uint8_t> Number(uint32_t value) {
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// What SCardGetAttrib reads beside the ATR, and the functions of the resource manager's polling
// thread.
TEST(IfdHandler, AttributesAndCardEventFunctions) {
    qsim::Simulator sim;
    ASSERT_TRUE(sim.start());
    std::string path = sim.slavePath();
    ASSERT_EQ(IFDHCreateChannelByName(kReaderC, path.data()), IFD_SUCCESS);
    const struct {
        DWORD tag;
        std::vector<uint8_t> value;
    } cases[] = {
        {SCARD_ATTR_VENDOR_NAME, Text("Varnel")},
        {SCARD_ATTR_VENDOR_IFD_TYPE, Text("Quilmark")},
        {SCARD_ATTR_VENDOR_IFD_VERSION, Number(qifd::IfdVersion(QM_VERSION))},
        {SCARD_ATTR_VENDOR_IFD_SERIAL_NO, Text(path)}, // a pty has no USB serial number
        {SCARD_ATTR_MAXINPUT, Number(261)},
    };
    for (const auto &c : cases) {
        UCHAR value[264] = {};
        DWORD length = sizeof value;
        ASSERT_EQ(IFDHGetCapabilities(kReaderC, c.tag, &length, value), IFD_SUCCESS) << c.tag;
        EXPECT_EQ(std::vector<uint8_t>(value, value + length), c.value) << c.tag;
        length = static_cast<DWORD>(c.value.size() - 1);
        EXPECT_EQ(IFDHGetCapabilities(kReaderC + 2, c.tag, &length, value),
                  IFD_ERROR_INSUFFICIENT_BUFFER)
            << c.tag;
    }
    DWORD length = 4;
    UCHAR value[4];
    EXPECT_EQ(IFDHGetCapabilities(kReaderC, SCARD_ATTR_VENDOR_IFD_SERIAL_NO + 1, &length, value),
              IFD_ERROR_TAG);

    RESPONSECODE (*wait)(DWORD, int) = nullptr;
    RESPONSECODE (*stop)(DWORD) = nullptr;
    length = sizeof wait;
    ASSERT_EQ(IFDHGetCapabilities(kReaderC, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, &length,
                                  reinterpret_cast<PUCHAR>(&wait)),
              IFD_SUCCESS);
    ASSERT_EQ(length, sizeof wait);
    length = sizeof stop;
    ASSERT_EQ(IFDHGetCapabilities(kReaderC, TAG_IFD_STOP_POLLING_THREAD, &length,
                                  reinterpret_cast<PUCHAR>(&stop)),
              IFD_SUCCESS);
    ASSERT_EQ(length, sizeof stop);
    EXPECT_EQ(IFDHICCPresence(kReaderC), IFD_ICC_NOT_PRESENT); // the card at the front gate
    EXPECT_EQ(wait(kReaderC, 1), IFD_SUCCESS);
    stop(kReaderC);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(kReaderC, 60'000), IFD_SUCCESS) << "a stop just before the wait ends it";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(wait(kReaderC + 7, 1), IFD_COMMUNICATION_ERROR) << "no such slot";
    EXPECT_EQ(IFDHCloseChannel(kReaderC), IFD_SUCCESS);
}

} // namespace
