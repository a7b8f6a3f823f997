// Why a call failed: the reason the link keeps beside its result code, over real
// pseudo-terminals and files, and the lines that turn a reason into advice.
#include "link/link.h"
#include "link/link_testing.h"
#include "link/port.h"
#include "link/port_advice.h"
#include "link/ports.h"
#include "link/tests/pty_peer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <grp.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Provokes failures of the link over real terminals, files and a child process, then checks the
// reason that LinkLastFailure gives beside the result code. The port, the timeouts and the last
// failure belong to the link as a whole, so the fixture sets up the first two before a test, then
// closes the port and resets the timeouts after it. A scripted thread plays the device on the
// master end while the test makes blocking link calls. The later tests hand FailureLine a
// ready-made failure and compare its advice, part of which comes from the machine: holders of a
// path, ownership, detected ports.
extern char **environ;

namespace {

using linktest::Frame;
using linktest::kAck;
using linktest::PtyPeer;
using linktest::TempFile;

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The link is global, so the fixture selects the platform port and shortens the ACK and reply
// waits to 150 ms, which lets a silent device cost little. Tests assign their script to reader and
// must join it before assigning another, because assigning to a joinable std::thread ends the
// program.
class LinkFailureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LinkUsePort(nullptr);
        LinkSetExchangeTimeouts({150, 150});
    }
    // Runs even when an ASSERT has left the test early, so a script still running is joined here;
    // destroying a joinable std::thread would end the program.
    void TearDown() override {
        CommClose();
        LinkSetExchangeTimeouts({});
        if (reader.joinable())
            reader.join();
    }

    PtyPeer peer;
    std::thread reader;
};

TEST_F(LinkFailureTest, OpenFailuresNameTheirKind) {
    TempFile file;
    std::unique_ptr<qlink::Port> holder = qlink::MakePlatformPort();
    // The holder keeps the first terminal open for the whole test, so the row that opens the same
    // path must meet EWOULDBLOCK and be reported as Busy.
    ASSERT_EQ(holder->open(peer.path().c_str()), qlink::PortStatus::Ok);
    // A second terminal that nobody holds. The rate rows need it, since on the held one they would
    // fail as Busy before the rate was looked at.
    PtyPeer free;
    struct Case {
        const char *name;
        const char *path;
        int32_t baud;
        LinkFailureKind kind;
        int error;
    } const cases[] = {
        {"missing", "/dev/qm-no-such-port", 9600, LinkFailureKind::NotFound, ENOENT},
        {"no path", nullptr, 9600, LinkFailureKind::NotFound, 0},
        {"folder", "/tmp", 9600, LinkFailureKind::NotFound, EISDIR},
        {"regular file", file.path(), 9600, LinkFailureKind::NotSerial, ENOTTY},
        {"held by another", peer.path().c_str(), 9600, LinkFailureKind::Busy, EWOULDBLOCK},
        {"rate 0", free.path().c_str(), 0, LinkFailureKind::BaudRate, 0},
        {"negative rate", free.path().c_str(), -9600, LinkFailureKind::BaudRate, 0},
        {"good", free.path().c_str(), 9600, LinkFailureKind::None, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CommOpen(c.path, c.baud),
                  c.kind == LinkFailureKind::None ? LINK_OK : LINK_ERR_PORT);
        // Copied before CommClose below, so the checks read the reason left by CommOpen itself.
        const LinkFailure f = LinkLastFailure();
        EXPECT_EQ(f.kind, c.kind) << LinkFailureKindName(f.kind) << ": " << f.text;
        EXPECT_EQ(f.error, c.error);
        // Rows with error 0 have no system error behind them (a null path, a refused rate), so
        // there is no strerror text to look for.
        if (c.error != 0) {
            EXPECT_TRUE(Contains(f.text, std::strerror(c.error))) << f.text;
        }
        // Needed after failed rows too: a port that opened but could not be configured, like the
        // regular file, stays open until it is closed.
        CommClose();
    }
}

TEST_F(LinkFailureTest, ExchangeFailuresAndTheNextCallStartingClean) {
    ASSERT_EQ(CommOpen(peer.path().c_str(), 9600), LINK_OK);
    // Silent reader: nothing of the ACK came.
    EXPECT_EQ(SendCommand(3, "C30"), LINK_ERR_READ);
    LinkFailure f = LinkLastFailure();
    EXPECT_EQ(f.kind, LinkFailureKind::TimedOut);
    EXPECT_EQ(f.bytes, 0u);
    // Nobody read the first C30 from the master end. Without emptying it, the next readFrame would
    // return that old frame and answer before the new command was sent.
    peer.drain();

    // Half an ACK, then a reply that is no frame.
    reader = std::thread([&] {
        peer.readFrame();
        peer.send("\x06");
    });
    EXPECT_EQ(SendCommand(3, "C30"), LINK_ERR_READ);
    reader.join();
    EXPECT_EQ(LinkLastFailure().kind, LinkFailureKind::TimedOut);
    EXPECT_EQ(LinkLastFailure().bytes, 1u);
    reader = std::thread([&] {
        peer.readFrame();
        // Two bytes arrive, so the ACK read is complete and the call fails on their content, not
        // on time: LINK_ERR_FRAME with kind Other instead of LINK_ERR_READ with TimedOut.
        peer.send("\x15\r");
    });
    EXPECT_EQ(SendCommand(3, "C30"), LINK_ERR_FRAME);
    reader.join();
    EXPECT_EQ(LinkLastFailure().kind, LinkFailureKind::Other);
    EXPECT_STREQ(LinkLastFailure().text, "reply: not ACK CR");

    // A good exchange clears the reason.
    reader = std::thread([&] {
        peer.readFrame();
        peer.send(kAck);
        // Takes the two-byte poll that ReceiveResponse writes before it waits for the reply, so
        // the frame is sent only after the purge that precedes the poll.
        peer.read(2);
        peer.send(Frame("P30"));
    });
    EXPECT_EQ(SendCommand(3, "C30"), LINK_OK);
    char reply[64];
    EXPECT_EQ(ReceiveResponse(reply), 3);
    reader.join();
    EXPECT_EQ(LinkLastFailure().kind, LinkFailureKind::None);

    // The reader hangs up: this exchange and every later one say the port is gone.
    reader = std::thread([&] {
        peer.readFrame();
        // Closing the master while the link waits for the ACK makes the read fail. The command had
        // already gone out, hence LINK_ERR_READ here and LINK_ERR_WRITE for the next call, whose
        // write meets the dead terminal.
        peer.closeMaster();
    });
    EXPECT_EQ(SendCommand(3, "C30"), LINK_ERR_READ);
    reader.join();
    EXPECT_EQ(LinkLastFailure().kind, LinkFailureKind::Gone);
    EXPECT_EQ(SendCommand(3, "C30"), LINK_ERR_WRITE);
    f = LinkLastFailure();
    EXPECT_EQ(f.kind, LinkFailureKind::Gone);
    EXPECT_EQ(f.error, EIO);

    // Once closed, the reason changes from Gone to Other: the result code stays LINK_ERR_WRITE,
    // and only the kind and text tell a closed port from a vanished one.
    CommClose();
    EXPECT_EQ(SendCommand(3, "C30"), LINK_ERR_WRITE);
    EXPECT_EQ(LinkLastFailure().kind, LinkFailureKind::Other);
    EXPECT_STREQ(LinkLastFailure().text, "no port is open");
}

// A real program that holds path open (as its standard input) until it is stopped.
class Holder {
  public:
    explicit Holder(const char *path) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The open is done in the child, so the test process itself gains no descriptor on path.
        // O_NONBLOCK keeps the open from waiting, as it can on a terminal line without carrier.
        posix_spawn_file_actions_addopen(&actions, 0, path, O_RDONLY | O_NONBLOCK, 0);
        // posix_spawnp takes an array of pointers to non-const char, which string literals cannot
        // supply in C++, so the arguments are local arrays.
        char sleep[] = "sleep";
        char seconds[] = "60";
        char *argv[] = {sleep, seconds, nullptr};
        ok_ = posix_spawnp(&pid_, "sleep", &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Holder() {
        // Without a child there is nothing to stop, and kill with PID 0 would signal the whole
        // process group of the test program.
        if (!ok_)
            return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = 0;
    bool ok_ = false;
};

TEST(PortHolders, FindsTheProcessThatHoldsTheDevice) {
    TempFile file;
    EXPECT_TRUE(qlink::PortHolders(file.path()).empty());
    Holder holder(file.path());
    ASSERT_TRUE(holder.ok());
    // The child opens the file after the spawn returns: wait for it, bounded.
    std::vector<qlink::PortHolder> holders;
    // At most 2000 rounds with a 1 ms sleep each, so about two seconds or somewhat more before the
    // size check fails. The sleep is skipped in the round that finds the holder.
    for (int i = 0; i < 2000 && holders.empty(); ++i) {
        holders = qlink::PortHolders(file.path());
        if (holders.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, holder.pid());
    EXPECT_EQ(holders[0].name, "sleep");

    // FailureLine receives only the failure and the path, so it must look up the holder itself;
    // the child has to be alive at this point.
    const std::string line = qlink::FailureLine(
        LinkFailure{LinkFailureKind::Busy, EWOULDBLOCK, 0, "open: busy"}, file.path());
    EXPECT_TRUE(Contains(line, "is held by sleep (PID " + std::to_string(holder.pid()) + ")"))
        << line;
}

TEST(FailureLine, PermissionAdviceFollowsTheDeviceOwnership) {
    // The machine needs a dialout group, as the expected advice names it and the first row uses
    // its group id.
    const group *dialout = ::getgrnam("dialout");
    ASSERT_NE(dialout, nullptr);
    TempFile file;
    struct Case {
        // The rows differ in who may open the device. With 0660 the group can read and write, so
        // joining it is enough; with 0600 the group bits are empty, so joining comes only after
        // the device has been given to a group.
        gid_t group;
        mode_t mode;
        std::string advice;
    } const cases[] = {
        {dialout->gr_gid, 0660,
         "(root:dialout 0660) is for the group dialout: add your user to the group dialout "
         "(sudo usermod -aG dialout $USER) and log in again"},
        {0, 0600,
         "(root:root 0600) is for its owner alone: have it given to the group dialout (a udev "
         "rule with GROUP=\"dialout\", MODE=\"0660\"), then add your user to the group dialout "
         "(sudo usermod -aG dialout $USER) and log in again"},
    };
    for (const Case &c : cases) {
        // Giving a file to root needs the matching privilege, so the test fails here when run as
        // an ordinary user.
        ASSERT_EQ(::chown(file.path(), 0, c.group), 0);
        ASSERT_EQ(::chmod(file.path(), c.mode), 0);
        const std::string line = qlink::FailureLine(
            LinkFailure{LinkFailureKind::PermissionDenied, EACCES, 0, ""}, file.path());
        EXPECT_EQ(line, "    Reason    : permission denied: " + std::string(file.path()) + " " +
                            c.advice);
    }
}

TEST(FailureLine, EachKindSaysWhatToDo) {
    // Asked of the machine at run time, because FailureLine ends its NotFound advice with the
    // detected ports and a fixed text would hold on one machine only.
    const std::vector<qlink::DetectedPort> ports = qlink::ListSerialPorts();
    const std::string detected =
        ports.empty() ? "no serial ports detected" : "detected ports: " + qlink::PortName(ports[0]);
    // The kind alone does not settle the wording. NotFound changes with the errno (EISDIR even
    // reads "not a serial port"), and TimedOut has three lines: 0 bytes, some bytes, and the
    // deadline flag set.
    struct Case {
        LinkFailure failure;
        const char *path;
        std::string line;
    } const cases[] = {
        {{LinkFailureKind::None, 0, 0, ""}, "/dev/ttyUSB0", ""},
        {{LinkFailureKind::NotFound, ENOENT, 0, "open: No such file or directory"},
         "/dev/ttyUSB7",
         "    Reason    : not found: /dev/ttyUSB7 does not exist; " + detected},
        {{LinkFailureKind::NotFound, EISDIR, 0, "open: Is a directory"},
         "/dev/serial",
         "    Reason    : not a serial port: /dev/serial is a folder, not a serial port; " +
             detected},
        {{LinkFailureKind::NotFound, ENOTDIR, 0, "open: Not a directory"},
         "/etc/passwd/x",
         "    Reason    : not found: a part of /etc/passwd/x before its last name is not a "
         "folder; " +
             detected},
        {{LinkFailureKind::NotFound, ELOOP, 0, "open: Too many levels of symbolic links"},
         "/tmp/loop",
         "    Reason    : not found: /tmp/loop leads through too many symbolic links; " + detected},
        {{LinkFailureKind::NotSerial, ENOTTY, 0, "configure: Inappropriate ioctl for device"},
         "/tmp/x",
         "    Reason    : not a serial port: /tmp/x (configure: Inappropriate ioctl for device): "
         "choose the reader's port from the CommPort list"},
        {{LinkFailureKind::BaudRate, 0, 0, "configure: 0 baud refused"},
         "/dev/ttyS0",
         "    Reason    : baud rate refused: /dev/ttyS0 (configure: 0 baud refused): choose "
         "another rate from the Baudrate list"},
        {{LinkFailureKind::TimedOut, 0, 0, "read: 0 of 2 bytes before the timeout"},
         "/dev/ttyS0",
         "    Reason    : the reader did not answer: check the cable, the power and the baud "
         "rate"},
        {{LinkFailureKind::TimedOut, 0, 1, "read: 1 of 2 bytes before the timeout"},
         "/dev/ttyS0",
         "    Reason    : the reply stopped after 1 bytes: check the cable and the baud rate"},
        {{LinkFailureKind::TimedOut, 0, 6, "reply: not complete by the frame's deadline", true},
         "/dev/ttyS0",
         "    Reason    : the reply did not end by its deadline (6 bytes came): check the cable, "
         "the baud rate and the reader"},
        {{LinkFailureKind::Other, 0, 0, "reply: BCC mismatch"},
         "/dev/ttyS0",
         "    Reason    : reply: BCC mismatch"},
    };
    for (const Case &c : cases) {
        const std::string line = qlink::FailureLine(c.failure, c.path);
        // The expected text names just the first detected port, so the comparison stops at its
        // length and lets the line go on with further ports.
        if (c.failure.kind == LinkFailureKind::NotFound)
            EXPECT_EQ(line.substr(0, c.line.size()), c.line);
        else
            EXPECT_EQ(line, c.line);
    }
    EXPECT_EQ(qlink::GoneLine("/dev/serial/by-id/usb-x"),
              "    Port gone : /dev/serial/by-id/usb-x went away (unplugged, or its other end "
              "closed): press DisConnect, plug it back in, then Connect (this by-id name stays "
              "the same across a re-plug)");
}

// A reconnect goes to the same adapter only: where both serial numbers are known they must agree.
TEST(Reconnect, SameDeviceAndItsLines) {
    // An empty string means the serial number is not known. Just one of the five rows is refused,
    // the one with two known and different numbers.
    const struct {
        const char *atStart, *now;
        bool same;
    } cases[] = {
        {"A9X1", "A9X1", true}, {"A9X1", "B7Q2", false}, {"", "B7Q2", true},
        {"A9X1", "", true},     {"", "", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qlink::SameDevice(c.atStart, c.now), c.same) << c.atStart << " " << c.now;
    EXPECT_EQ(qlink::OtherDeviceLine("/dev/ttyUSB0", "B7Q2", "A9X1"),
              "Not reconnected: /dev/ttyUSB0 is now another device (USB serial number B7Q2, not "
              "A9X1)");
    // One decimal; exactly halfway rounds away from zero, as the window shows numbers.
    const struct {
        double seconds;
        const char *shown;
    } times[] = {{0, "0.0"},    {0.04, "0.0"}, {0.25, "0.3"},   {0.35, "0.3"},
                 {1.25, "1.3"}, {2.75, "2.8"}, {12.05, "12.1"}, {3599.96, "3600.0"}};
    // 0.25 and 1.25 are exact in binary, so they are true halves and go up to 0.3 and 1.3. 0.35 is
    // stored slightly below its decimal value and gives 0.3, while 12.05 is stored slightly above
    // and gives 12.1. Long times stay in seconds: 3599.96 becomes 3600.0.
    for (const auto &t : times)
        EXPECT_EQ(qlink::ReconnectedLine("COM3", t.seconds),
                  std::string("Reconnected to COM3 after ") + t.shown + " s")
            << t.seconds;
}

} // namespace
