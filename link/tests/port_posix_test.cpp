// The termios port layer on its own: the pure helpers, and reads, writes and opens on a real
// pseudo-terminal.
#include "link/port.h"
#include "link/port_posix.h"
#include "link/port_posix_baud.h"
#include "link/tests/pty_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <thread>
#include <vector>

namespace {

using linktest::ElapsedMs;
using linktest::PtyPeer;
using qlink::PortStatus;
using qlink::PortTimeouts;
using Clock = std::chrono::steady_clock;
namespace posix = qlink::posix;

TEST(PosixLineSettings, EveryFlagFromAnyStart) {
    for (unsigned char fill : {0x00, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(fill));
        termios t;
        std::memset(&t, fill, sizeof t);
        posix::SetLinkLine(t);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | INPCK | PARMRK | ISTRIP), 0u);
        EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | IGNCR | INLCR | ICRNL), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        EXPECT_TRUE(posix::LinkLineInEffect(t));
    }
}

TEST(PosixLineSettings, HelpersTouchOnlyTheirFlags) {
    termios start;
    std::memset(&start, 0, sizeof start);
    start.c_cflag = HUPCL | B9600;
    start.c_oflag = ONLCR; // left alone; OPOST off makes it moot
    termios t = start;
    posix::SetNoFlowControl(t);
    EXPECT_EQ(t.c_cflag, start.c_cflag);
    posix::SetLinkLine(t);
    EXPECT_EQ(t.c_cflag & (HUPCL | CBAUD), static_cast<tcflag_t>(HUPCL | B9600));
    EXPECT_EQ(t.c_oflag & ONLCR, static_cast<tcflag_t>(ONLCR));
}

TEST(PosixLineSettings, ADriverIgnoringASettingIsNoticed) {
    termios t{};
    posix::SetLinkLine(t);
    for (tcflag_t flag : {static_cast<tcflag_t>(CRTSCTS), static_cast<tcflag_t>(PARENB),
                          static_cast<tcflag_t>(CSTOPB)}) {
        termios got = t;
        got.c_cflag |= flag;
        EXPECT_FALSE(posix::LinkLineInEffect(got)) << flag;
    }
    termios got = t;
    got.c_iflag |= IXON;
    EXPECT_FALSE(posix::LinkLineInEffect(got));
    got = t;
    got.c_cflag = (got.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7;
    EXPECT_FALSE(posix::LinkLineInEffect(got));
}

TEST(PosixBaudRates, StandardCodesAndTolerance) {
    const struct {
        int32_t rate;
        bool standard;
        speed_t code;
    } cases[] = {
        {9600, true, B9600},   {19200, true, B19200},   {38400, true, B38400},
        {57600, true, B57600}, {115200, true, B115200}, {230400, true, B230400},
        {250000, false, B0},   {12345, false, B0},      {0, false, B0},
        {-9600, false, B0},    {INT32_MAX, false, B0},
    };
    for (const auto &c : cases) {
        speed_t code = B0;
        EXPECT_EQ(posix::StandardSpeed(c.rate, &code), c.standard) << c.rate;
        if (c.standard) {
            EXPECT_EQ(code, c.code) << c.rate;
            EXPECT_TRUE(posix::IsStandardSpeedCode(code));
        }
    }
    EXPECT_FALSE(posix::IsStandardSpeedCode(B0));
    EXPECT_TRUE(posix::BaudRateClose(250000, 250000));
    EXPECT_TRUE(posix::BaudRateClose(250000, 245000)); // 2 %
    EXPECT_FALSE(posix::BaudRateClose(250000, 230400));
    EXPECT_FALSE(posix::BaudRateClose(4000000000u, 0));
}

TEST(PosixPollTimeout, RoundsUpAndNeverMeansForever) {
    const struct {
        int64_t ns;
        int ms;
    } cases[] = {
        {-5, 0},
        {0, 0},
        {1, 1},
        {999999, 1},
        {1000000, 1},
        {1000001, 2},
        {5000000000, 5000},
        {INT64_MAX, INT_MAX},
    };
    for (const auto &c : cases)
        EXPECT_EQ(posix::PollTimeoutMs(c.ns), c.ms) << c.ns;
}

TEST(PosixErrnoMap, OneStatusPerErrno) {
    const struct {
        int err;
        PortStatus status;
    } cases[] = {
        {0, PortStatus::Ok},
        {ENOENT, PortStatus::NoDevice},
        {EBUSY, PortStatus::Busy},
        {EWOULDBLOCK, PortStatus::Busy},
        {EACCES, PortStatus::Access},
        {EPERM, PortStatus::Access},
        {ENOTTY, PortStatus::Unsupported},
        {EINVAL, PortStatus::Unsupported},
        {EIO, PortStatus::Gone},
        {ENXIO, PortStatus::Gone},
        {ENODEV, PortStatus::Gone},
        {EBADF, PortStatus::NotOpen},
        {ENOMEM, PortStatus::Io},
    };
    for (const auto &c : cases)
        EXPECT_EQ(posix::StatusFromErrno(c.err), c.status) << std::strerror(c.err);
}

class PosixPortPty : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(port->open(peer.path().c_str()), PortStatus::Ok);
        ASSERT_EQ(port->configure(115200), PortStatus::Ok);
    }
    void timeouts(PortTimeouts t) { ASSERT_EQ(port->setTimeouts(t), PortStatus::Ok); }

    PtyPeer peer;
    std::unique_ptr<qlink::Port> port = qlink::MakePlatformPort();
};

TEST_F(PosixPortPty, ReadGivesUpAfterTheTotalTimeout) {
    timeouts({0, 10, 40, 0, 0}); // 40 + 10 * 4 = 80 ms
    uint8_t buf[4];
    size_t got = 99;
    const auto start = Clock::now();
    EXPECT_EQ(port->read(buf, 4, &got), PortStatus::Timeout);
    EXPECT_EQ(got, 0u);
    const int64_t elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 80);
    EXPECT_LT(elapsed, 1500);
}

TEST_F(PosixPortPty, IntervalBetweenBytesEndsAStalledRead) {
    timeouts({30, 0, 5000, 0, 0});
    peer.send("ab");
    ASSERT_TRUE(peer.waitSlavePending(2));
    uint8_t buf[4];
    size_t got = 0;
    const auto start = Clock::now();
    EXPECT_EQ(port->read(buf, 4, &got), PortStatus::Timeout);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 2), "ab");
    const int64_t elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 30);
    EXPECT_LT(elapsed, 2500) << "the interval, not the 5 s total, ended it";
}

TEST_F(PosixPortPty, ZeroTimeoutsTakeWhatIsThereAndReturn) {
    timeouts({0, 0, 0, 0, 0});
    uint8_t buf[4];
    size_t got = 99;
    auto start = Clock::now();
    EXPECT_EQ(port->read(buf, 1, &got), PortStatus::Timeout);
    EXPECT_EQ(got, 0u);
    EXPECT_LT(ElapsedMs(start), 500);

    peer.send("xyz");
    ASSERT_TRUE(peer.waitSlavePending(3));
    EXPECT_EQ(port->read(buf, 4, &got), PortStatus::Timeout);
    EXPECT_EQ(got, 3u);
    peer.send("q");
    ASSERT_TRUE(peer.waitSlavePending(1));
    EXPECT_EQ(port->read(buf, 1, &got), PortStatus::Ok);
    EXPECT_EQ(buf[0], 'q');
}

TEST_F(PosixPortPty, BytesArrivingInPiecesCompleteTheRead) {
    timeouts({1000, 0, 3000, 0, 0});
    std::thread sender([&] {
        for (const char *piece : {"he", "l", "lo"}) {
            peer.send(piece);
            // The next piece goes out once the port has taken this one.
            for (int i = 0; i < 2000 && peer.slavePending() != 0; ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    uint8_t buf[5];
    size_t got = 0;
    EXPECT_EQ(port->read(buf, 5, &got), PortStatus::Ok);
    sender.join();
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), got), "hello");
}

TEST_F(PosixPortPty, WriteGivesUpWhenTheLineDoesNotDrain) {
    timeouts({0, 0, 0, 0, 60}); // nobody reads the master: the queues fill up
    std::vector<uint8_t> block(1 << 20, 'w');
    size_t written = 0;
    const auto start = Clock::now();
    EXPECT_EQ(port->write(block.data(), block.size(), &written), PortStatus::Timeout);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, block.size());
    const int64_t elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 60);
    EXPECT_LT(elapsed, 2000);
}

TEST_F(PosixPortPty, HangUpEndsReadsAndWritesAtOnce) {
    timeouts({100, 1, 5000, 100, 5000});
    std::thread closer([&] { peer.closeMaster(); });
    uint8_t buf[1];
    size_t got = 0;
    auto start = Clock::now();
    EXPECT_EQ(port->read(buf, 1, &got), PortStatus::Gone);
    closer.join();
    const uint8_t poll[2] = {LINK_ENQ, LINK_CR};
    size_t written = 0;
    EXPECT_EQ(port->write(poll, 2, &written), PortStatus::Gone);
    EXPECT_LT(ElapsedMs(start), 1000);
}

std::atomic<int> signalsSeen{0};
void CountSignal(int) {
    ++signalsSeen;
}

TEST_F(PosixPortPty, SignalsDoNotEndAWait) {
    struct sigaction action {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: poll() returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    timeouts({0, 0, 3000, 0, 0});
    std::atomic<bool> done{false};
    PortStatus status = PortStatus::Io;
    uint8_t buf[1] = {};
    size_t got = 0;
    std::thread reader([&] {
        status = port->read(buf, 1, &got);
        done = true;
    });
    const pthread_t target = reader.native_handle();
    for (int i = 0; i < 20 && !done; ++i) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(done) << "an interrupted wait must go on";
    peer.send("s");
    reader.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GT(signalsSeen.load(), 0);
    EXPECT_EQ(status, PortStatus::Ok);
    EXPECT_EQ(buf[0], 's');
}

TEST_F(PosixPortPty, PurgeDropsWaitingInput) {
    timeouts({0, 0, 0, 0, 0});
    peer.send("stale");
    ASSERT_TRUE(peer.waitSlavePending(5));
    EXPECT_EQ(port->purge(qlink::PurgeDirection::Input), PortStatus::Ok);
    EXPECT_EQ(peer.slavePending(), 0u);
    EXPECT_EQ(port->purge(qlink::PurgeDirection::Output), PortStatus::Ok);
}

bool Exclusive(int fd) {
    int exclusive = -1;
    if (::ioctl(fd, TIOCGEXCL, &exclusive) != 0)
        return false;
    return exclusive != 0;
}

TEST_F(PosixPortPty, ExclusiveOpen) {
    EXPECT_TRUE(Exclusive(peer.slave()));
    auto second = qlink::MakePlatformPort();
    EXPECT_EQ(second->open(peer.path().c_str()), PortStatus::Busy);
    EXPECT_FALSE(second->isOpen());
    EXPECT_TRUE(Exclusive(peer.slave())) << "a refused open must leave the holder's flag alone";

    port->close();
    EXPECT_FALSE(Exclusive(peer.slave())) << "released before close, or the pty stays busy";
    EXPECT_EQ(second->open(peer.path().c_str()), PortStatus::Ok);
    EXPECT_TRUE(Exclusive(peer.slave()));
    second->close();
    EXPECT_FALSE(Exclusive(peer.slave()));
}

// The terminal is left as it was found: a shell's line settings (echo, line editing, signals,
// its rate, also one set by number) come back at close whatever rate the link used, so a freed
// pseudo-terminal number that another program takes, or a console line, is not left raw.
TEST(PosixPort, CloseLeavesTheTerminalAsItWasFound) {
    struct Case {
        uint32_t startRate; // set by code when it has one, else by number
        int32_t linkRate;
    };
    for (const Case c : {Case{4800, 115200}, Case{250000, 9600}, Case{38400, 31250}}) {
        SCOPED_TRACE(std::to_string(c.startRate) + " -> " + std::to_string(c.linkRate));
        PtyPeer peer;
        termios start{};
        ASSERT_EQ(::tcgetattr(peer.slave(), &start), 0);
        start.c_iflag |= ICRNL | IXON;
        start.c_oflag |= OPOST | ONLCR;
        start.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
        speed_t code = B0;
        if (posix::StandardSpeed(static_cast<int32_t>(c.startRate), &code)) {
            ::cfsetispeed(&start, code);
            ::cfsetospeed(&start, code);
        }
        ASSERT_EQ(::tcsetattr(peer.slave(), TCSANOW, &start), 0);
        if (code == B0) {
            ASSERT_EQ(posix::SetBaudRateByNumber(peer.slave(), c.startRate), 0);
        }
        termios before{};
        ASSERT_EQ(::tcgetattr(peer.slave(), &before), 0);

        auto port = qlink::MakePlatformPort();
        ASSERT_EQ(port->open(peer.path().c_str()), PortStatus::Ok);
        ASSERT_EQ(port->configure(c.linkRate), PortStatus::Ok);
        termios raw{};
        ASSERT_EQ(::tcgetattr(peer.slave(), &raw), 0);
        ASSERT_EQ(raw.c_lflag & ECHO, 0u);
        port->close();

        termios after{};
        ASSERT_EQ(::tcgetattr(peer.slave(), &after), 0);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(0, std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc));
        uint32_t rate = 0;
        ASSERT_EQ(posix::GetBaudRateByNumber(peer.slave(), &rate), 0);
        EXPECT_EQ(rate, c.startRate);
    }
}

TEST(PosixPort, OpenFailuresAndClosedPort) {
    auto port = qlink::MakePlatformPort();
    EXPECT_EQ(port->open("/dev/no-such-port-here"), PortStatus::NoDevice);
    EXPECT_EQ(port->open(""), PortStatus::NoDevice);
    EXPECT_FALSE(port->isOpen());
    uint8_t byte = 0;
    size_t n = 0;
    EXPECT_EQ(port->read(&byte, 1, &n), PortStatus::NotOpen);
    EXPECT_EQ(port->write(&byte, 1, &n), PortStatus::NotOpen);
    EXPECT_EQ(port->purge(qlink::PurgeDirection::Input), PortStatus::NotOpen);
    EXPECT_EQ(port->configure(9600), PortStatus::NotOpen);
    PortTimeouts t;
    EXPECT_EQ(port->getTimeouts(&t), PortStatus::NotOpen);

    linktest::TempFile notATerminal;
    EXPECT_EQ(port->open(notATerminal.path()), PortStatus::Ok);
    EXPECT_EQ(port->configure(9600), PortStatus::Unsupported);
    EXPECT_TRUE(port->isOpen());
    port->close();
    port->close();
    EXPECT_FALSE(port->isOpen());
}

} // namespace
