// The driver's entry points as the resource manager calls them, over simulated readers on real
// pseudo-terminals.
#include "card_reader.h"
#include "pcsc.h"
#include "simulator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

constexpr DWORD kReaderA = 0x00000, kReaderB = 0x10000; // slot 0 of readers 0 and 1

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

} // namespace
