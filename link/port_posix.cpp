// The serial port on Linux: a termios terminal opened non-blocking and waited on with poll()
// against absolute CLOCK_MONOTONIC deadlines, so the COMMTIMEOUTS rules of port.h hold exactly
// and a hung-up line ends a call at once instead of at its deadline.
#include "link/port_posix.h"
#include "link/cancel.h"
#include "link/net/port_net.h"
#include "link/port_posix_baud.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qlink {

namespace posix {

PortStatus StatusFromErrno(int err) {
    switch (err) {
    case 0:
        return PortStatus::Ok;
    case EBUSY:
    case EWOULDBLOCK: // flock() of a port someone else holds
        return PortStatus::Busy;
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EISDIR:
        return PortStatus::NoDevice;
    case EACCES:
    case EPERM:
    case EROFS:
        return PortStatus::Access;
    case ENOTTY:
    case EINVAL:
    case EOPNOTSUPP:
        return PortStatus::Unsupported;
    case EIO:   // hang-up; also a pty whose master side closed
    case ENXIO: // device removed
    case ENODEV:
    case EPIPE:
    case ECONNRESET:
        return PortStatus::Gone;
    case EBADF:
        return PortStatus::NotOpen;
    case ETIMEDOUT:
        return PortStatus::Timeout;
    default:
        return PortStatus::Io;
    }
}

void SetDataBits8(termios &t) {
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    t.c_cflag |= CS8;
    t.c_iflag &= ~static_cast<tcflag_t>(ISTRIP);
}

void SetNoParity(termios &t) {
    t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
    t.c_iflag &= ~static_cast<tcflag_t>(INPCK | PARMRK);
}

void SetOneStopBit(termios &t) {
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
}

void SetNoFlowControl(termios &t) {
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
}

void SetLocalReceiver(termios &t) {
    t.c_cflag |= CLOCAL | CREAD;
}

void SetRawBytes(termios &t) {
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNCR | INLCR | ICRNL | IUCLC);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
    // One byte completes a read; the fd is non-blocking, so a read with nothing there fails with
    // EAGAIN and a read returning 0 can only mean the line is gone.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

void SetLinkLine(termios &t) {
    SetDataBits8(t);
    SetNoParity(t);
    SetOneStopBit(t);
    SetNoFlowControl(t);
    SetLocalReceiver(t);
    SetRawBytes(t);
}

bool LinkLineInEffect(const termios &actual) {
    termios wanted = actual;
    SetLinkLine(wanted);
    return wanted.c_cflag == actual.c_cflag && wanted.c_iflag == actual.c_iflag &&
           wanted.c_oflag == actual.c_oflag && wanted.c_lflag == actual.c_lflag &&
           wanted.c_cc[VMIN] == actual.c_cc[VMIN] && wanted.c_cc[VTIME] == actual.c_cc[VTIME];
}

namespace {

constexpr struct {
    int32_t rate;
    speed_t code;
} kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

} // namespace

bool StandardSpeed(int32_t baudRate, speed_t *code) {
    for (const auto &s : kSpeeds) {
        if (s.rate == baudRate) {
            *code = s.code;
            return true;
        }
    }
    return false;
}

bool IsStandardSpeedCode(speed_t code) {
    for (const auto &s : kSpeeds) {
        if (s.code == code)
            return true;
    }
    return false;
}

bool BaudRateClose(uint32_t wanted, uint32_t actual) {
    const uint64_t difference = wanted > actual ? wanted - actual : actual - wanted;
    return difference * 50 <= wanted; // within 2 %
}

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Wait WaitFor(int fd, short events, int64_t deadlineNs, int cancelFd, int *err) {
    for (;;) {
        const int timeoutMs = PollTimeoutMs(deadlineNs - MonotonicNs());
        pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        const int rc = ::poll(p, cancelFd >= 0 ? 2 : 1, timeoutMs);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            *err = errno;
            return Wait::Failed;
        }
        if (rc == 0) {
            // poll() waits whole milliseconds rounded up, so the deadline has passed.
            if (MonotonicNs() >= deadlineNs)
                return Wait::TimedOut;
            continue;
        }
        if (cancelFd >= 0 && (p[1].revents & POLLIN))
            return Wait::Cancelled;
        if (p[0].revents & events)
            return Wait::Ready; // read what is there first; a hang-up then shows in read()
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL))
            return Wait::HungUp;
    }
}

int PollTimeoutMs(int64_t remainingNs) {
    if (remainingNs <= 0)
        return 0;
    const int64_t ms = remainingNs / 1000000 + (remainingNs % 1000000 != 0 ? 1 : 0);
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

} // namespace posix

namespace {

using posix::MonotonicNs;
using posix::StatusFromErrno;
using posix::Wait;
using posix::WaitFor;

class PosixPort final : public Port {
  public:
    ~PosixPort() override { close(); }

    PortStatus open(const char *path) override {
        close();
        if (path == nullptr || *path == '\0')
            return failedWithout(PortStatus::NoDevice);
        const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return failed(errno);
        // The lock comes before TIOCEXCL: a port that someone else holds must not have its
        // exclusive flag touched by us, neither set nor cleared.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            return failed(err);
        }
        // Refused by what is not a terminal; configure() then reports that.
        exclusive_ = ::ioctl(fd, TIOCEXCL) == 0;
        // The terminal's settings as we found them, put back at close: whatever else uses it
        // after us (a shell, another program on a pseudo-terminal) finds it as it was.
        saved_ = ::tcgetattr(fd, &savedSettings_) == 0;
        savedRate_ = 0;
        if (saved_ && !posix::IsStandardSpeedCode(::cfgetospeed(&savedSettings_)) &&
            posix::GetBaudRateByNumber(fd, &savedRate_) != 0)
            savedRate_ = 0;
        fd_ = fd;
        timeouts_ = {};
        return PortStatus::Ok;
    }

    PortStatus configure(int32_t baudRate) override {
        if (fd_ < 0)
            return failedWithout(PortStatus::NotOpen);
        if (baudRate <= 0)
            return failedWithout(PortStatus::Unsupported); // 0 would mean "hang up" to termios
        termios t{};
        if (::tcgetattr(fd_, &t) != 0)
            return failed(errno);
        posix::SetLinkLine(t);
        speed_t code = B0;
        const bool standard = posix::StandardSpeed(baudRate, &code);
        // No separate input rate: one left over from an earlier rate set by number would
        // otherwise stay in force for receiving.
        t.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
        if (standard) {
            ::cfsetispeed(&t, code);
            ::cfsetospeed(&t, code);
        } else if (!posix::IsStandardSpeedCode(::cfgetospeed(&t))) {
            // The rate goes in by number below. Until then the line keeps its rate if termios
            // can carry it, else (a rate set by number before, or 0, which hangs up) a valid one.
            ::cfsetispeed(&t, B9600);
            ::cfsetospeed(&t, B9600);
        }
        if (::tcsetattr(fd_, TCSANOW, &t) != 0)
            return failed(errno);
        // tcsetattr() succeeds when any part of the change took: read back what holds.
        termios actual{};
        if (::tcgetattr(fd_, &actual) != 0)
            return failed(errno);
        if (!posix::LinkLineInEffect(actual))
            return failedWithout(PortStatus::Unsupported);
        const uint32_t wanted = static_cast<uint32_t>(baudRate);
        if (!standard) {
            if (const int err = posix::SetBaudRateByNumber(fd_, wanted))
                return failed(err);
        }
        // Both rates as the driver keeps them: a driver may refuse a rate or round it to what
        // its clock divides to.
        uint32_t output = 0, input = 0;
        if (const int err = posix::GetBaudRateByNumber(fd_, &output, &input))
            return failed(err);
        if (!posix::BaudRateClose(wanted, output) || !posix::BaudRateClose(wanted, input))
            return failedWithout(PortStatus::Unsupported);
        int lines = TIOCM_DTR | TIOCM_RTS;
        if (::ioctl(fd_, TIOCMBIS, &lines) != 0 && errno != EINVAL && errno != ENOTTY)
            return failed(errno); // a pty has no modem lines; anything else is real
        setLowLatency();
        return PortStatus::Ok;
    }

    PortStatus getTimeouts(PortTimeouts *timeouts) const override {
        if (fd_ < 0)
            return PortStatus::NotOpen;
        *timeouts = timeouts_;
        return PortStatus::Ok;
    }

    PortStatus setTimeouts(const PortTimeouts &timeouts) override {
        if (fd_ < 0)
            return failedWithout(PortStatus::NotOpen);
        timeouts_ = timeouts;
        return PortStatus::Ok;
    }

    PortStatus read(uint8_t *data, size_t count, size_t *got) override {
        *got = 0;
        if (fd_ < 0)
            return failedWithout(PortStatus::NotOpen);
        if (count == 0)
            return PortStatus::Ok;
        const int64_t totalDeadline = TimeoutDeadlineNs(
            MonotonicNs(), timeouts_.readTotalConstantMs, timeouts_.readTotalMultiplierMs, count);
        int64_t lastByteAt = 0;
        for (;;) {
            const ssize_t n = ::read(fd_, data + *got, count - *got);
            if (n > 0) {
                *got += static_cast<size_t>(n);
                if (*got == count)
                    return PortStatus::Ok;
                lastByteAt = MonotonicNs();
                continue;
            }
            if (n == 0)
                return failedWithout(PortStatus::Gone); // end of file on a terminal: hung up
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return failed(errno);
            int64_t deadline = totalDeadline;
            if (*got > 0 && timeouts_.readIntervalMs != 0)
                deadline =
                    std::min(deadline, lastByteAt + int64_t{timeouts_.readIntervalMs} * 1000000);
            if (MonotonicNs() >= deadline)
                return failedWithout(PortStatus::Timeout);
            int err = 0;
            switch (WaitFor(fd_, POLLIN, deadline, cancelFd(), &err)) {
            case Wait::Ready:
                break;
            case Wait::TimedOut:
                break; // one more read, then the deadline check above ends it
            case Wait::HungUp:
                return failedWithout(PortStatus::Gone);
            case Wait::Cancelled:
                return failedWithout(PortStatus::Cancelled);
            case Wait::Failed:
                return failed(err);
            }
        }
    }

    PortStatus write(const uint8_t *data, size_t count, size_t *written) override {
        *written = 0;
        if (fd_ < 0)
            return failedWithout(PortStatus::NotOpen);
        if (count == 0)
            return PortStatus::Ok;
        const int64_t deadline = TimeoutDeadlineNs(MonotonicNs(), timeouts_.writeTotalConstantMs,
                                                   timeouts_.writeTotalMultiplierMs, count);
        for (;;) {
            const ssize_t n = ::write(fd_, data + *written, count - *written);
            if (n > 0) {
                *written += static_cast<size_t>(n);
                if (*written == count)
                    return PortStatus::Ok;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN)
                return failed(errno);
            if (MonotonicNs() >= deadline)
                return failedWithout(PortStatus::Timeout);
            int err = 0;
            switch (WaitFor(fd_, POLLOUT, deadline, cancelFd(), &err)) {
            case Wait::Ready:
            case Wait::TimedOut:
                break;
            case Wait::HungUp:
                return failedWithout(PortStatus::Gone);
            case Wait::Cancelled:
                return failedWithout(PortStatus::Cancelled);
            case Wait::Failed:
                return failed(err);
            }
        }
    }

    PortStatus purge(PurgeDirection direction) override {
        if (fd_ < 0)
            return failedWithout(PortStatus::NotOpen);
        if (::tcflush(fd_, direction == PurgeDirection::Input ? TCIFLUSH : TCOFLUSH) != 0)
            return failed(errno);
        return PortStatus::Ok;
    }

    void close() override {
        if (fd_ < 0)
            return;
        // Best effort: a port that went away takes no settings, and nothing here may wait.
        if (saved_) {
            (void)::tcsetattr(fd_, TCSANOW, &savedSettings_);
            if (savedRate_ != 0)
                (void)posix::SetBaudRateByNumber(fd_, savedRate_);
        }
        saved_ = false;
        // The exclusive flag belongs to the terminal, not to our descriptor: left set, it would
        // keep everyone but root from opening the port after us.
        if (exclusive_)
            ::ioctl(fd_, TIOCNXCL);
        ::close(fd_); // also drops the flock
        fd_ = -1;
        exclusive_ = false;
    }

    bool isOpen() const override { return fd_ >= 0; }
    int lastError() const override { return error_; }
    void setCancel(const Cancel *cancel) override { cancel_ = cancel; }

  private:
    int cancelFd() const { return cancel_ != nullptr ? cancel_->waitHandle() : -1; }

    // Hands received bytes to readers at once instead of after the driver's batching delay.
    // Ports that do not know the setting (a pty, many USB adapters) work without it.
    void setLowLatency() {
        serial_struct serial{};
        if (::ioctl(fd_, TIOCGSERIAL, &serial) != 0)
            return;
        if (serial.flags & ASYNC_LOW_LATENCY)
            return;
        serial.flags |= ASYNC_LOW_LATENCY;
        (void)::ioctl(fd_, TIOCSSERIAL, &serial);
    }

    // Keeps the errno behind a failure for lastError() and maps it to the port status.
    PortStatus failed(int err) {
        error_ = err;
        return StatusFromErrno(err);
    }
    // A failure without an errno behind it.
    PortStatus failedWithout(PortStatus status) {
        error_ = 0;
        return status;
    }

    int fd_ = -1;
    int error_ = 0;
    bool exclusive_ = false;
    bool saved_ = false; // savedSettings_ holds the terminal's settings at open
    termios savedSettings_{};
    uint32_t savedRate_ = 0; // a rate set by number at open, 0 for none
    PortTimeouts timeouts_;
    const Cancel *cancel_ = nullptr;
};

} // namespace

Port &PlatformPort() {
    static PortByName port(std::make_unique<PosixPort>(), [] { return MakeNetworkPort(); });
    return port;
}

std::unique_ptr<Port> MakePlatformPort() {
    return std::make_unique<PortByName>(std::make_unique<PosixPort>(),
                                        [] { return MakeNetworkPort(); });
}

} // namespace qlink
