// The port layer under the reader link: one small interface over a byte transport, with a
// termios implementation for Linux (port_posix.cpp), a Win32 one for Windows (port_win32.cpp over
// CreateFileA, SetCommState, SetCommTimeouts, PurgeComm, ReadFile and WriteFile, which already
// behave as described here), and an in-memory one for tests and fuzzing (port_memory.h). A port
// name rfc2217://HOST:PORT or socket://HOST:PORT opens a network port (net/port_net.h) instead.
//
// Timeouts follow the Win32 COMMTIMEOUTS rules, so the link reads the same on every platform:
//   read of N bytes:  gives up after readTotalConstantMs + readTotalMultiplierMs * N in all, or
//                     when more than readIntervalMs pass between two received bytes (the interval
//                     starts counting at the first byte; 0 turns it off). A total of 0 does not
//                     mean "wait forever": the read takes what has arrived and returns.
//   write of N bytes: gives up after writeTotalConstantMs + writeTotalMultiplierMs * N.
// A read or write always tries at least once, even when its time is already up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qlink {

class Cancel;

enum class PortStatus {
    Ok,
    Timeout,     // fewer bytes than asked before the timeout; the count says how many
    NotOpen,     // no port open
    NoDevice,    // the path names nothing (or nothing a port can be opened on)
    Busy,        // held by someone else (exclusive open)
    Access,      // no permission
    Unsupported, // not a serial port, or a setting (such as the baud rate) the driver refuses
    Gone,        // hung up, unplugged, or the other side closed: the port will not recover
    Io,          // any other system failure
    Cancelled,   // a stop request (cancel.h) ended the wait
};

const char *PortStatusName(PortStatus status);

struct PortTimeouts {
    uint32_t readIntervalMs = 0;
    uint32_t readTotalMultiplierMs = 0;
    uint32_t readTotalConstantMs = 0;
    uint32_t writeTotalMultiplierMs = 0;
    uint32_t writeTotalConstantMs = 0;
};

bool operator==(const PortTimeouts &a, const PortTimeouts &b);

// The deadline of a transfer of count bytes under the rules above, in nanoseconds of a monotonic
// clock: start + constantMs + multiplierMs * count, saturating far in the future (about 30 years)
// instead of overflowing.
int64_t TimeoutDeadlineNs(int64_t start, uint32_t constantMs, uint32_t multiplierMs, size_t count);

enum class PurgeDirection {
    Output, // bytes written and not yet sent
    Input,  // bytes received and not yet read
};

class Port {
  public:
    virtual ~Port() = default;

    // Opens the port exclusively. On failure the port stays closed.
    virtual PortStatus open(const char *path) = 0;
    // 8 data bits, no parity, 1 stop bit, raw, no flow control, DTR and RTS raised, baudRate.
    // A failure leaves the port open.
    virtual PortStatus configure(int32_t baudRate) = 0;
    virtual PortStatus getTimeouts(PortTimeouts *timeouts) const = 0;
    virtual PortStatus setTimeouts(const PortTimeouts &timeouts) = 0;
    // Reads count bytes into data within the read timeouts. *got says how many arrived, also on
    // failure. Ok only when all count bytes arrived.
    virtual PortStatus read(uint8_t *data, size_t count, size_t *got) = 0;
    // Writes count bytes within the write timeouts. *written says how many went out.
    virtual PortStatus write(const uint8_t *data, size_t count, size_t *written) = 0;
    virtual PortStatus purge(PurgeDirection direction) = 0;
    // Closes the port if it is open; nothing otherwise.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // The system's own words for the last call that failed (empty where the platform keeps
    // none); the status, not this text, is what callers decide on.
    virtual std::string failureText() const { return {}; }
    // The system's error number behind the last failed call, 0 when the failure had none (a
    // timeout, a hang-up seen by poll, a rate the driver rounded away). Errno values on every
    // platform: a Win32 port gives the errno nearest its GetLastError(), as the C runtime does.
    virtual int lastError() const { return 0; }
    // The port's own account of the last failure where an errno does not say enough (a network
    // port: the name that did not resolve, the setting a server refused), "" where it has none.
    // The link's reason text uses it in place of the errno's words.
    virtual std::string failureReason() const { return {}; }
    // Watches cancel (nullptr: nothing) during read and write waits: a request ends the wait at
    // once with Cancelled. A port that cannot watch it ignores this; the link then looks at the
    // request before each call. The caller keeps cancel alive while it is installed.
    virtual void setCancel(const Cancel *cancel) { (void)cancel; }
    // Bounds each wait of a network port's setup in the opens that follow (the connect, each
    // answer of the server) to at most ms; 0 gives the port its own waits back. A program that
    // tries again and again on a thread that must stay responsive (the window's reconnect) sets
    // it for those tries. Other ports have no such waits and ignore it.
    virtual void limitSetupWaits(uint32_t ms) { (void)ms; }
};

// A port that hands every call to another one; derive from it to watch a few of the calls (the
// benchmark stamps reads and writes, the soak records the exchanges, the trace writes every byte)
// and forward the rest.
class ForwardingPort : public Port {
  public:
    explicit ForwardingPort(std::unique_ptr<Port> inner)
        : owned_(std::move(inner)), inner_(owned_.get()) {}
    // Forwards to inner, which the caller keeps alive as long as this port forwards to it.
    explicit ForwardingPort(Port &inner) : inner_(&inner) {}

    PortStatus open(const char *path) override { return inner_->open(path); }
    PortStatus configure(int32_t baudRate) override { return inner_->configure(baudRate); }
    PortStatus getTimeouts(PortTimeouts *timeouts) const override {
        return inner_->getTimeouts(timeouts);
    }
    PortStatus setTimeouts(const PortTimeouts &timeouts) override {
        return inner_->setTimeouts(timeouts);
    }
    PortStatus read(uint8_t *data, size_t count, size_t *got) override {
        return inner_->read(data, count, got);
    }
    PortStatus write(const uint8_t *data, size_t count, size_t *written) override {
        return inner_->write(data, count, written);
    }
    PortStatus purge(PurgeDirection direction) override { return inner_->purge(direction); }
    void close() override { inner_->close(); }
    bool isOpen() const override { return inner_->isOpen(); }
    std::string failureText() const override { return inner_->failureText(); }
    int lastError() const override { return inner_->lastError(); }
    std::string failureReason() const override { return inner_->failureReason(); }
    void setCancel(const Cancel *cancel) override { inner_->setCancel(cancel); }
    void limitSetupWaits(uint32_t ms) override { inner_->limitSetupWaits(ms); }

  protected:
    // Forwards to inner from now on (the caller keeps it alive); a port of its own is released.
    void forwardTo(Port &inner) {
        if (&inner != inner_)
            owned_.reset();
        inner_ = &inner;
    }

  private:
    std::unique_ptr<Port> owned_;
    Port *inner_;
};

// True for the name of a network port: "rfc2217://HOST:PORT" (a serial port served over Telnet
// with the Com Port Control option, as ser2net serves one) or "socket://HOST:PORT" (raw TCP, the
// line settings are the server's). The schemes are matched in either case. PortAddress
// (port_address.h) holds a name checked and split into its parts.
bool IsNetworkPortName(std::string_view name);

// Where a network port name's user part ends: its last '@' before the first option (":word=",
// as the driver's names carry them), whatever the user part holds ('/', '?' and '#' too), or npos
// when it has none or name is no network port name.
size_t NetworkUserPartEnd(std::string_view name);

// name as messages, logs and reports may show it: a network port name's user part (a user name
// and password before '@', which no network port takes) replaced by "***"; any other name as it
// is.
std::string PortNameToShow(std::string_view name);

// A port that takes its kind from the name open() is given: a network name opens a network port
// (made when first needed), any other name the local serial port. So every program that opens
// ports by name takes network ports without a change of its own.
class PortByName final : public ForwardingPort {
  public:
    PortByName(std::unique_ptr<Port> local, std::function<std::unique_ptr<Port>()> makeNetwork);

    PortStatus open(const char *path) override;
    void setCancel(const Cancel *cancel) override;
    void limitSetupWaits(uint32_t ms) override;

  private:
    std::unique_ptr<Port> local_;
    std::unique_ptr<Port> network_;
    std::function<std::unique_ptr<Port>()> makeNetwork_;
    const Cancel *cancel_ = nullptr;
    uint32_t setupLimitMs_ = 0;
};

// The serial port of this platform, one per process, used by the link unless a test installs
// another one. It is a PortByName: a network name opens a network port (net/port_net.h).
Port &PlatformPort();
// A further, independent serial port of this platform, also by name.
std::unique_ptr<Port> MakePlatformPort();

} // namespace qlink
