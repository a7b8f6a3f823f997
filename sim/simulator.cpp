#include "sim/simulator.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "sim/base/posix.h"
#include "sim/control_server.h"
#include "sim/pacer.h"
#include "sim/reader.h"
#include "sim/trace.h"
#include "sim/words.h"

namespace qsim {

namespace {

using Clock = std::chrono::steady_clock;
using Ns = std::chrono::nanoseconds;

constexpr auto kHangupRetry = std::chrono::milliseconds(50);
constexpr auto kPacedSpin = std::chrono::microseconds(60);

// Bytes on their way to the host.
struct Pending {
    std::string bytes;
    size_t sent = 0;
    Clock::time_point due; // the next byte goes no sooner
    Ns gap{0};             // pause after every byte
    std::string note;
};

} // namespace

struct Simulator::Impl {
    explicit Impl(SimOptions o) : options(std::move(o)) {}

    SimOptions options;
    mutable std::mutex mutex; // guards reader
    Reader reader;
    Tracer tracer;

    int master = -1;
    int slave = -1; // kept open so the line stays up while the host has the port closed
    int wake = -1;
    ControlServer controlServer;
    std::string slavePath;
    bool linkPublished = false;
    std::thread thread;
    std::atomic<bool> stopping{false};
    bool running = false;

    // What crossed the line since the start or "line clear": bytes each way, good frames.
    std::atomic<uint64_t> bytesIn{0}, bytesOut{0}, frames{0};

    std::deque<Pending> output;
    bool outputBlocked = false;
    bool hungUp = false;
    LinePacer pacer;
    Clock::time_point lastInput{};

    bool start(std::string *error);
    void stop();
    std::string control(const std::string &line);

  private:
    std::string openPty();
    std::string publishLink();
    void cleanup();

    void serve();
    void readMaster();
    void onInput(const uint8_t *bytes, size_t n);
    void handle(const ReaderStep &step, Clock::time_point at);
    void traceInput(const FrameCollector::Event &event);
    void cancelOutput();
    Clock::time_point nextDue() const;
    void writeDue();
};

std::string Simulator::Impl::openPty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return Errno("posix_openpt");
    if (::grantpt(master) != 0)
        return Errno("grantpt");
    if (::unlockpt(master) != 0)
        return Errno("unlockpt");
    char name[PATH_MAX];
    if (::ptsname_r(master, name, sizeof name) != 0)
        return Errno("ptsname_r");
    slavePath = name;
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        return Errno("open " + slavePath);
    // Refused, and nothing changes, where the process already has a controlling terminal.
    if (options.controllingTerminal && ::getsid(0) == ::getpid())
        (void)::ioctl(slave, TIOCSCTTY, 0);
    termios settings{};
    if (::tcgetattr(slave, &settings) != 0)
        return Errno("tcgetattr");
    ::cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    if (::tcsetattr(slave, TCSANOW, &settings) != 0)
        return Errno("tcsetattr");
    int flags = ::fcntl(master, F_GETFL);
    if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0)
        return Errno("fcntl");
    return {};
}

namespace {

// True when path leads to a terminal that can be opened: the line of a simulator still running,
// or some other live terminal. A pseudo-terminal whose master is gone fails to open.
bool LiveTerminal(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool live = ::isatty(fd) == 1;
    ::close(fd);
    return live;
}

// True when both paths lead to one terminal device.
bool SameTerminal(const std::string &a, const std::string &b) {
    struct stat first {
    }, second{};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           S_ISCHR(first.st_mode) && S_ISCHR(second.st_mode) && first.st_rdev == second.st_rdev;
}

} // namespace

// The link is put in place in one step. A stale link (to nothing, or to something other than a
// live terminal) is replaced; a live one, or anything that is not a link, is refused.
std::string Simulator::Impl::publishLink() {
    const std::string &path = options.linkPath;
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && !S_ISLNK(st.st_mode))
        return path + " exists and is not a symbolic link";
    // A killed simulator leaves its link behind, and its terminal's number may be ours now:
    // such a link is as stale as one to nothing.
    if (exists && LiveTerminal(path) && !SameTerminal(path, slavePath))
        return path + " leads to a terminal in use (another simulator?)";
    // Our link under a name nobody else can have made: symlink() fails on any existing name.
    std::random_device random;
    std::string temporary;
    for (int attempt = 0;; ++attempt) {
        char suffix[20];
        std::snprintf(suffix, sizeof suffix, ".%08x%08x", random(), random());
        temporary = path + suffix;
        if (::symlink(slavePath.c_str(), temporary.c_str()) == 0)
            break;
        if (errno != EEXIST || attempt == 8)
            return Errno("symlink " + temporary);
    }
    // An absent name must still be absent, and a stale link is swapped out and looked at before
    // it is removed: whatever appeared at path meanwhile is never replaced.
    const unsigned flags = exists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), flags) != 0) {
        std::string error = errno == EEXIST ? path + " appeared while it was being published"
                                            : Errno("rename to " + path);
        ::unlink(temporary.c_str());
        return error;
    }
    if (exists) {
        if (::lstat(temporary.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
            ::unlink(temporary.c_str());
            return path + " changed while it was being replaced";
        }
        ::unlink(temporary.c_str()); // the stale link, now under our name
    }
    linkPublished = true;
    return {};
}

bool Simulator::Impl::start(std::string *error) {
    if (running)
        return true;
    std::string failure;
    for (const std::string &line : options.startupControl) {
        std::string answer = control(line);
        if (answer.rfind("OK", 0) != 0) {
            failure = "'" + line + "': " + answer;
            break;
        }
    }
    if (failure.empty() && options.paceBaud > 0 && options.paceBaud < kMinPaceBaud)
        failure = "pacing takes a baud rate of at least " + std::to_string(kMinPaceBaud);
    if (failure.empty() && options.paceBaud > 0)
        pacer = LinePacer(options.paceBaud);
    if (failure.empty())
        failure = tracer.open(options.verbose, options.traceFile);
    if (failure.empty())
        failure = openPty();
    if (failure.empty()) {
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0)
            failure = Errno("eventfd");
    }
    if (failure.empty() && !options.linkPath.empty())
        failure = publishLink();
    if (failure.empty() && !options.controlPath.empty())
        failure = controlServer.open(options.controlPath,
                                     std::chrono::milliseconds(options.controlIdleMs),
                                     Reader::kControlLineMax);
    if (!failure.empty()) {
        cleanup();
        if (error)
            *error = failure;
        return false;
    }
    stopping = false;
    running = true;
    tracer.line("sim", "serving on " + slavePath);
    thread = std::thread(&Impl::serve, this);
    return true;
}

void Simulator::Impl::cleanup() {
    controlServer.close();
    if (linkPublished) {
        // Only our own link is removed: another simulator may have taken the name since.
        char target[PATH_MAX];
        ssize_t n = ::readlink(options.linkPath.c_str(), target, sizeof target - 1);
        if (n >= 0 && std::string_view(target, static_cast<size_t>(n)) == slavePath)
            ::unlink(options.linkPath.c_str());
    }
    linkPublished = false;
    CloseFd(wake);
    CloseFd(slave);
    CloseFd(master);
    output.clear();
    tracer.close();
}

void Simulator::Impl::stop() {
    if (!running)
        return;
    stopping = true;
    uint64_t one = 1;
    ssize_t ignored = ::write(wake, &one, sizeof one);
    (void)ignored;
    if (thread.joinable())
        thread.join();
    tracer.line("sim", "stopped");
    cleanup();
    running = false;
}

namespace {

// The line settings the terminal has now, "115200 8N1": what the host's side set on it (a serial
// server passes on the rate its client asks for), read through the master, which shares the
// terminal's settings. "unknown" when the terminal cannot say.
std::string LineSettings(int master) {
    static constexpr struct {
        speed_t code;
        unsigned long baud;
    } kSpeeds[] = {
        {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
        {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
        {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
        {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
        {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
        {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
        {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
        {B3500000, 3500000}, {B4000000, 4000000}};
    termios t{};
    if (master < 0 || ::tcgetattr(master, &t) != 0)
        return "unknown";
    std::string text = "unknown";
    const speed_t code = ::cfgetospeed(&t);
    for (const auto &s : kSpeeds)
        if (s.code == code)
            text = std::to_string(s.baud);
    const tcflag_t size = t.c_cflag & CSIZE;
    text += size == CS5 ? " 5" : size == CS6 ? " 6" : size == CS7 ? " 7" : " 8";
    text += (t.c_cflag & PARENB) == 0 ? 'N' : (t.c_cflag & PARODD) != 0 ? 'O' : 'E';
    text += (t.c_cflag & CSTOPB) != 0 ? '2' : '1';
    return text;
}

} // namespace

std::string Simulator::Impl::control(const std::string &line) {
    std::string answer;
    const std::vector<std::string> words = SplitWords(line);
    if (words == std::vector<std::string>{"line"}) {
        answer = "OK in=" + std::to_string(bytesIn) + " out=" + std::to_string(bytesOut) +
                 " commands=" + std::to_string(frames);
    } else if (words == std::vector<std::string>{"line", "clear"}) {
        bytesIn = bytesOut = frames = 0;
        answer = "OK line counts cleared";
    } else {
        std::lock_guard lock(mutex);
        answer = reader.control(line);
    }
    if (answer.rfind("OK ", 0) == 0 && words == std::vector<std::string>{"status"})
        answer += "; line: " + LineSettings(master);
    if (options.verbose && answer.rfind("OK ", 0) == 0 &&
        words == std::vector<std::string>{"status"})
        answer += "; trace: " + std::to_string(tracer.droppedLines()) + " lines dropped";
    // Answers may echo what the caller typed (a path, a word): escaped like the command, so no
    // control sequence reaches the terminal that shows the trace.
    tracer.line("ctl", Printable(line, 200) + "  ->  " + Printable(answer, 4096));
    return answer;
}

void Simulator::Impl::traceInput(const FrameCollector::Event &event) {
    if (!tracer.enabled())
        return;
    using Kind = FrameCollector::EventKind;
    switch (event.kind) {
    case Kind::Frame:
        tracer.line("H>R", TraceCommand(EncodeFrame(event.text)));
        break;
    case Kind::Enq:
        tracer.line("H>R", "ENQ CR");
        break;
    case Kind::BadBcc:
        tracer.line("H>R", "a frame with a wrong BCC");
        break;
    case Kind::NoCr:
        tracer.line("H>R", "a frame without CR after its BCC");
        break;
    case Kind::Overflow:
        tracer.line("H>R", "a frame of more than " + std::to_string(FrameCollector::kMaxText) +
                               " text bytes");
        break;
    case Kind::Dropped:
        tracer.line("H>R", "dropped " + std::to_string(event.count) +
                               " bytes outside a frame: " + TraceBytes(event.text, 32));
        break;
    }
}

// A new frame or poll ends the exchange the reader was still answering.
void Simulator::Impl::cancelOutput() {
    size_t unsent = 0;
    for (const Pending &pending : output)
        unsent += pending.bytes.size() - pending.sent;
    if (unsent > 0)
        tracer.line("R>H", std::to_string(unsent).insert(0, 1, '(') + " unsent bytes dropped)");
    output.clear();
}

void Simulator::Impl::handle(const ReaderStep &step, Clock::time_point at) {
    traceInput(step.event);
    if (step.event.kind == FrameCollector::EventKind::Dropped)
        return;
    cancelOutput();
    if (!step.output) {
        if (!step.note.empty())
            tracer.line("R>H", "nothing  [" + step.note + "]");
        return;
    }
    Pending pending;
    pending.bytes = step.output->bytes;
    pending.due = Later(at, std::chrono::milliseconds(step.output->delayMs));
    pending.gap = std::chrono::milliseconds(step.output->gapMs);
    pending.note = step.note;
    output.push_back(std::move(pending));
}

void Simulator::Impl::onInput(const uint8_t *bytes, size_t n) {
    bytesIn += n;
    Clock::time_point now = Clock::now();
    // Nothing is done with a byte before it has arrived.
    std::vector<Clock::time_point> arrival(n);
    pacer.arrive(now, arrival);
    lastInput = arrival[n - 1];
    std::vector<ReaderStep> steps;
    bool begun;
    {
        std::lock_guard lock(mutex);
        reader.feed(std::span(bytes, n), steps);
        begun = reader.busy();
    }
    for (const ReaderStep &step : steps) {
        if (step.event.kind == FrameCollector::EventKind::Frame)
            ++frames;
        handle(step, arrival[std::min(step.event.end, n - 1)]);
    }
    // A frame or poll that has begun ends the exchange before it already: the host purged its
    // input before sending it, so anything still queued would reach it as a stale answer.
    if (begun)
        cancelOutput();
}

void Simulator::Impl::readMaster() {
    uint8_t buffer[4096];
    for (;;) {
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) {
            onInput(buffer, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < sizeof buffer)
                return;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        // EIO or end of file: no slave side is open.
        hungUp = true;
        return;
    }
}

Clock::time_point Simulator::Impl::nextDue() const {
    return pacer.nextOutput(output.front().due);
}

void Simulator::Impl::writeDue() {
    while (!output.empty() && !outputBlocked && !hungUp) {
        Pending &pending = output.front();
        const Clock::time_point scheduled = nextDue();
        if (const Clock::time_point now = Clock::now(); scheduled > now) {
            // A paced byte's last few microseconds are waited out here: a wake-up from poll
            // comes tens of microseconds late, and a line's bytes are not.
            if (!pacer.paced() || scheduled - now > kPacedSpin)
                return;
            while (Clock::now() < scheduled) {
            }
        }
        bool oneByOne = pacer.paced() || pending.gap.count() > 0;
        size_t count = oneByOne ? 1 : pending.bytes.size() - pending.sent;
        ssize_t n = ::write(master, pending.bytes.data() + pending.sent, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                outputBlocked = true;
            } else {
                hungUp = true;
                cancelOutput();
            }
            return;
        }
        Clock::time_point after = Clock::now();
        bytesOut += static_cast<uint64_t>(n);
        pending.sent += static_cast<size_t>(n);
        pacer.sent(scheduled);
        if (pending.gap.count() > 0)
            pending.due = after + pending.gap;
        if (pending.sent == pending.bytes.size()) {
            if (tracer.enabled())
                tracer.line("R>H", TraceBytes(pending.bytes) +
                                       (pending.note.empty() ? "" : "  [" + pending.note + "]"));
            output.pop_front();
        }
    }
}

void Simulator::Impl::serve() {
    const Ns frameGap = std::chrono::milliseconds(options.frameGapMs);
    // Paced bytes go out at their times to within microseconds, not within the 50 us the kernel
    // may add to any timed wait of this thread.
    if (pacer.paced())
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<pollfd> fds;
    while (!stopping) {
        writeDue();
        Clock::time_point now = Clock::now();
        bool busy;
        {
            std::lock_guard lock(mutex);
            busy = reader.busy();
        }
        if (busy && now >= Later(lastInput, frameGap)) {
            std::vector<ReaderStep> steps;
            {
                std::lock_guard lock(mutex);
                reader.expire(steps);
            }
            for (const ReaderStep &step : steps)
                handle(step, now);
            busy = false;
            writeDue();
        }

        std::optional<Clock::time_point> deadline;
        auto earliest = [&](Clock::time_point t) {
            if (!deadline || t < *deadline)
                deadline = t;
        };
        if (!output.empty() && !outputBlocked && !hungUp)
            earliest(pacer.paced() ? nextDue() - kPacedSpin : nextDue());
        if (busy)
            earliest(Later(lastInput, frameGap));
        if (hungUp)
            earliest(now + kHangupRetry);
        if (auto idle = controlServer.nextIdleClose())
            earliest(*idle);

        fds.clear();
        fds.push_back({wake, POLLIN, 0});
        bool masterPolled = !hungUp;
        if (masterPolled)
            fds.push_back({master, static_cast<short>(POLLIN | (outputBlocked ? POLLOUT : 0)), 0});
        // Trace lines that wait for a slow standard error go out as soon as it takes them.
        const int traceFd = tracer.waitingFd();
        if (traceFd >= 0)
            fds.push_back({traceFd, POLLOUT, 0});
        const size_t firstControl = fds.size();
        controlServer.addPollFds(fds);

        timespec timeout{};
        if (deadline) {
            auto wait = std::max(Ns(0), std::chrono::duration_cast<Ns>(*deadline - Clock::now()));
            timeout.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
        }
        int ready = ::ppoll(fds.data(), fds.size(), deadline ? &timeout : nullptr, nullptr);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            tracer.line("sim", Errno("ppoll"));
            std::this_thread::sleep_for(kHangupRetry);
            continue;
        }
        if (hungUp) {
            // Try the line again now and then; with our own slave descriptor open this is rare.
            hungUp = false;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            ssize_t ignored = ::read(wake, &value, sizeof value);
            (void)ignored;
        }
        if (masterPolled) {
            short revents = fds[1].revents;
            if (revents & POLLOUT)
                outputBlocked = false;
            if (revents & POLLIN)
                readMaster();
            else if (revents & (POLLHUP | POLLERR))
                hungUp = true;
        }
        if (traceFd >= 0 && fds[firstControl - 1].revents != 0)
            tracer.flush();
        controlServer.serve(std::span(fds).subspan(firstControl),
                            [this](const std::string &line) { return control(line); });
    }
}

Simulator::Simulator(SimOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() {
    stop();
}

bool Simulator::start(std::string *error) {
    return impl_->start(error);
}

void Simulator::stop() {
    impl_->stop();
}

std::string Simulator::slavePath() const {
    return impl_->slavePath;
}

std::string Simulator::control(const std::string &line) {
    return impl_->control(line);
}

std::vector<std::string> Simulator::receivedCommands() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->reader.receivedCommands();
}

void Simulator::clearReceivedCommands() {
    std::lock_guard lock(impl_->mutex);
    impl_->reader.clearReceivedCommands();
}

} // namespace qsim
