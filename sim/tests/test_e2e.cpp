// The project's link against the simulator over a real pseudo-terminal: clean exchanges, each
// fault giving the link's matching result code, closing and reopening the port, pacing, and a
// track read with faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iostream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "link/link.h"
#include "link/link_testing.h"
#include "sim/frame.h"
#include "sim/magnetic.h"
#include "sim/simulator.h"

using namespace qsim;

namespace {

// The delays in the fault table are chosen around this value: 600 ms must run past it and 50 ms
// must stay within it. Changing it means checking those cases.
constexpr uint32_t kWaitMs = 300; // the link's ACK and reply waits, shortened for the tests

// A positive receive is the length of the reply; a failure leaves reply empty, so tests can
// compare all three fields at once.
struct Result {
    int send;          // SendCommand
    int receive;       // ReceiveResponse, or 0 when SendCommand failed
    std::string reply; // the reply text on success
};

// One full exchange: SendCommand delivers the frame and takes the ACK, then ReceiveResponse
// fetches the reply. The port must be open. The capacity matters to the overflow case, where a
// 2100-byte reply does not fit the default 2048.
Result Exchange(const std::string &command, size_t capacity = 2048) {
    Result result{SendCommand(static_cast<uint32_t>(command.size()), command.data()), 0, {}};
    // No reply is asked for after a failed send; receive stays 0, as the fault table expects for
    // those cases.
    if (result.send != LINK_OK)
        return result;
    std::vector<char> buffer(capacity);
    result.receive = ReceiveResponse(buffer.data(), buffer.size());
    // Copied by length, because track replies contain NUL bytes.
    if (result.receive > 0)
        result.reply.assign(buffer.data(), static_cast<size_t>(result.receive));
    return result;
}

// The test framework builds a new fixture for each test, so each one starts with a fresh
// simulator: card at the front gate, no faults and no recorded commands.
class SimLink : public testing::Test {
  protected:
    // The simulator must be running before slavePath() is asked for and the port is opened.
    void SetUp() override {
        LinkSetExchangeTimeouts({kWaitMs, kWaitMs});
        std::string error;
        ASSERT_TRUE(sim_.start(&error)) << error;
        ASSERT_EQ(CommOpen(sim_.slavePath().c_str(), 9600), LINK_OK);
    }
    // Closes the port while the simulator still lives, since sim_ is destroyed only after this.
    // The timeouts are set through a free function and outlast the fixture, so they are put back
    // for the tests that follow.
    void TearDown() override {
        CommClose();
        LinkSetExchangeTimeouts({});
    }
    Simulator sim_;
};

} // namespace

TEST_F(SimLink, CleanExchanges) {
    Result r = Exchange("C0032403000000");
    EXPECT_EQ(r.send, LINK_OK);
    EXPECT_EQ(r.receive, 5);
    EXPECT_EQ(r.reply, "P0000");
    r = Exchange("C<1");
    EXPECT_EQ(r.reply, "P<1\x9E"
                       "0");
    r = Exchange("C77");
    EXPECT_EQ(r.reply, "N7701");
    // The record holds commands in order of arrival and includes C77, which was refused: a good
    // frame is enough to be recorded.
    EXPECT_EQ(sim_.receivedCommands(), (std::vector<std::string>{"C0032403000000", "C<1", "C77"}));
    sim_.clearReceivedCommands();
    EXPECT_TRUE(sim_.receivedCommands().empty());
}

// Every fault gives the link's result code for it, and the exchange after it is clean again.
TEST_F(SimLink, EachFaultGivesTheLinksResult) {
    struct Case {
        const char *fault;
        int send;
        int receive;
    };
    // Faults of the acknowledgement fail in SendCommand and leave receive at 0; faults of the
    // reply let the send succeed and fail in ReceiveResponse. The two short delays and "slow 20"
    // stay within the link's limits and give a normal 5-byte reply. "refuse" is no link error at
    // all: the frame is sound and its text is a refusal.
    const Case cases[] = {
        {"noack", LINK_ERR_READ, 0},
        {"nak", LINK_ERR_FRAME, 0},
        {"badack", LINK_ERR_FRAME, 0},
        {"delay-ack 600", LINK_ERR_READ, 0},
        {"delay-ack 50", LINK_OK, 5},
        {"slow 150", LINK_ERR_READ, 0}, // the CR comes later than the link's byte interval
        {"slow 20", LINK_OK, 5},
        {"badbcc", LINK_OK, LINK_ERR_BCC},
        {"nocr", LINK_OK, LINK_ERR_READ},
        {"badcr", LINK_OK, LINK_ERR_WRITE},
        {"cut", LINK_OK, LINK_ERR_READ},
        {"garbage", LINK_OK, LINK_ERR_FRAME},
        {"empty", LINK_OK, LINK_ERR_WRITE},
        {"long 2100", LINK_OK, LINK_ERR_OVERFLOW},
        {"delay-resp 600", LINK_OK, LINK_ERR_READ},
        {"delay-resp 50", LINK_OK, 5},
        {"refuse", LINK_OK, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        // "once" arms the fault for a single exchange, so the second C10 below runs without it.
        ASSERT_EQ(sim_.control(std::string("fault ") + c.fault + " once").substr(0, 2), "OK");
        Result r = Exchange("C10");
        EXPECT_EQ(r.send, c.send);
        EXPECT_EQ(r.receive, c.receive);
        if (c.receive > 0) {
            // Only "refuse" changes the text of a reply that gets through.
            EXPECT_EQ(r.reply, std::string(c.fault) == "refuse" ? "N1099" : "P1001");
        }
        // Sent at once after the faulty exchange. After "delay-ack 600", for instance, the link
        // gave up at about 300 ms, so the old answer is still due and must not be taken for this
        // one's.
        r = Exchange("C10");
        EXPECT_EQ(r.send, LINK_OK);
        EXPECT_EQ(r.reply, "P1001");
    }
}

TEST_F(SimLink, CloseAndReopenThePort) {
    EXPECT_EQ(Exchange("C10").reply, "P1001");
    // The simulator keeps running while the port is closed and opened again, here also at another
    // rate.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(CommClose(), LINK_OK);
        ASSERT_EQ(CommOpen(sim_.slavePath().c_str(), 19200), LINK_OK);
        EXPECT_EQ(Exchange("C10").reply, "P1001");
    }
    // A host that dies in the middle of a frame: the next frame starts afresh.
    CommClose();
    // Bypasses the link to leave an unfinished frame. O_NOCTTY keeps the terminal from becoming
    // the test's controlling terminal.
    int fd = ::open(sim_.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // STX, 'C' and '3', with no ETX, BCC or CR. The literal is split because "C3" would otherwise
    // be read as part of the hex escape.
    ASSERT_EQ(::write(fd,
                      "\x02"
                      "C3",
                      3),
              3);
    ::close(fd);
    ASSERT_EQ(CommOpen(sim_.slavePath().c_str(), 9600), LINK_OK);
    EXPECT_EQ(Exchange("C10").reply, "P1001");
    // The left-over "C3" was not joined to the new frame.
    EXPECT_EQ(sim_.receivedCommands().back(), "C10");
}

TEST_F(SimLink, TrackReadWithFaults) {
    const auto tracks = DefaultTracks();
    EXPECT_EQ(Exchange("C65").reply, "N6510") << "no card in the reader yet";
    EXPECT_EQ(Exchange("C22").reply, "P2200");
    std::string status;
    // The last character of the C10 reply is the card's place. With two polls per entry it reads
    // 1, 1 and then 2, so the third round ends the loop; five is only an upper bound.
    for (int i = 0; i < 5 && status != "2"; ++i)
        status = Exchange("C10").reply.substr(4, 1);
    EXPECT_EQ(status, "2");
    ASSERT_EQ(sim_.control("mag track 2 fault lrc").substr(0, 2), "OK");
    ASSERT_EQ(sim_.control("mag track 3 fault field").substr(0, 2), "OK");
    Result r = Exchange("C65", 512);
    // After track 1 come its NUL, E3 in place of track 2, the NUL of track 2, and the NUL of a
    // track 3 that the field fault left empty. The length of 4 is needed because the literal
    // starts with a NUL.
    std::string expected = "P6500" + tracks[0] + std::string("\0\xE3\0\0", 4);
    EXPECT_EQ(r.receive, static_cast<int>(expected.size()));
    EXPECT_EQ(r.reply, expected);
    EXPECT_EQ(Exchange("CU0").reply, "PU00043FA0000");
    EXPECT_EQ(Exchange("C66").reply, "P6600");
}

// At 9600 baud a byte takes 1/960 s on the wire; the whole exchange cannot be quicker than all
// its bytes in both directions.
TEST(SimPacing, ExchangeTakesAtLeastItsWireTime) {
    // Longer waits than in the other tests, as pacing stretches the exchange.
    LinkSetExchangeTimeouts({2000, 2000});
    SimOptions options;
    options.paceBaud = 9600;
    Simulator sim(options);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    // Puts the card inside directly, so C65 can be the first command and no entry adds to the
    // measured time.
    ASSERT_EQ(sim.control("card at ic").substr(0, 2), "OK");
    ASSERT_EQ(CommOpen(sim.slavePath().c_str(), 9600), LINK_OK);
    const auto tracks = DefaultTracks();
    // "P6500" is 5 bytes, and each of the three tracks is followed by a NUL.
    size_t replyLength = 5 + tracks[0].size() + tracks[1].size() + tracks[2].size() + 3;
    // The command frame (7 bytes for C65), ACK CR, ENQ CR, and the reply with its STX, ETX, BCC
    // and CR.
    size_t bytes = EncodeFrame("C65").size() + 2 + 2 + replyLength + 4;
    auto start = std::chrono::steady_clock::now();
    Result r = Exchange("C65", 512);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.receive, static_cast<int>(replyLength));
    // Ten bits go on the line for each byte. 96 bytes, for example, are 96 * 10,000,000 / 9600 =
    // 100,000 microseconds. It is a lower bound only, so a slow machine cannot fail the test.
    EXPECT_GE(elapsed, std::chrono::microseconds(bytes * 10'000'000 / 9600));
    CommClose();
    LinkSetExchangeTimeouts({});
}

TEST(SimServer, TraceFileShowsBothDirections) {
    std::string path = testing::TempDir() + "qm_sim_trace." + std::to_string(::getpid());
    {
        // The block ends the simulator's life before the trace file is read.
        SimOptions options;
        options.traceFile = path;
        Simulator sim(options);
        ASSERT_TRUE(sim.start());
        LinkSetExchangeTimeouts({kWaitMs, kWaitMs});
        ASSERT_EQ(CommOpen(sim.slavePath().c_str(), 9600), LINK_OK);
        sim.control("fault badbcc once");
        // The path carries escape sequences that would act on a terminal if they reached the trace
        // as they are. The load fails, and its error text repeats the path.
        sim.control("rf load /nonexistent/\x1b]0;title\x07\x1b[2J");
        Exchange("C10");
        CommClose();
        LinkSetExchangeTimeouts({});
    }
    std::ifstream file(path);
    std::string trace((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    // The BCC is the XOR of the text and ETX: 43, 31, 30 and 03 give 41 for C10. The reply P1001
    // should carry 53; the fault sends AC, which is 53 with all bits flipped. The fault's name
    // stands on the ACK line too, although the ACK itself is unchanged.
    for (const char *expected : {
             " H>R  STX 43 31 30 ETX 41 CR  \"C10\"\n",
             " R>H  ACK CR  [fault badbcc]\n",
             " H>R  ENQ CR\n",
             " R>H  STX 50 31 30 30 31 ETX AC CR  [fault badbcc]\n",
             " ctl  fault badbcc once  ->  OK fault badbcc once\n",
             "->  ERR rf load: /nonexistent/\\x1B]0;title\\x07\\x1B[2J: cannot open: ",
         })
        EXPECT_NE(trace.find(expected), std::string::npos) << expected << "\n" << trace;
    // The cast matters where char is signed: bytes from 0x80 up would be negative and counted as
    // control characters.
    EXPECT_EQ(
        std::count_if(trace.begin(), trace.end(),
                      [](char c) { return c != '\n' && static_cast<unsigned char>(c) < 0x20; }),
        0)
        << "raw control bytes in the trace";
}

// A frame whose CR never comes is refused once the line has been quiet for the frame gap.
TEST(SimServer, FrameWithoutCrIsRefusedAfterTheGap) {
    SimOptions options;
    options.frameGapMs = 50;
    Simulator sim(options);
    ASSERT_TRUE(sim.start());
    int fd = ::open(sim.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // A complete frame with its last byte, the CR, taken off; the BCC is still there, so this
    // frame gets a NAK and is not just dropped.
    std::string frame = EncodeFrame("C10");
    frame.pop_back();
    ASSERT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    std::string got;
    // At most 100 waits of 20 ms, about 2 s. NAK and CR may arrive in separate reads, so it goes
    // on until both are there.
    for (int i = 0; i < 100 && got.size() < 2; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            char buffer[16];
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    // The test sets no line mode on fd, so the CR arrives as such only if the terminal already
    // passes bytes untranslated.
    EXPECT_EQ(got, "\x15\r");
}

// A late NAK the host no longer waits for is not sent once the host has begun its next frame,
// even while that frame is still coming in.
TEST(SimServer, AnswerStillQueuedIsDroppedWhenTheNextFrameBegins) {
    SimOptions options;
    // Far longer than the pause in the middle of the second frame, which would otherwise be judged
    // as broken off.
    options.frameGapMs = 5000;
    Simulator sim(options);
    ASSERT_TRUE(sim.start());
    // Both faults strike the first frame: its NAK is queued and held back for 300 ms. Being
    // "once", they are used up before the second frame is answered.
    ASSERT_EQ(sim.control("fault nak once").substr(0, 2), "OK");
    ASSERT_EQ(sim.control("fault delay-ack 300 once").substr(0, 2), "OK");
    const int fd = ::open(sim.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Reads for the whole time given and does not stop at the first bytes, so an empty result
    // means the line stayed silent throughout.
    auto readFor = [fd](int ms) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (auto now = std::chrono::steady_clock::now(); now < end;
             now = std::chrono::steady_clock::now()) {
            pollfd p{fd, POLLIN, 0};
            // Rounded up: rounding down would make the timeout 0 in the last millisecond and the
            // loop would spin.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
            char buffer[16];
            if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0)
                    got.append(buffer, static_cast<size_t>(n));
            }
        }
        return got;
    };
    const std::string first = EncodeFrame("C10"), next = EncodeFrame("C11");
    ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    // 150 ms is half of the delay, so the NAK is still queued when the next frame begins.
    EXPECT_EQ(readFor(150), "") << "the host gives up waiting for the answer";
    ::tcflush(fd, TCIFLUSH);
    // Only STX and 'C'. The start of a frame alone must cancel the queued answer.
    ASSERT_EQ(::write(fd, next.data(), 2), 2);
    // This window runs from about 150 to 550 ms after the first frame, well past the 300 ms at
    // which the NAK was due.
    EXPECT_EQ(readFor(400), "") << "the late NAK came after the host's purge";
    ASSERT_EQ(::write(fd, next.data() + 2, next.size() - 2), static_cast<ssize_t>(next.size() - 2));
    // Just the ACK: the reply text is sent only after an ENQ, which this test never sends.
    EXPECT_EQ(readFor(100), "\x06\r");
    ::close(fd);
}

TEST(SimServer, StartsAndStopsRepeatedly) {
    for (int i = 0; i < 20; ++i) {
        Simulator sim;
        ASSERT_TRUE(sim.start());
        EXPECT_EQ(sim.slavePath().rfind("/dev/pts/", 0), 0u);
        // Odd rounds stop by hand and then again in the destructor; even rounds leave it to the
        // destructor alone. Both ways must work.
        if (i % 2)
            sim.stop();
    }
    // stop() without an earlier start() must do nothing.
    Simulator never;
    never.stop();
    EXPECT_EQ(never.control("polls 1"), "OK polls 1") << "control works before start";

    SimOptions bad;
    // The first command is accepted and the second is not, so start() fails as a whole and its
    // error quotes the command with its answer.
    bad.startupControl = {"polls 1", "fault bogus"};
    Simulator refused(bad);
    std::string error;
    EXPECT_FALSE(refused.start(&error));
    EXPECT_NE(error.find("'fault bogus': ERR unknown fault kind"), std::string::npos) << error;

    SimOptions slow;
    // 49, one below the slowest rate accepted.
    slow.paceBaud = kMinPaceBaud - 1;
    Simulator tooSlow(slow);
    EXPECT_FALSE(tooSlow.start(&error));
    EXPECT_NE(error.find("at least 50"), std::string::npos) << error;
}

TEST(SimServer, ControlSocketInUseIsNotTaken) {
    SimOptions options;
    options.controlPath = testing::TempDir() + "qm_sim_ctl." + std::to_string(::getpid());
    Simulator first(options);
    ASSERT_TRUE(first.start());
    // Same path while the first is still serving, so the second must fail and name the reason.
    Simulator second(options);
    std::string error;
    EXPECT_FALSE(second.start(&error));
    EXPECT_NE(error.find("is in use"), std::string::npos) << error;
    first.stop();
    struct stat st {};
    EXPECT_NE(::lstat(options.controlPath.c_str(), &st), 0) << "removed on stop";
}

// The control socket lets in its owner only, whatever the umask at start.
TEST(SimServer, ControlSocketIsTheOwnersOnly) {
    SimOptions options;
    options.controlPath = testing::TempDir() + "qm_sim_ctl_mode." + std::to_string(::getpid());
    // With an umask of 0 nothing is masked off, so the 0600 checked below is the simulator's own
    // doing. The umask belongs to the whole process; the result of start() is kept in a variable
    // so that the old mask is back before an assertion can leave the test.
    const mode_t old = ::umask(0);
    Simulator sim(options);
    const bool started = sim.start();
    ::umask(old);
    ASSERT_TRUE(started);
    struct stat st {};
    ASSERT_EQ(::lstat(options.controlPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (::geteuid() != 0) {
        std::cout << "[  SKIPPED ] connecting as another user needs root\n";
        return;
    }
    // Another user (nobody) is refused.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order is fixed: groups and group ids go first, because once the user id is given up
        // the process may no longer change them.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", options.controlPath.c_str());
        // Only EACCES counts. A socket that nobody serves would fail with another error and must
        // not pass as refused. The child reports 0 for refused, 1 for any other outcome and 2 if
        // it could not change user.
        const bool refused =
            ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 &&
            errno == EACCES;
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

namespace {

// Returns a connected socket that the caller must close. A failed connect is recorded, but the
// descriptor is still returned.
int ConnectControl(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    return fd;
}

// What the simulator sends on fd within 2 s, up to its first newline (empty at end of stream).
std::string ReadAnswer(int fd) {
    std::string answer;
    char c = 0;
    // One byte at a time, so nothing after the newline is taken from the socket. The 2000 ms wait
    // begins anew for each byte.
    for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 2000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n';)
        answer += c;
    return answer;
}

} // namespace

// Idle connections neither lock others out nor stay for ever.
TEST(SimServer, IdleControlConnectionsMakeRoom) {
    SimOptions options;
    options.controlPath = testing::TempDir() + "qm_sim_ctl_idle." + std::to_string(::getpid());
    // Short enough to see connections expire, yet long enough for the test to open all 64 before
    // the first ones do.
    options.controlIdleMs = 300;
    Simulator sim(options);
    ASSERT_TRUE(sim.start());
    std::vector<int> idle;
    for (int i = 0; i < 8; ++i)
        idle.push_back(ConnectControl(options.controlPath));
    int fd = ConnectControl(options.controlPath);
    ASSERT_EQ(::write(fd, "polls 3\n", 8), 8);
    EXPECT_EQ(ReadAnswer(fd), "OK polls 3") << "a ninth client is served";
    ::close(fd);

    // Counts the eight already open; the ninth client has closed its own connection, so these 64
    // are all idle.
    while (idle.size() < 64)
        idle.push_back(ConnectControl(options.controlPath));
    fd = ConnectControl(options.controlPath);
    // The refused client has sent nothing: the error comes on connecting.
    EXPECT_EQ(ReadAnswer(fd), "ERR too many control connections");
    ::close(fd);
    for (int client : idle) {
        EXPECT_EQ(ReadAnswer(client), "") << "closed once idle";
        ::close(client);
    }
    // With the idle ones gone, a new client is served again.
    fd = ConnectControl(options.controlPath);
    ASSERT_EQ(::write(fd, "polls 2\n", 8), 8);
    EXPECT_EQ(ReadAnswer(fd), "OK polls 2");
    ::close(fd);
}

// A link of a simulator still running is left alone; a stale one is replaced; nothing else
// beside it is touched.
TEST(SimServer, PublishedLinkReplacesOnlyStaleLinks) {
    SimOptions options;
    options.linkPath = testing::TempDir() + "qm_sim_link." + std::to_string(::getpid());
    // A name beside the link that a temporary file of this process might bear. Starting must
    // succeed without overwriting or removing it.
    const std::string planted = options.linkPath + ".tmp" + std::to_string(::getpid());
    std::ofstream(planted) << "not ours";
    Simulator first(options);
    ASSERT_TRUE(first.start());
    EXPECT_TRUE(std::ifstream(planted).good()) << "a file the simulator did not make is kept";
    std::remove(planted.c_str());

    Simulator second(options);
    std::string error;
    EXPECT_FALSE(second.start(&error));
    EXPECT_NE(error.find("leads to a terminal in use"), std::string::npos) << error;
    // readlink adds no terminating NUL. The array starts zeroed and one byte is held back, so
    // target is a valid string.
    char target[256] = {};
    ASSERT_GT(::readlink(options.linkPath.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(first.slavePath(), target) << "the live link still leads to the first";
    first.stop();

    const std::string file = testing::TempDir() + "qm_sim_link_file." + std::to_string(::getpid());
    std::ofstream(file) << "a file, no terminal";
    // Two kinds of stale link: one that leads nowhere and one that leads to an existing file which
    // is no terminal.
    for (const std::string &stale : {std::string("/nonexistent"), file}) {
        SCOPED_TRACE(stale);
        // Clears the name first, as symlink fails if it already exists.
        std::remove(options.linkPath.c_str());
        ASSERT_EQ(::symlink(stale.c_str(), options.linkPath.c_str()), 0);
        Simulator sim(options);
        ASSERT_TRUE(sim.start(&error)) << error;
        // Zeroed again, or a shorter path would keep the tail of the longer one read before.
        std::fill(std::begin(target), std::end(target), '\0');
        ASSERT_GT(::readlink(options.linkPath.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(sim.slavePath(), target);
    }
    std::remove(file.c_str());
}
