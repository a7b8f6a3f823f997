// The session over a port in memory, with the system's view of the port (a device there, its USB
// serial number) put in: the connect sequence's lines and numbers for each outcome, the look that
// comes back only to the device seen at connect, the wait that tries a dead port again without
// logging it twice, and the bookkeeping of a loss.
#include "session/session.h"

#include "link/port_advice.h"
#include "link/port_memory.h"
#include "link/tests/frames.h"
#include "protocol/logtext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using qsession::Sight;
using qsession::WaitEnd;

const std::string kNak = "\x15\r";
const std::string kAnswer = linktest::kAck + linktest::Frame("P0000");

// The log: lines as written, notices marked "! ", the caller's gone hook marked "(gone)".
struct Lines final : qsession::Log {
    std::vector<std::string> lines;
    int number = 0;
    bool tellGone = true;
    void line(std::string_view text) override { lines.emplace_back(text); }
    void notice(std::string_view text) override { lines.push_back("! " + std::string(text)); }
    int &messageNo() override { return number; }
    bool portGone() override {
        lines.emplace_back("(gone)");
        return tellGone;
    }
};

// A session on a memory port whose device is there or not, with a USB serial number.
struct Reader {
    qlink::MemoryPort port;
    qlink::Connection link{port};
    Lines log;
    bool present = true;
    std::string serial;
    qlink::PortIdentity identity; // what is at the port's name
    int looks = 0;
    qsession::Session session{link, log, options()};

    qsession::Options options() {
        qsession::Options o;
        o.pollMs = 1;
        o.present = [this](const std::string &) { return ++looks, present; };
        o.serialAt = [this](const std::string &) { return serial; };
        o.identityAt = [this](const std::string &) { return identity; };
        return o;
    }
    static qsession::Target target() { return {"reader", "", 9600, ""}; }
    // Connects to a reader that answers, and learns its serial number; the lines are dropped.
    void connected(const std::string &serialAtConnect) {
        port.feed(kAnswer);
        ASSERT_TRUE(session.connect(target()).ok());
        serial = serialAtConnect;
        session.rememberDevice();
        log.lines.clear();
        port.clearWritten();
    }
};

std::string Set(int n, const char *baud, bool ok) {
    return logtext::SetLine(n, "reader", baud, ok);
}
std::string Result(int n, int result) {
    return logtext::ResultLine(n, logtext::kInitLabel, result);
}
const std::string kHostOut = logtext::HostLine(logtext::kHostOut, "C0032403000000", 14);
const std::string kHostIn = logtext::HostLine(logtext::kHostIn, "P0000", 5);

TEST(SessionConnect, EachOutcomeWritesItsLinesInTheWindowsOrder) {
    enum Play { Answer, Nak, OpenBusy, WriteGone };
    const struct {
        const char *what;
        Play play;
        qsession::Target target;
        bool explain, tellGone;
        int open, init;
        // The lines; "reason" stands for the reason line of the failure.
        std::vector<std::string> lines;
    } rows[] = {
        {"answered",
         Answer,
         Reader::target(),
         true,
         true,
         0,
         5,
         {Set(0, "9600", true), "", Result(1, 5), kHostOut, kHostIn}},
        {"the rate as typed",
         Answer,
         {"reader", "", 1200, "01200"},
         true,
         true,
         0,
         5,
         {Set(0, "01200", true), "", Result(1, 5), kHostOut, kHostIn}},
        {"refused",
         Nak,
         Reader::target(),
         true,
         true,
         0,
         LINK_ERR_FRAME,
         {Set(0, "9600", true), "", Result(1, LINK_ERR_FRAME), "reason"}},
        {"refused, unexplained",
         Nak,
         Reader::target(),
         false,
         true,
         0,
         LINK_ERR_FRAME,
         {Set(0, "9600", true), "", Result(1, LINK_ERR_FRAME)}},
        {"busy",
         OpenBusy,
         Reader::target(),
         true,
         true,
         LINK_ERR_PORT,
         0,
         {Set(0, "9600", false), "reason"}},
        {"no device path",
         Answer,
         {std::string("rea\0der", 7), "", 9600, ""},
         true,
         true,
         LINK_ERR_PORT,
         0,
         {logtext::SetLine(0, std::string("rea\0der", 7), "9600", false)}},
        {"gone, told by the caller",
         WriteGone,
         Reader::target(),
         true,
         true,
         0,
         LINK_ERR_WRITE,
         {Set(0, "9600", true), "(gone)", "", Result(1, LINK_ERR_WRITE)}},
        {"gone, not told",
         WriteGone,
         Reader::target(),
         true,
         false,
         0,
         LINK_ERR_WRITE,
         {Set(0, "9600", true), "(gone)", "", Result(1, LINK_ERR_WRITE), "reason"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        qlink::MemoryPort port;
        qlink::Connection link(port);
        Lines log;
        log.tellGone = row.tellGone;
        qsession::Options options;
        options.explainFailures = row.explain;
        qsession::Session session(link, log, options);
        if (row.play == Answer)
            port.feed(kAnswer);
        else if (row.play == Nak)
            port.feed(kNak);
        else if (row.play == OpenBusy)
            port.failOpen(qlink::PortStatus::Busy);
        else
            port.failWrites(qlink::PortStatus::Gone);

        const qsession::Attempt a = session.connect(row.target);
        std::vector<std::string> expected = row.lines;
        for (std::string &line : expected)
            if (line == "reason")
                line = qlink::FailureLine(link.LastFailure(), session.devicePath().c_str());
        EXPECT_EQ(log.lines, expected);
        EXPECT_EQ(a.open, row.open);
        EXPECT_EQ(a.init, row.init);
        EXPECT_EQ(a.ok(), row.init > 0);
        EXPECT_EQ(session.connected(), a.ok());
        EXPECT_EQ(session.gone(), row.play == WriteGone);
        EXPECT_EQ(log.number, row.open == 0 ? 2 : 1);
        EXPECT_EQ(a.readerInit, a.ok() ? "P0000" : "");
        EXPECT_EQ(a.reasonLine.empty(),
                  std::find(row.lines.begin(), row.lines.end(), "reason") == row.lines.end());
        EXPECT_EQ(session.devicePath().empty(), row.play == Answer && row.open != 0);
        // The init command went out only on a port that opened.
        EXPECT_EQ(port.written().find("C0032403000000") != std::string::npos,
                  row.open == 0 && row.play != WriteGone);
    }
}

TEST(SessionLook, ComesBackOnlyToTheDeviceSeenAtConnect) {
    const std::string other =
        "! Not reconnected: reader is now another device (USB serial number QM2, not QM1)";
    const struct {
        const char *atConnect, *now;
        Sight sight;
        std::vector<std::string> lines; // the reconnect line is checked apart
    } rows[] = {
        {"QM1", "QM1", Sight::Back, {Set(0, "9600", true), "", Result(1, 5), kHostOut, kHostIn}},
        {"", "QM2", Sight::Back, {Set(0, "9600", true), "", Result(1, 5), kHostOut, kHostIn}},
        {"QM1", "", Sight::Back, {Set(0, "9600", true), "", Result(1, 5), kHostOut, kHostIn}},
        {"QM1", "QM2", Sight::OtherDevice, {other}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.atConnect) + " then " + row.now);
        Reader r;
        r.connected(row.atConnect);
        r.log.number = 0;
        r.serial = row.now;
        r.port.feed(kAnswer);
        EXPECT_EQ(r.session.look(Reader::target), row.sight);
        std::vector<std::string> lines = r.log.lines;
        if (row.sight == Sight::Back) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().rfind("! Reconnected to reader after ", 0), 0u) << lines.back();
            lines.pop_back();
        } else {
            EXPECT_EQ(r.port.written(), "") << "sent to another device";
        }
        EXPECT_EQ(lines, row.lines);
    }
}

// A pseudo-terminal that went away comes back only through a link made since: under its freed
// number (or the same old link to it) it may be another program's terminal, which gets not a
// byte. One that stayed (the reader stopped answering) is tried again as it is.
TEST(SessionLook, APseudoTerminalComesBackOnlyThroughANewLink) {
    const std::string other = "! " + qlink::OtherTerminalLine("reader");
    const struct {
        bool ptyAtOpen;
        const char *linksAtOpen, *linksNow;
        Sight sight;
    } rows[] = {
        {true, "", "", Sight::OtherDevice},     // the freed number itself
        {true, "L1", "L1", Sight::OtherDevice}, // the old link to it
        {true, "L1", "", Sight::OtherDevice},   // the number, the link gone
        {true, "L1", "L2", Sight::Back},        // its program published a new terminal
        {false, "", "", Sight::Back},           // not a pseudo-terminal: as before
    };
    {
        Reader r;
        r.identity = {true, true, ""};
        r.connected("");
        r.port.feed(kAnswer);
        EXPECT_EQ(r.session.look(Reader::target), Sight::Back) << "a terminal that stayed";
    }
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.linksAtOpen) + " then " + row.linksNow);
        Reader r;
        r.identity = {true, row.ptyAtOpen, row.linksAtOpen};
        r.connected("");
        r.present = false; // the terminal went away
        EXPECT_EQ(r.session.look(Reader::target), Sight::Absent);
        r.present = true;
        r.identity = {true, true, row.linksNow};
        r.port.feed(kAnswer);
        EXPECT_EQ(r.session.look(Reader::target), row.sight);
        if (row.sight == Sight::OtherDevice) {
            EXPECT_EQ(r.port.written(), "") << "sent to another program's terminal";
            EXPECT_EQ(r.session.look(Reader::target), row.sight);
            EXPECT_EQ(r.log.lines, std::vector<std::string>{other}) << "told once";
        }
    }
}

TEST(SessionLook, TellsOfEachOtherDeviceOnceAndWaitsForAnAbsentPort) {
    Reader r;
    r.connected("QM1");
    for (const char *serial : {"QM2", "QM2", "QM3", "QM3", "QM2"}) {
        r.serial = serial;
        EXPECT_EQ(r.session.look(Reader::target), Sight::OtherDevice);
    }
    EXPECT_EQ(r.log.lines,
              (std::vector<std::string>{
                  "! Not reconnected: reader is now another device (USB serial number QM2, not "
                  "QM1)",
                  "! Not reconnected: reader is now another device (USB serial number QM3, not "
                  "QM1)",
                  "! Not reconnected: reader is now another device (USB serial number QM2, not "
                  "QM1)"}));
    r.log.lines.clear();
    r.session.watchStarts(); // a new watch tells of QM2 again
    EXPECT_EQ(r.session.look(Reader::target), Sight::OtherDevice);
    EXPECT_EQ(r.log.lines.size(), 1u);

    r.present = false;
    r.serial = "QM1";
    r.log.lines.clear();
    EXPECT_EQ(r.session.look(Reader::target), Sight::Absent);
    EXPECT_TRUE(r.log.lines.empty());
    EXPECT_EQ(r.port.written(), "");
}

TEST(SessionWait, TriesADeadPortAgainAndLogsARepeatedFailureOnce) {
    for (const bool failedBefore : {false, true}) {
        SCOPED_TRACE(failedBefore ? "failed the same way before" : "first try of the wait");
        Reader r;
        r.connected("");
        r.session.drop();
        r.log.number = 0;
        // Two refusals, then the answer.
        r.port.feed(kNak + kNak + kAnswer);
        qsession::Wait wait;
        wait.stop = [&r] { return r.looks > 100; };
        wait.pause = [](int) {};
        if (failedBefore) {
            wait.failedBefore.emplace();
            wait.failedBefore->init = LINK_ERR_FRAME;
            wait.failedBefore->why = LinkFailureKind::Other;
        }
        EXPECT_EQ(r.session.waitForReturn(Reader::target(), wait), WaitEnd::Back);
        EXPECT_EQ(r.looks, 3);
        std::vector<std::string> expected;
        int n = 0;
        if (!failedBefore) {
            expected = {Set(0, "9600", true), "", Result(1, LINK_ERR_FRAME)};
            n = 2;
        }
        for (const std::string &line :
             {Set(n, "9600", true), std::string(), Result(n + 1, 5), kHostOut, kHostIn})
            expected.push_back(line);
        // The first try's reason line (the link's text) after its result line.
        std::vector<std::string> lines = r.log.lines;
        if (!failedBefore && lines.size() > 3) {
            EXPECT_EQ(lines[3].rfind("    Reason    : ", 0), 0u) << lines[3];
            lines.erase(lines.begin() + 3);
        }
        ASSERT_EQ(lines.size(), expected.size() + 1);
        EXPECT_EQ(lines.back().rfind("! Reconnected to reader after ", 0), 0u) << lines.back();
        lines.pop_back();
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(r.log.number, n + 2);
        EXPECT_TRUE(r.session.connected());
    }
}

// The window's watch: a try that fails as the one before did leaves no lines and no numbers;
// how many were left out is written before the next lines (the reconnect), or when the watch
// ends without the port. A new watch starts the count anew.
TEST(SessionLook, AWatchWritesARepeatedFailureOnceWithItsCount) {
    for (const bool back : {true, false}) {
        SCOPED_TRACE(back ? "the reader answers again" : "the watch ends");
        Reader r;
        r.connected("");
        r.session.drop();
        r.log.number = 0;
        r.session.watchStarts();
        r.port.feed(kNak + kNak + kNak);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(r.session.lookAgain(Reader::target), Sight::Failed);
        if (back) {
            r.port.feed(kAnswer);
            EXPECT_EQ(r.session.lookAgain(Reader::target), Sight::Back);
        } else {
            r.session.watchEnds();
            r.session.watchEnds(); // said once
        }
        std::vector<std::string> lines = r.log.lines;
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[3].rfind("    Reason    : ", 0), 0u) << lines[3];
        lines.erase(lines.begin() + 3);
        std::vector<std::string> expected = {Set(0, "9600", true), "", Result(1, LINK_ERR_FRAME),
                                             "    Repeated  : 2 more reconnect tries failed the "
                                             "same way"};
        if (back) {
            for (const std::string &line :
                 {Set(2, "9600", true), std::string(), Result(3, 5), kHostOut, kHostIn})
                expected.push_back(line);
            ASSERT_EQ(lines.size(), expected.size() + 1);
            EXPECT_EQ(lines.back().rfind("! Reconnected to reader after ", 0), 0u);
            lines.pop_back();
        }
        EXPECT_EQ(lines, expected);

        // The next watch: its first failure is written again, one left out is counted as one.
        r.session.drop();
        r.log.lines.clear();
        r.session.watchStarts();
        r.port.feed(kNak + kNak);
        EXPECT_EQ(r.session.lookAgain(Reader::target), Sight::Failed);
        EXPECT_EQ(r.session.lookAgain(Reader::target), Sight::Failed);
        r.session.watchEnds();
        ASSERT_EQ(r.log.lines.size(), 5u);
        EXPECT_EQ(r.log.lines[0], Set(back ? 4 : 2, "9600", true));
        EXPECT_EQ(r.log.lines[4], "    Repeated  : 1 more reconnect try failed the same way");
    }
}

TEST(SessionWait, EndsAtItsLimitOrWhenStopped) {
    Reader r;
    r.connected("");
    r.session.drop();
    r.present = false;
    qsession::Wait wait;
    wait.timeoutSeconds = 0.001;
    wait.stop = [] { return false; };
    int paused = 0;
    wait.pause = [&paused](int ms) {
        EXPECT_GE(ms, 1);
        EXPECT_LE(ms, 1);
        ++paused;
    };
    const auto start = qsession::Clock::now();
    EXPECT_EQ(r.session.waitForReturn(Reader::target(), wait), WaitEnd::TimedOut);
    EXPECT_GE(qsession::Clock::now() - start, std::chrono::milliseconds(1));
    EXPECT_EQ(paused + 1, r.looks);
    EXPECT_TRUE(r.log.lines.empty());
    EXPECT_GE(r.session.downSeconds(), 0.001);

    wait.timeoutSeconds = 0;
    wait.stop = [&r] { return r.looks >= 10; };
    r.looks = 0;
    EXPECT_EQ(r.session.waitForReturn(Reader::target(), wait), WaitEnd::Stopped);
    EXPECT_EQ(r.looks, 10);
    EXPECT_TRUE(r.log.lines.empty());
}

TEST(SessionLoss, FailuresInARowAPortGoneAndTheDowntime) {
    Reader r;
    r.connected("");
    char reply[64];
    auto exchange = [&r, &reply] {
        int result = r.session.link().SendCommand(3, "C30");
        if (result == 0)
            result = r.session.link().ReceiveResponse(reply);
        r.session.exchanged(result);
    };
    r.port.feed(kNak + kNak);
    exchange();
    exchange();
    EXPECT_EQ(r.session.failuresInRow(), 2);
    EXPECT_FALSE(r.session.outage(3));
    EXPECT_TRUE(r.session.outage(2));
    r.port.feed(linktest::kAck + linktest::Frame("P3000"));
    exchange();
    EXPECT_EQ(r.session.failuresInRow(), 0);
    EXPECT_FALSE(r.session.gone());

    const auto answered = r.session.lastAnswer();
    r.port.failWrites(qlink::PortStatus::Gone);
    exchange();
    EXPECT_TRUE(r.session.gone());
    EXPECT_TRUE(r.session.outage(100));
    const qsession::Loss loss = r.session.drop();
    EXPECT_TRUE(loss.gone);
    EXPECT_EQ(loss.failedInRow, 1);
    EXPECT_EQ(loss.since, answered);
    EXPECT_FALSE(r.session.connected());
    EXPECT_FALSE(r.session.gone());
    EXPECT_EQ(r.session.failuresInRow(), 0);

    // A loss counted from a time keeps it while later losses are not counted from theirs.
    const auto now = qsession::Clock::now();
    r.session.lost(now - std::chrono::seconds(10), true);
    EXPECT_GE(r.session.downSeconds(), 10);
    r.session.lost(now, false);
    EXPECT_GE(r.session.downSeconds(), 10);
    r.session.lost(now, true);
    EXPECT_LT(r.session.downSeconds(), 10);
    EXPECT_TRUE(r.session.gone());
}

} // namespace
