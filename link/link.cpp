// The reader link: the five port and frame functions of one connection, and the free functions
// over the process-wide connection.
#include "link/link.h"
#include "link/connection.h"
#include "link/link_testing.h"
#include "link/port.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The timeouts CommOpen gives the port: 100 ms between bytes, 1 ms per byte read plus 100 ms,
// 100 ms per byte written plus 100 ms.
constexpr qlink::PortTimeouts kOpenTimeouts{100, 1, 100, 100, 100};

LinkFailureKind KindOf(qlink::PortStatus status) {
    switch (status) {
    case qlink::PortStatus::Ok:
        return LinkFailureKind::None;
    case qlink::PortStatus::Timeout:
        return LinkFailureKind::TimedOut;
    case qlink::PortStatus::NoDevice:
        return LinkFailureKind::NotFound;
    case qlink::PortStatus::Busy:
        return LinkFailureKind::Busy;
    case qlink::PortStatus::Access:
        return LinkFailureKind::PermissionDenied;
    case qlink::PortStatus::Unsupported:
        return LinkFailureKind::NotSerial;
    case qlink::PortStatus::Gone:
        return LinkFailureKind::Gone;
    case qlink::PortStatus::Cancelled:
        return LinkFailureKind::Cancelled;
    case qlink::PortStatus::NotOpen:
    case qlink::PortStatus::Io:
        break;
    }
    return LinkFailureKind::Other;
}

} // namespace

namespace qlink {

uint32_t ResponseDeadlineMs(uint32_t replyMs, int32_t baudRate) {
    // Twice the wire time of STX, the longest text, ETX, BCC and CR; 10 bits a byte, rounded up.
    constexpr uint64_t kBytes = LINK_MAX_REPLY + 4;
    const auto baud = static_cast<uint64_t>(baudRate > 0 ? baudRate : 1);
    const uint64_t ms = replyMs + (2 * 10 * 1000 * kBytes + baud - 1) / baud;
    return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

Connection::Connection(Port &port) : own_(port) {}

Connection::Connection(std::unique_ptr<Port> port) : owned_(std::move(port)), own_(*owned_) {}

Connection::~Connection() {
    CurrentPort().close();
}

LinkFailure Connection::LastFailure() const {
    return state_.failure;
}

void Connection::ClearFailure() {
    state_.failure = LinkFailure{};
}

// Records why the call fails: what failed, with the system's text for error when there is one.
void Connection::Fail(LinkFailureKind kind, int error, const char *what, size_t bytes) {
    LinkFailure &f = state_.failure;
    f.kind = kind;
    f.error = error;
    f.bytes = bytes;
    if (error != 0)
        std::snprintf(f.text, sizeof f.text, "%s: %s", what, std::strerror(error));
    else
        std::snprintf(f.text, sizeof f.text, "%s", what);
}

// Records why a port call failed: in the port's own words where it has them (a network port's
// "connection refused by ..."), else in the words of its errno.
void Connection::FailPort(const Port &port, PortStatus status, const char *what) {
    if (status == PortStatus::NotOpen)
        Fail(LinkFailureKind::Other, 0, "no port is open");
    else
        FailAs(KindOf(status), port, what);
}

void Connection::FailAs(LinkFailureKind kind, const Port &port, const char *what) {
    const std::string reason = port.failureReason();
    if (reason.empty()) {
        Fail(kind, port.lastError(), what);
        return;
    }
    char text[sizeof LinkFailure::text];
    std::snprintf(text, sizeof text, "%s: %s", what, reason.c_str());
    Fail(kind, 0, text);
    state_.failure.error = port.lastError();
}

int Connection::PortCallFailed(const Port &port, PortStatus status, const char *what) {
    FailPort(port, status, what);
    return LINK_ERR_PORT;
}

bool Connection::Transferred(const Port &port, PortStatus status, size_t done, size_t count,
                             const char *verb) {
    if (status == PortStatus::Ok && done == count)
        return true;
    if (status == PortStatus::Cancelled) {
        Fail(LinkFailureKind::Cancelled, 0, "stopped by request", done);
    } else if (status == PortStatus::Timeout || status == PortStatus::Ok) {
        char what[64];
        std::snprintf(what, sizeof what, "%s: %zu of %zu bytes before the timeout", verb, done,
                      count);
        Fail(LinkFailureKind::TimedOut, 0, what, done);
    } else {
        FailPort(port, status, verb);
    }
    return false;
}

namespace {

// Purges both directions; whatever the reader sent earlier and nobody read is dropped. The
// results do not matter: with no port open, the write that follows reports it.
void PurgeBoth(qlink::Port &port) {
    (void)port.purge(qlink::PurgeDirection::Output);
    (void)port.purge(qlink::PurgeDirection::Input);
}

} // namespace

bool Connection::Cancelled() {
    if (state_.cancel == nullptr || !state_.cancel->requested())
        return false;
    Fail(LinkFailureKind::Cancelled, 0, "stopped by request");
    return true;
}

// A failed write's code: a stop request ends every call with LINK_ERR_READ.
int Connection::WriteFailed() const {
    return state_.failure.kind == LinkFailureKind::Cancelled ? LINK_ERR_READ : LINK_ERR_WRITE;
}

// True when all count bytes went out.
bool Connection::WriteAll(qlink::Port &port, const uint8_t *data, size_t count) {
    if (Cancelled())
        return false;
    size_t written = 0;
    const qlink::PortStatus status = port.write(data, count, &written);
    return Transferred(port, status, written, count, "write");
}

// True when all count bytes arrived within the read timeouts.
bool Connection::ReadAll(qlink::Port &port, uint8_t *data, size_t count) {
    if (Cancelled())
        return false;
    size_t got = 0;
    const qlink::PortStatus status = port.read(data, count, &got);
    return Transferred(port, status, got, count, "read");
}

// The rest of a response whose text does not fit: read on to its ETX, dropping at most
// LINK_MAX_DISCARD bytes, then its BCC and CR, so the line is clean for the next exchange.
// Whatever happens on the way, the answer is the overflow.
int Connection::DropOversizedRest(qlink::Port &port, Frame &frame) {
    for (size_t dropped = 0; dropped < LINK_MAX_DISCARD; ++dropped) {
        uint8_t byte = 0;
        if (!ReadInFrame(port, frame, &byte, 1))
            break;
        if (byte == LINK_ETX) {
            uint8_t tail[2];
            (void)ReadInFrame(port, frame, tail, 2);
            break;
        }
    }
    // A line that went away on the way keeps that as the reason.
    if (state_.failure.kind == LinkFailureKind::None)
        Fail(LinkFailureKind::Other, 0, "reply: longer than the buffer");
    return LINK_ERR_OVERFLOW;
}

// A response must arrive whole by its deadline, so a reply that trickles in cannot hold the
// caller for longer than the reader's longest frame could take on the wire.
Connection::Frame Connection::StartFrame() {
    const LinkState &s = state_;
    Frame frame;
    frame.waitMs = s.exchange.replyMs;
    uint64_t limitMs = s.exchange.frameMs;
    if (limitMs == 0)
        limitMs = ResponseDeadlineMs(frame.waitMs, s.baudRate);
    frame.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    (void)CommSetReadTimeout(frame.waitMs);
    frame.currentMs = frame.waitMs;
    return frame;
}

// True when all count bytes arrived, each within the per-byte wait and all by the deadline.
bool Connection::ReadInFrame(qlink::Port &port, Frame &frame, uint8_t *data, size_t count) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        frame.deadline - std::chrono::steady_clock::now());
    if (left.count() > 0) {
        const uint32_t waitMs =
            left.count() < frame.waitMs ? static_cast<uint32_t>(left.count()) : frame.waitMs;
        if (waitMs != frame.currentMs) {
            (void)CommSetReadTimeout(waitMs);
            frame.currentMs = waitMs;
        }
        if (ReadAll(port, data, count)) {
            frame.received += count;
            return true;
        }
        if (state_.failure.kind != LinkFailureKind::TimedOut ||
            std::chrono::steady_clock::now() < frame.deadline)
            return false;
    }
    // The frame is cut off at its deadline: what it still sends is dropped, here and by the
    // purge that starts the next exchange.
    (void)port.purge(qlink::PurgeDirection::Input);
    Fail(LinkFailureKind::TimedOut, 0, "reply: not complete by the frame's deadline",
         frame.received);
    state_.failure.deadline = true;
    return false;
}

int Connection::CommOpen(const char *devicePath, int32_t baudRate) {
    ClearFailure();
    qlink::Port &port = CurrentPort();
    // A port still open from before is released first, not leaked with its lock held.
    port.close();
    if (devicePath == nullptr) {
        Fail(LinkFailureKind::NotFound, 0, "open: no device path");
        return LINK_ERR_PORT;
    }
    if (const PortStatus status = port.open(devicePath); status != PortStatus::Ok)
        return PortCallFailed(port, status, "open");
    if (const PortStatus status = port.configure(baudRate); status != PortStatus::Ok) {
        // A device that is no terminal refuses the settings with ENOTTY; any other refusal is
        // of the rate or the line settings.
        if (status == PortStatus::Unsupported && port.lastError() != ENOTTY &&
            !port.failureReason().empty()) {
            FailAs(LinkFailureKind::BaudRate, port, "configure"); // a server's refusal
        } else if (status == PortStatus::Unsupported && port.lastError() != ENOTTY) {
            char what[64];
            std::snprintf(what, sizeof what, "configure: %ld baud refused", long{baudRate});
            Fail(LinkFailureKind::BaudRate, port.lastError(), what);
        } else {
            FailPort(port, status, "configure");
        }
        return LINK_ERR_PORT;
    }
    LinkState &s = state_;
    s.baudRate = baudRate;
    if (const PortStatus status = port.getTimeouts(&s.timeouts); status != PortStatus::Ok)
        return PortCallFailed(port, status, "timeouts");
    s.timeouts = kOpenTimeouts;
    if (const PortStatus status = port.setTimeouts(s.timeouts); status != PortStatus::Ok)
        return PortCallFailed(port, status, "timeouts");
    return LINK_OK;
}

int Connection::CommClose() {
    ClearFailure();
    CurrentPort().close();
    return LINK_OK;
}

int Connection::CommSetReadTimeout(uint32_t milliseconds) {
    ClearFailure();
    qlink::Port &port = CurrentPort();
    LinkState &s = state_;
    if (const PortStatus status = port.getTimeouts(&s.timeouts); status != PortStatus::Ok)
        return PortCallFailed(port, status, "timeouts");
    s.timeouts.readTotalConstantMs = milliseconds;
    if (const PortStatus status = port.setTimeouts(s.timeouts); status != PortStatus::Ok)
        return PortCallFailed(port, status, "timeouts");
    return LINK_OK;
}

int Connection::SendCommand(uint32_t length, const char *text) {
    ClearFailure();
    if (length > LINK_MAX_COMMAND) {
        Fail(LinkFailureKind::Other, 0, "command: too long");
        return LINK_ERR_TOO_LONG;
    }
    if (text == nullptr && length != 0) {
        Fail(LinkFailureKind::Other, 0, "command: no text");
        return LINK_ERR_WRITE;
    }
    if (Cancelled())
        return LINK_ERR_READ;
    qlink::Port &port = CurrentPort();
    PurgeBoth(port);

    uint8_t frame[LINK_FRAME_BUFFER];
    size_t n = 0;
    uint8_t bcc = 0;
    frame[n++] = LINK_STX;
    for (uint32_t i = 0; i < length; ++i) {
        const auto byte = static_cast<uint8_t>(text[i]);
        frame[n++] = byte;
        bcc ^= byte;
    }
    frame[n++] = LINK_ETX;
    bcc ^= LINK_ETX;
    frame[n++] = bcc;
    frame[n++] = LINK_CR;
    if (!WriteAll(port, frame, n))
        return WriteFailed();

    const uint32_t ackLimit = state_.ackLimitMs;
    (void)CommSetReadTimeout(ackLimit != 0 ? std::min(ackLimit, state_.exchange.ackMs)
                                           : state_.exchange.ackMs);
    uint8_t reply[2];
    if (!ReadAll(port, reply, sizeof reply))
        return LINK_ERR_READ;
    if (reply[0] == LINK_ACK && reply[1] == LINK_CR)
        return LINK_OK;
    Fail(LinkFailureKind::Other, 0, "reply: not ACK CR");
    return LINK_ERR_FRAME;
}

int Connection::ReceiveResponse(char *buffer, size_t capacity) {
    ClearFailure();
    if (buffer == nullptr)
        capacity = 0;
    // The length is returned as an int.
    if (capacity > static_cast<size_t>(INT_MAX))
        capacity = static_cast<size_t>(INT_MAX);
    if (Cancelled())
        return LINK_ERR_READ;
    qlink::Port &port = CurrentPort();
    PurgeBoth(port);

    static constexpr uint8_t kPoll[2] = {LINK_ENQ, LINK_CR};
    if (!WriteAll(port, kPoll, sizeof kPoll))
        return WriteFailed();

    Frame frame = StartFrame();
    uint8_t byte = 0;
    if (!ReadInFrame(port, frame, &byte, 1))
        return LINK_ERR_READ;
    if (byte != LINK_STX) {
        Fail(LinkFailureKind::Other, 0, "reply: no STX");
        return LINK_ERR_FRAME;
    }

    // Text bytes and the ETX, one read each. A text byte is stored only while a NUL can still
    // follow it; the ETX takes the place the NUL will have.
    uint8_t bcc = 0;
    size_t count = 0;
    for (;;) {
        if (!ReadInFrame(port, frame, &byte, 1))
            return LINK_ERR_READ;
        bcc ^= byte;
        if (byte == LINK_ETX) {
            if (count < capacity)
                buffer[count] = static_cast<char>(byte);
            ++count;
            break;
        }
        if (count + 1 >= capacity) {
            if (capacity > 0)
                buffer[capacity - 1] = '\0';
            return DropOversizedRest(port, frame);
        }
        buffer[count++] = static_cast<char>(byte);
    }

    uint8_t tail[2];
    if (!ReadInFrame(port, frame, tail, sizeof tail))
        return LINK_ERR_READ;
    bcc ^= tail[0];
    if (bcc != 0) {
        Fail(LinkFailureKind::Other, 0, "reply: BCC mismatch");
        return LINK_ERR_BCC;
    }
    if (tail[1] != LINK_CR) {
        Fail(LinkFailureKind::Other, 0, "reply: no CR after the BCC");
        return LINK_ERR_WRITE;
    }
    if (count < 2) {
        Fail(LinkFailureKind::Other, 0, "reply: empty text");
        return LINK_ERR_WRITE; // empty text: only the ETX came
    }
    --count;
    buffer[count] = '\0';
    return static_cast<int>(count);
}

} // namespace qlink

bool CommPortPath(const char *portName, char *path, size_t capacity) {
    if (portName == nullptr || *portName == '\0' || path == nullptr)
        return false;
    char mapped[LINK_PORT_PATH_BUFFER];
    int length = 0;
#ifdef _WIN32
    // A device name ("COM12") in the device namespace, where COM10 and up must be named; a name
    // already there, or a network port's name, is used as typed.
    if (std::strncmp(portName, "\\\\.\\", 4) == 0 || qlink::IsNetworkPortName(portName))
        length = std::snprintf(mapped, sizeof mapped, "%s", portName);
    else
        length = std::snprintf(mapped, sizeof mapped, "\\\\.\\%s", portName);
#else
    // "COMn", n from 1 in decimal (either case of the letters), is the n-th serial port.
    unsigned long number = 0;
    bool comName = (portName[0] == 'C' || portName[0] == 'c') &&
                   (portName[1] == 'O' || portName[1] == 'o') &&
                   (portName[2] == 'M' || portName[2] == 'm') && portName[3] != '\0';
    for (const char *p = portName + 3; comName && *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || p - portName > 12)
            comName = false;
        else
            number = number * 10 + static_cast<unsigned long>(*p - '0');
    }
    if (comName && number >= 1)
        length = std::snprintf(mapped, sizeof mapped, "/dev/ttyS%lu", number - 1);
    else if (std::strchr(portName, '/') != nullptr)
        length = std::snprintf(mapped, sizeof mapped, "%s", portName);
    else
        length = std::snprintf(mapped, sizeof mapped, "/dev/%s", portName);
#endif
    // snprintf reports the full length even when it had to cut: a cut path is refused.
    if (length < 0 || static_cast<size_t>(length) >= sizeof mapped ||
        static_cast<size_t>(length) >= capacity)
        return false;
    std::memcpy(path, mapped, static_cast<size_t>(length) + 1);
    return true;
}

void LinkSetExchangeTimeouts(LinkExchangeTimeouts timeouts) {
    qlink::ProcessConnection().SetExchangeTimeouts(timeouts);
}

LinkExchangeTimeouts LinkGetExchangeTimeouts() {
    return qlink::ProcessConnection().GetExchangeTimeouts();
}

void LinkSetCancel(const qlink::Cancel *cancel) {
    qlink::ProcessConnection().SetCancel(cancel);
}

void LinkUsePort(qlink::Port *port) {
    qlink::ProcessConnection().UsePort(port);
}

qlink::Port *LinkUsedPort() {
    return qlink::ProcessConnection().UsedPort();
}

// The free functions of link.h: the process-wide connection.

int CommOpen(const char *devicePath, int32_t baudRate) {
    return qlink::ProcessConnection().CommOpen(devicePath, baudRate);
}

int CommClose() {
    return qlink::ProcessConnection().CommClose();
}

int CommSetReadTimeout(uint32_t milliseconds) {
    return qlink::ProcessConnection().CommSetReadTimeout(milliseconds);
}

int SendCommand(uint32_t length, const char *text) {
    return qlink::ProcessConnection().SendCommand(length, text);
}

int ReceiveResponse(char *buffer, size_t capacity) {
    return qlink::ProcessConnection().ReceiveResponse(buffer, capacity);
}

LinkFailure LinkLastFailure() {
    return qlink::ProcessConnection().LastFailure();
}

const char *LinkFailureKindName(LinkFailureKind kind) {
    switch (kind) {
    case LinkFailureKind::None:
        return "none";
    case LinkFailureKind::NotFound:
        return "not found";
    case LinkFailureKind::PermissionDenied:
        return "permission denied";
    case LinkFailureKind::Busy:
        return "busy";
    case LinkFailureKind::NotSerial:
        return "not a serial port";
    case LinkFailureKind::BaudRate:
        return "baud rate refused";
    case LinkFailureKind::Gone:
        return "gone";
    case LinkFailureKind::TimedOut:
        return "timed out";
    case LinkFailureKind::Cancelled:
        return "cancelled";
    case LinkFailureKind::Other:
        return "other";
    }
    return "other";
}

namespace qlink {

void Connection::SetExchangeTimeouts(LinkExchangeTimeouts timeouts) {
    state_.exchange = timeouts;
}

LinkExchangeTimeouts Connection::GetExchangeTimeouts() const {
    return state_.exchange;
}

void Connection::UsePort(Port *port) {
    CurrentPort().close();
    CurrentPort().setCancel(nullptr);
    state_.installed = port;
    if (trace_)
        trace_->retarget(BasePort());
    CurrentPort().setCancel(state_.cancel);
}

void Connection::SetTrace(TraceSettings settings) {
    trace_.reset();
    if (settings.sink)
        trace_ = std::make_unique<TracePort>(BasePort(), std::move(settings));
}

void Connection::LimitSetupWaits(uint32_t ms) {
    CurrentPort().limitSetupWaits(ms);
}

void Connection::LimitAckWait(uint32_t ms) {
    state_.ackLimitMs = ms;
}

void Connection::SetCancel(const Cancel *cancel) {
    state_.cancel = cancel;
    CurrentPort().setCancel(cancel);
}

Port *Connection::UsedPort() const {
    return state_.installed;
}

Connection &ProcessConnection() {
    // Never destroyed: the port may still be in use by code that runs at exit.
    static Connection *connection = new Connection(PlatformPort());
    return *connection;
}

} // namespace qlink
