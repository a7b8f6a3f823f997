// Real ports as the program meets them: the line that says why a Connect or an Init failed (for a
// user without permission, a port another process holds, a missing port, a silent reader), the
// one line when the port goes away during an auto test, and the port and baud rate remembered
// from the last Connect.
#include "console/tests/formfixture.h"

#include "link/link.h"
#include "link/ports.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

const QString kReason = QStringLiteral("    Reason    : ");
const QString kGone = QStringLiteral("    Port gone : ");

// The window with the lines for real ports on, as the program makes it.
FormStartValues explained(const QString &port, const QString &baud = QStringLiteral("9600")) {
    FormStartValues start{port, baud};
    start.explainPortFailures = true;
    return start;
}

// A pseudo-terminal with nobody on its master: a port that opens (for whom may open it).
class Pty {
  public:
    Pty() {
        char name[256] = {};
        ok_ = ::openpty(&master_, &slave_, name, nullptr, nullptr) == 0;
        path_ = name;
    }
    ~Pty() {
        if (ok_) {
            ::close(master_);
            ::close(slave_);
        }
    }
    bool ok() const { return ok_; }
    QString path() const { return QString::fromStdString(path_); }
    const char *cpath() const { return path_.c_str(); }

  private:
    int master_ = -1, slave_ = -1;
    bool ok_ = false;
    std::string path_;
};

// Threads of this process; a fork is safe only with one (no lock can be held by another).
qsizetype threadCount() {
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
        .size();
}

// The log lines the window writes when it starts with start, built in a child process that
// runs as the user nobody.
QStringList startAsNobody(const FormStartValues &start) {
    int fds[2];
    if (::pipe(fds) != 0)
        return {"pipe failed"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const gid_t nogroup = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        TForm1 form(start);
        const QByteArray text = form.Memo1->lines().join('\n').toUtf8();
        const ssize_t written = ::write(fds[1], text.constData(), text.size());
        ::_exit(written == text.size() ? 0 : 3);
    }
    ::close(fds[1]);
    QByteArray text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, n);
        } else if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return QString::fromUtf8(text).split('\n');
}

class PortsConsoleTest : public FormFixture {};

// No simulator here: the process must have one thread when it forks.
TEST(PortsAsNobody, PermissionDeniedForARealUnprivilegedUserSaysWhichGroup) {
    QTemporaryDir settingsDir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    ASSERT_EQ(threadCount(), 1);
    const group *dialout = ::getgrnam("dialout");
    ASSERT_NE(dialout, nullptr);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const struct {
        gid_t group;
        mode_t mode;
        QString advice;
    } cases[] = {
        {0, 0600,
         "(root:root 0600) is for its owner alone: have it given to the group dialout (a udev "
         "rule with GROUP=\"dialout\", MODE=\"0660\"), then add your user to the group dialout "
         "(sudo usermod -aG dialout $USER) and log in again"},
        {dialout->gr_gid, 0660,
         "(root:dialout 0660) is for the group dialout: add your user to the group dialout "
         "(sudo usermod -aG dialout $USER) and log in again"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(::chown(pty.cpath(), 0, c.group), 0);
        ASSERT_EQ(::chmod(pty.cpath(), c.mode), 0);
        EXPECT_EQ(startAsNobody(explained(pty.path())),
                  QStringList({"0: Set " + pty.path() + " 9600bps -( ERROR )",
                               kReason + "permission denied: " + pty.path() + " " + c.advice}));
    }
}

TEST_F(PortsConsoleTest, BusyNamesTheProcessThatHoldsThePort) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    // flock(1) takes the lock and holds it while its command runs; both in a process group of
    // their own, stopped together.
    pid_t holder = 0;
    char flock[] = "flock", sleep[] = "sleep", seconds[] = "60";
    char *argv[] = {flock, const_cast<char *>(pty.cpath()), sleep, seconds, nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int spawned = posix_spawnp(&holder, "flock", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(spawned, 0);
    struct StopGroup {
        pid_t leader;
        ~StopGroup() {
            ::kill(-leader, SIGTERM);
            ::waitpid(leader, nullptr, 0);
        }
    } const stopHolder{holder};
    const int probe = ::open(pty.cpath(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(probe, 0);
    bool held = false;
    for (int i = 0; i < 5000 && !held; ++i) {
        held = ::flock(probe, LOCK_EX | LOCK_NB) != 0;
        if (!held) {
            ::flock(probe, LOCK_UN);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ::close(probe);
    ASSERT_TRUE(held);

    makeForm(explained(pty.path()));
    const QStringList lines = memo();
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], "0: Set " + pty.path() + " 9600bps -( ERROR )");
    EXPECT_TRUE(lines[1].startsWith(kReason + "busy: " + pty.path() + " is held by flock (PID " +
                                    QString::number(holder) + ")"))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[1].endsWith(": close it there, then Connect"));
}

TEST_F(PortsConsoleTest, MissingPortListsTheDetectedOnesAndASilentReaderIsNamed) {
    const std::vector<qlink::DetectedPort> ports = qlink::ListSerialPorts();
    QString detected = QStringLiteral("no serial ports detected");
    if (!ports.empty()) {
        detected = QStringLiteral("detected ports: ");
        for (size_t i = 0; i < ports.size(); ++i)
            detected += (i ? ", " : "") + QString::fromStdString(qlink::PortName(ports[i]));
    }
    makeForm(explained("/dev/qm-no-such-port"));
    EXPECT_EQ(memo(), QStringList({"0: Set /dev/qm-no-such-port 9600bps -( ERROR )",
                                   kReason + "not found: /dev/qm-no-such-port does not exist; " +
                                       detected}));

    ResetConsoleGlobals();
    simControl("fault noack once");
    makeForm(explained(port()));
    EXPECT_EQ(memo(), QStringList({"0: Set " + port() + " 9600bps -( OK )", "",
                                   "1: Init Device...  (Error  -2)",
                                   kReason + "the reader did not answer: check the cable, the "
                                             "power and the baud rate"}));
}

TEST_F(PortsConsoleTest, ClosedPtyDuringAnAutoTestGivesOneGoneLine) {
    TForm1 &f = makeForm(explained(port()));
    ASSERT_TRUE(f.ButtonDisConnect->isEnabled());
    f.ButtonTestICCClick();
    for (int i = 0; i < 20 && TestStep == 1; ++i)
        f.TimerTestICCTimer();
    ASSERT_EQ(TestStep, 2);

    // The reader takes the power-on command, does not answer, and its pty closes meanwhile.
    clearCommands();
    simControl("fault noack once cmd C81");
    qsim::Simulator &reader = sim();
    std::thread unplug([&reader] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string &command : reader.receivedCommands())
                if (command.rfind("C81", 0) == 0)
                    return reader.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        reader.stop();
    });
    const qsizetype before = memo().size();
    f.TimerTestICCTimer();
    unplug.join();
    EXPECT_TRUE(f.PortGone());
    // Power down, then idle ticks up to the next entry, which fails too.
    for (int i = 0; i < 1000 && TestStep != -300 && TestStep >= 0; ++i)
        f.TimerTestICCTimer();
    QStringList lines = memoFrom(before);
    const QStringList gone =
        lines.filter(QRegularExpression("^" + QRegularExpression::escape(kGone)));
    EXPECT_EQ(gone, QStringList{kGone + port() +
                                " went away (unplugged, or its other end closed): press "
                                "DisConnect, plug it back in, then Connect (a name under "
                                "/dev/serial/by-id stays the same across a re-plug)"});
    EXPECT_EQ(lines.first(), gone.value(0)) << "said when the exchange fails";
    // The auto test goes on as ever: its own lines, one per failed step.
    lines.removeAll(gone.value(0));
    ASSERT_GE(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.mid(0, 3), QStringList({"+++Test ICC 1 : Error3(send power on command)!",
                                            "+++Test ICC 1 : Error5(send eject card command)!",
                                            "+++Test ICC 2 : Error1(Send entry card command)!"}));
    f.ButtonStopICCClick();
    f.ButtonDisConnectClick();
    EXPECT_FALSE(f.PortGone());
}

TEST_F(PortsConsoleTest, PortAndBaudOfTheLastConnectAreTheNextStartValues) {
    QTemporaryDir settingsDir;
    ASSERT_TRUE(settingsDir.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());

    // Nothing stored: the form's own COM1 and 9600.
    const FormStartValues none = RememberedStartValues({}, {});
    EXPECT_TRUE(none.port.isEmpty() && none.baud.isEmpty());

    // First run: connects with what it was given, and the settings file keeps it.
    makeForm(RememberedStartValues(port(), "19200"));
    ASSERT_TRUE(form().ButtonDisConnect->isEnabled());
    const FormStartValues next = RememberedStartValues({}, {});
    EXPECT_EQ(next.port, port());
    EXPECT_EQ(next.baud, "19200");
    EXPECT_EQ(RememberedStartValues("COM3", {}).port, "COM3") << "a given value wins";

    // Second run with nothing given: the stored values.
    ResetConsoleGlobals();
    makeForm(next);
    EXPECT_EQ(memo().value(0), "0: Set " + port() + " 19200bps -( OK )");

    // A stored port that is gone now is tried and fails with its reason; a failed Connect keeps
    // what was stored.
    QSettings(QStringLiteral("Quilmark"), QStringLiteral("console"))
        .setValue(QStringLiteral("connection/port"), QStringLiteral("/dev/qm-unplugged"));
    ResetConsoleGlobals();
    FormStartValues stale = RememberedStartValues({}, {});
    stale.explainPortFailures = true;
    makeForm(stale);
    const QStringList lines = memo();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], "0: Set /dev/qm-unplugged 19200bps -( ERROR )");
    EXPECT_TRUE(lines[1].startsWith(kReason + "not found: /dev/qm-unplugged does not exist"));
    EXPECT_EQ(RememberedStartValues({}, {}).port, "/dev/qm-unplugged");
}

// A rate in the settings file that is none (edited by hand, or by another version) must not
// stop every start at the conversion error: the default rate is used instead, with one line
// that says so. A rate given at start is taken as typed and keeps the error box.
TEST_F(PortsConsoleTest, AStoredBaudRateThatIsNoneFallsBackToTheDefault) {
    const QString tooLong(5000, QLatin1Char('9'));
    const struct {
        QString stored;
        QString shown; // in the line; empty: the stored rate is used
    } cases[] = {
        {"abc", "abc"},
        {"9600bps", "9600bps"},
        {"0", "0"},
        {"-9600", "-9600"},
        {tooLong, QString(40, QLatin1Char('9')) + QChar(0x2026)},
        {"19200", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored.left(10).toStdString());
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("Quilmark")));
        const QString file = dir.filePath(QStringLiteral("Quilmark/console.conf"));
        {
            QFile conf(file);
            ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
            conf.write("[connection]\nport=" + port().toUtf8() + "\nbaud=" + c.stored.toUtf8() +
                       "\n");
        }
        ResetConsoleGlobals();
        errorBoxes.clear();
        makeForm(RememberedStartValues({}, {}));
        const QString rate = c.shown.isEmpty() ? c.stored : QStringLiteral("9600");
        QStringList expected;
        if (!c.shown.isEmpty())
            expected << "Settings: baud=" + c.shown + " in " + file +
                            " is no baud rate; 9600 is used";
        expected << "0: Set " + port() + " " + rate + "bps -( OK )";
        EXPECT_EQ(memo().mid(0, expected.size()), expected);
        EXPECT_TRUE(form().ButtonDisConnect->isEnabled());
        EXPECT_TRUE(errorBoxes.isEmpty()) << errorBoxes.join('\n').toStdString();

        // Given at start, the same text is the operator's: the error box, no connection.
        ResetConsoleGlobals();
        makeForm(RememberedStartValues({}, QStringLiteral("abc")));
        EXPECT_EQ(errorBoxes, QStringList{"'abc' is not a valid integer value"});
        EXPECT_FALSE(form().ButtonDisConnect->isEnabled());
    }
}

} // namespace
