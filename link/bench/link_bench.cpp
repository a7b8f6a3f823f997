// Exchanges per second of the link against a minimal reader on a pseudo-terminal, and the time
// per exchange against the wire time of its bytes when the reader keeps to 115200 baud.
//
//   link_bench [seconds per measurement, default 2] [--trace FILE]
//
// --trace FILE puts the wire trace (link/trace.h) on the connection, so its cost shows beside the
// figures without it.
//
// The reader answers every command frame with ACK CR and every poll with a response frame whose
// text is the command's with P for C. Unpaced it answers as fast as it can. Paced it plays a
// 115200 baud line with 10 bits a byte in both directions: what the host writes counts as arrived
// one byte time per byte after the host's write began (the link runs over a port that stamps its
// writes), and each byte of an answer goes out at its own byte time after that. The time per
// exchange against the wire time of its bytes then shows what the link and the system add: the
// wake-ups after each answer's last byte and the host's own work.
//
// Figures are medians of the per-exchange times, so a compile on the same machine that preempts
// a few exchanges does not decide them; the mean is printed beside them.
#include "link/connection.h"
#include "link/link.h"
#include "link/link_testing.h"
#include "link/port.h"
#include "link/port_memory.h"
#include "link/tracefile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/prctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t kByteNs115200 = 10LL * 1000000000 / 115200; // 86806 ns

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Sleeps to within 60 us of the deadline, then spins: a reply byte goes out on time, not a
// scheduler tick late.
void WaitUntil(int64_t deadlineNs) {
    const int64_t sleepUntil = deadlineNs - 60000;
    if (NowNs() < sleepUntil) {
        timespec ts{static_cast<time_t>(sleepUntil / 1000000000), sleepUntil % 1000000000};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
    while (NowNs() < deadlineNs) {
    }
}

// The platform's serial port, noting when each write begins and each read ends.
class StampingPort final : public qlink::ForwardingPort {
  public:
    std::atomic<int64_t> lastWriteNs{0};
    int64_t lastReadEndNs = 0; // the host's own thread only

    StampingPort() : ForwardingPort(qlink::MakePlatformPort()) {}

    qlink::PortStatus read(uint8_t *data, size_t count, size_t *got) override {
        const qlink::PortStatus status = ForwardingPort::read(data, count, got);
        lastReadEndNs = NowNs();
        return status;
    }
    qlink::PortStatus write(const uint8_t *data, size_t count, size_t *written) override {
        lastWriteNs = NowNs();
        return ForwardingPort::write(data, count, written);
    }
};

std::string Frame(const std::string &text) {
    std::string frame(1, static_cast<char>(LINK_STX));
    unsigned char bcc = LINK_ETX;
    for (char c : text)
        bcc ^= static_cast<unsigned char>(c);
    frame += text;
    frame += static_cast<char>(LINK_ETX);
    frame += static_cast<char>(bcc);
    frame += static_cast<char>(LINK_CR);
    return frame;
}

class Reader {
  public:
    Reader(int master, const StampingPort *stamps) : master_(master), stamps_(stamps) {}
    void stop() { stop_ = true; }
    // When the last byte of the latest answer was handed to the pty.
    int64_t lastByteSentNs() const { return lastByteSentNs_.load(); }

    void run() {
        prctl(PR_SET_TIMERSLACK, 1UL);
        std::string in;
        while (!stop_) {
            if (!fill(&in))
                return;
            const int64_t writtenAt = stamps_ != nullptr ? stamps_->lastWriteNs.load() : 0;
            // Serve every complete message in what arrived.
            for (;;) {
                if (in.size() >= 2 && in[0] == static_cast<char>(LINK_ENQ)) {
                    in.erase(0, 2);
                    answer(Frame(lastReply_), writtenAt, 2);
                    continue;
                }
                const size_t etx = in.find(static_cast<char>(LINK_ETX), 1);
                if (in.empty() || in[0] != static_cast<char>(LINK_STX) ||
                    etx == std::string::npos || in.size() < etx + 3)
                    break;
                std::string text = in.substr(1, etx - 1);
                if (!text.empty())
                    text[0] = 'P';
                lastReply_ = text;
                in.erase(0, etx + 3);
                answer(std::string("\x06\r"), writtenAt, etx + 3);
            }
        }
    }

  private:
    // Appends what the host wrote; false when the line is gone or the run is over.
    bool fill(std::string *in) {
        for (;;) {
            char buf[4096];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                in->append(buf, static_cast<size_t>(n));
                return true;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (stop_)
                return false;
            pollfd p{master_, POLLIN, 0};
            ::poll(&p, 1, 50);
        }
    }

    void answer(const std::string &bytes, int64_t writtenAt, size_t receivedBytes) {
        if (stamps_ == nullptr) {
            send(bytes.data(), bytes.size());
            return;
        }
        // The message has arrived on the line one byte time per byte after the host wrote it.
        const int64_t start = writtenAt + static_cast<int64_t>(receivedBytes) * kByteNs115200;
        for (size_t i = 0; i < bytes.size(); ++i) {
            WaitUntil(start + static_cast<int64_t>(i + 1) * kByteNs115200);
            if (i + 1 == bytes.size())
                lastByteSentNs_ = NowNs();
            send(&bytes[i], 1);
        }
    }

    void send(const char *data, size_t size) {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(master_, data + done, size - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return;
            }
        }
    }

    int master_;
    const StampingPort *stamps_; // paced when set
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> lastByteSentNs_{0};
    std::string lastReply_;
};

struct Result {
    std::vector<int64_t> ns;     // per exchange
    std::vector<int64_t> wakeNs; // per paced exchange: last byte of ACK and of reply to read
    std::vector<int64_t> ownNs;  // per paced exchange: the rest beyond the wire time
    double seconds = 0;
    long failures = 0;

    double meanUs() const { return seconds * 1e6 / static_cast<double>(ns.size()); }
    double percentileUs(double p) { return Percentile(&ns, p); }
    static double Percentile(std::vector<int64_t> *v, double p) {
        if (v->empty())
            return 0;
        std::sort(v->begin(), v->end());
        const auto at = static_cast<size_t>(p * static_cast<double>(v->size() - 1));
        return static_cast<double>((*v)[at]) / 1000.0;
    }
};

// Command frame, ACK CR, ENQ CR, response frame of the same text length.
size_t WireBytes(const std::string &command) {
    return (command.size() + 4) + 2 + 2 + (command.size() + 4);
}

Result Run(int master, const StampingPort *stamps, const std::string &command, double seconds) {
    const auto wireNs = static_cast<int64_t>(WireBytes(command)) * kByteNs115200;
    Reader reader(master, stamps);
    std::thread thread([&] { reader.run(); });
    Result r;
    char reply[512];
    const int64_t start = NowNs();
    const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
    for (int64_t t = start; t < end;) {
        int64_t wake = 0;
        int got = SendCommand(static_cast<uint32_t>(command.size()), command.data());
        if (stamps != nullptr)
            wake += stamps->lastReadEndNs - reader.lastByteSentNs();
        if (got == LINK_OK) {
            got = ReceiveResponse(reply);
            if (stamps != nullptr)
                wake += stamps->lastReadEndNs - reader.lastByteSentNs();
        }
        if (got != static_cast<int>(command.size()))
            ++r.failures;
        const int64_t now = NowNs();
        r.ns.push_back(now - t);
        if (stamps != nullptr) {
            r.wakeNs.push_back(wake);
            r.ownNs.push_back(now - t - wireNs - wake);
        }
        t = now;
    }
    r.seconds = static_cast<double>(NowNs() - start) / 1e9;
    reader.stop();
    thread.join();
    return r;
}

// Median time from a write on the master to the end of a poll() and read() on the slave: the
// floor of every wake-up in an exchange on this machine.
double PtyHopUs() {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return -1;
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    std::vector<int64_t> hops;
    for (int i = 0; i < 200; ++i) {
        std::atomic<int64_t> sentAt{0};
        std::atomic<bool> sent{false};
        std::thread writer([&] {
            WaitUntil(NowNs() + 300000);
            sentAt = NowNs();
            sent = ::write(master, "x", 1) == 1;
        });
        pollfd p{slave, POLLIN, 0};
        char c;
        // A hop that did not happen (write failed, nothing within the second) is not counted.
        const bool got = ::poll(&p, 1, 1000) == 1 && ::read(slave, &c, 1) == 1;
        const int64_t gotAt = NowNs();
        writer.join();
        if (got && sent)
            hops.push_back(gotAt - sentAt);
    }
    ::close(master);
    ::close(slave);
    if (hops.empty())
        return -1;
    std::sort(hops.begin(), hops.end());
    return static_cast<double>(hops[hops.size() / 2]) / 1000.0;
}

// The link's own time per exchange over the in-memory port (no line, no waiting), with the
// trace into tracePath or without one (nullptr): the cost of the trace itself, best of five
// rounds, in microseconds.
double MemoryExchangeUs(const char *tracePath) {
    const std::string reply = std::string("\x06\r") + Frame("P30");
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        auto owned = std::make_unique<qlink::MemoryPort>();
        qlink::MemoryPort &port = *owned;
        port.setTracing(false);
        qlink::Connection link(std::move(owned));
        if (tracePath != nullptr) {
            std::string error;
            auto trace = qlink::OpenTraceFile(tracePath, UINT64_C(1) << 62, &error);
            if (!trace)
                return -1;
            link.SetTrace(std::move(*trace));
        }
        if (link.CommOpen("memory", 115200) != LINK_OK)
            return -1;
        constexpr int kExchanges = 20000;
        char text[64];
        const int64_t start = NowNs();
        for (int i = 0; i < kExchanges; ++i) {
            port.feed(reply);
            port.clearWritten();
            if (link.SendCommand(3, "C30") != LINK_OK || link.ReceiveResponse(text) != 3)
                return -1;
        }
        best = std::min(best, static_cast<double>(NowNs() - start) / kExchanges / 1000.0);
    }
    return best;
}

} // namespace

int main(int argc, char **argv) {
    double seconds = 2.0;
    const char *tracePath = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--trace") == 0 && i + 1 < argc)
            tracePath = argv[++i];
        else
            seconds = std::max(0.1, std::atof(argv[i]));
    }
    int master = -1, slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // Our own descriptor on the slave stays open, so the master never sees the line hang up.
    StampingPort port;
    LinkUsePort(&port);
    if (tracePath != nullptr) {
        std::string error;
        auto trace = qlink::OpenTraceFile(tracePath, UINT64_C(1) << 62, &error);
        if (!trace) {
            std::fprintf(stderr, "--trace %s\n", error.c_str());
            return 1;
        }
        qlink::ProcessConnection().SetTrace(std::move(*trace));
    }
    if (CommOpen(name, 115200) != LINK_OK) {
        std::fprintf(stderr, "CommOpen %s failed\n", name);
        return 1;
    }

    int status = 0;
    const double hopUs = PtyHopUs();
    std::printf("link_bench: %s, %.1f s per measurement; pty wake-up (write to read) p50 %.0f us; "
                "%s\n",
                name, seconds, hopUs, tracePath ? "traced" : "no trace");
    for (const std::string command : {"C30", "C0032403000000"}) {
        Result r = Run(master, nullptr, command, seconds);
        const double rate = 1e6 / r.percentileUs(0.5);
        std::printf("unpaced  %-15s %6.0f exchanges/s (median %.0f us, p90 %.0f us; mean %.0f/s; "
                    "%zu exchanges, %ld failed) target >= 2000\n",
                    command.c_str(), rate, r.percentileUs(0.5), r.percentileUs(0.9),
                    1e6 / r.meanUs(), r.ns.size(), r.failures);
        if (rate < 2000 || r.failures != 0)
            status = 2;
    }
    for (const std::string command : {"C30", "C0032403000000"}) {
        Result r = Run(master, &port, command, seconds);
        const size_t wireBytes = WireBytes(command);
        const double wireUs = static_cast<double>(wireBytes) * kByteNs115200 / 1000.0;
        const double medianUs = r.percentileUs(0.5);
        const double ratio = medianUs / wireUs;
        std::printf("paced    %-15s ratio %.3f (median %.0f us, p90 %.0f us, mean %.0f us; wire "
                    "%zu bytes = %.0f us; %zu exchanges, %ld failed) target <= 1.05\n",
                    command.c_str(), ratio, medianUs, r.percentileUs(0.9), r.meanUs(), wireBytes,
                    wireUs, r.ns.size(), r.failures);
        // After the last byte of the ACK and of the response the host has to be woken to read
        // it; that is the system's. The rest beyond the wire time is the link's own work.
        std::printf("         %-15s beyond wire time (medians): %.0f us waking the host for the "
                    "last bytes, %.0f us the link's own\n",
                    "", Result::Percentile(&r.wakeNs, 0.5), Result::Percentile(&r.ownNs, 0.5));
        if (ratio > 1.05 || r.failures != 0)
            status = 2;
    }
    if (tracePath != nullptr) {
        const std::string memoryTrace = std::string(tracePath) + ".memory";
        std::printf("memory   C30             the link's own time per exchange: %.2f us without "
                    "the trace, %.2f us with it\n",
                    MemoryExchangeUs(nullptr), MemoryExchangeUs(memoryTrace.c_str()));
    }
    CommClose();
    qlink::ProcessConnection().SetTrace({});
    LinkUsePort(nullptr);
    ::close(master);
    ::close(slave);
    return status;
}
