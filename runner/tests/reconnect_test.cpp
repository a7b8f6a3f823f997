// The wait for a lost port on a real pseudo-terminal: connects only to the device seen at start,
// tells of another device once, tries a dead port again, and ends on its limit or when told to.
#include "reconnect.h"

#include "pty_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each test builds a Waiter, whose constructor fills a runner::PortReturn with hooks that count
// connects and collect log lines, then gives its port to runner::WaitForReturn and compares the
// end, the tries and the lines. A pseudo-terminal's path plays the port that is there, other paths
// the one that is not. The connect and log hooks capture this, so a Waiter must stay where it was
// built: a copy's hooks would still write to the first one.
struct Waiter {
    runner::PortReturn port;
    std::vector<std::string> lines;
    int tries = 0;
    int triesToAnswer = 1; // the try that connects; 0: none does

    Waiter(const std::string &path, const std::string &serialAtStart,
           const std::string &serialNow) {
        port.name = "reader";
        port.path = path;
        port.serialAtStart = serialAtStart;
        port.options.pollMs = 1;
        port.options.timeoutSeconds = 0.05;
        // Set apart from timeoutSeconds, so the two must be changed together: the expected
        // time-out line quotes this text.
        port.options.timeoutText = "50ms";
        port.stop = [] { return false; };
        port.pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
        // The count goes up before it is compared: with triesToAnswer 3 the calls give false,
        // false, true, and with 0 none matches, since the first call already compares 1.
        port.connect = [this] { return ++tries == triesToAnswer; };
        port.log = [this](const std::string &line) { lines.push_back(line); };
        // Captured by value: the rows pass character pointers, so the parameter refers to a
        // temporary string that is gone once the constructor's full expression ends.
        port.serialAt = [serialNow](const std::string &) { return serialNow; };
    }
};

TEST(PortReturn, ConnectsOnlyWhenTheUsbSerialNumberIsTheOneSeenAtStart) {
    linktest::PtyPeer pty;
    const std::string timeoutLine =
        "reader not back within 50ms (--reconnect-timeout): the run ends";
    const struct {
        const char *atStart, *now;
        runner::WaitEnd end;
        std::vector<std::string> lines;
    } rows[] = {
        {"QM1", "QM1", runner::WaitEnd::Back, {}},
        {"", "QM2", runner::WaitEnd::Back, {}}, // not known at start: the name decides
        {"QM1", "", runner::WaitEnd::Back, {}}, // not known now
        {"", "", runner::WaitEnd::Back, {}},
        {"QM1",
         "QM2",
         runner::WaitEnd::TimedOut,
         {"Not reconnected: reader is now another device (USB serial number QM2, not QM1)",
          timeoutLine}},
    };
    for (const auto &row : rows) {
        Waiter w(pty.path(), row.atStart, row.now);
        EXPECT_EQ(runner::WaitForReturn(w.port), row.end) << row.atStart << " " << row.now;
        // Comparing the whole list also shows that the other device is told of once, although the
        // port is polled again and again until the limit.
        EXPECT_EQ(w.lines, row.lines) << row.atStart << " " << row.now;
        EXPECT_EQ(w.tries, row.end == runner::WaitEnd::Back ? 1 : 0)
            << row.atStart << " " << row.now;
    }
}

TEST(PortReturn, TriesADeadPortAgainAndWaitsForAnAbsentOne) {
    linktest::PtyPeer pty;
    linktest::TempFile notATerminal;
    {
        Waiter w(pty.path(), "", "");
        w.triesToAnswer = 3;
        EXPECT_EQ(runner::WaitForReturn(w.port), runner::WaitEnd::Back);
        EXPECT_EQ(w.tries, 3);
    }
    for (const std::string &path :
         {std::string(notATerminal.path()), std::string("/nonexistent")}) {
        Waiter w(path, "", "");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(runner::WaitForReturn(w.port), runner::WaitEnd::TimedOut) << path;
        // Only a lower bound, as a busy machine can stretch the wait but must not cut it below the
        // 0.05 s limit.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50)) << path;
        EXPECT_EQ(w.tries, 0) << path;
        EXPECT_EQ(w.lines.size(), 1u) << path;
    }
}

TEST(PortReturn, StopEndsTheWaitWithoutALimit) {
    Waiter w("/nonexistent", "", "");
    w.port.options.timeoutSeconds = 0;
    int looks = 0;
    // With the limit off, this hook alone ends the wait: it gives false ten times and true on the
    // eleventh look.
    w.port.stop = [&looks] { return ++looks > 10; };
    EXPECT_EQ(runner::WaitForReturn(w.port), runner::WaitEnd::Stopped);
    EXPECT_TRUE(w.lines.empty());
}

} // namespace
