// One reader link as an object: its own port, its timeouts and its exchange waits, so that one
// process can talk to several readers at once (the PC/SC driver holds one per reader, each
// behind its own mutex). The free functions of link.h run on one process-wide instance over the
// platform's port; an instance behaves exactly as they do, with the same result codes.
//
// A connection is not safe for use from two threads at once: its owner serialises the calls.
#pragma once

#include "link/cancel.h"
#include "link/link.h"
#include "link/link_testing.h"
#include "link/port.h"
#include "link/trace.h"

#include <chrono>
#include <memory>

namespace qlink {

class Connection {
  public:
    // Runs over port, which the caller keeps alive as long as the connection.
    explicit Connection(Port &port);
    // Runs over a port of its own.
    explicit Connection(std::unique_ptr<Port> port);
    // Closes the port if it is open.
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // The calls of link.h on this connection's port.
    int CommOpen(const char *devicePath, int32_t baudRate);
    int CommClose();
    int CommSetReadTimeout(uint32_t milliseconds);
    int SendCommand(uint32_t length, const char *text);
    int ReceiveResponse(char *buffer, size_t capacity);
    template <size_t N> int ReceiveResponse(char (&buffer)[N]) {
        return ReceiveResponse(buffer, N);
    }

    // Why the last call on this connection failed (link.h, LinkLastFailure).
    LinkFailure LastFailure() const;

    // Watches cancel (nullptr: nothing) in every wait of an exchange: once it is requested,
    // SendCommand and ReceiveResponse end with LINK_ERR_READ and the reason Cancelled, at once
    // where the port can watch it (POSIX), else before the next read or write. The caller keeps
    // cancel alive while it is installed.
    void SetCancel(const Cancel *cancel);
    // Bounds each setup wait of a network port's next opens (Port::limitSetupWaits); 0: the
    // port's own waits.
    void LimitSetupWaits(uint32_t ms);
    // Bounds SendCommand's wait for ACK CR from now on to ms where the exchange's own wait is
    // longer (a reader that is there acknowledges within a few byte times); 0: its own wait.
    void LimitAckWait(uint32_t ms);

    // The two long waits of an exchange (link_testing.h).
    void SetExchangeTimeouts(LinkExchangeTimeouts timeouts);
    LinkExchangeTimeouts GetExchangeTimeouts() const;
    // Runs over port instead of the connection's own (nullptr: back to its own); a port open
    // at the time of the switch is closed first.
    void UsePort(Port *port);
    Port *UsedPort() const;

    // Writes every byte of the connection into a trace (trace.h) from now on, also of a port
    // installed later with UsePort; settings without a sink end the trace (what has arrived of
    // a line is written out first). Without a trace the exchanges take no detour.
    void SetTrace(TraceSettings settings);
    // The trace, nullptr when none is set.
    const TracePort *Trace() const { return trace_.get(); }

  private:
    struct LinkState {
        Port *installed = nullptr; // a test's port in place of the connection's own
        PortTimeouts timeouts;     // as last read from or written to the port
        LinkExchangeTimeouts exchange;
        uint32_t ackLimitMs = 0; // LimitAckWait; 0: none
        int32_t baudRate = 9600; // as given to the last CommOpen that configured the port
        LinkFailure failure;     // why the last call failed
        const Cancel *cancel = nullptr;
    };
    // The reads of one response frame: each within the per-byte wait, all by the frame's
    // deadline (see LINK_ERR_READ in link.h).
    struct Frame {
        std::chrono::steady_clock::time_point deadline;
        uint32_t waitMs = 0;    // the per-byte wait
        uint32_t currentMs = 0; // the read-timeout constant the port has now
        size_t received = 0;    // bytes of the frame read so far
    };

    // The port every call goes to: the trace when one is set, else BasePort().
    Port &CurrentPort() { return trace_ ? *trace_ : BasePort(); }
    // A test's port when one is installed, else the connection's own.
    Port &BasePort() { return state_.installed != nullptr ? *state_.installed : own_; }
    bool WriteAll(Port &port, const uint8_t *data, size_t count);
    bool ReadAll(Port &port, uint8_t *data, size_t count);
    Frame StartFrame();
    // True (and the failure recorded) when a stop request stands.
    bool Cancelled();
    int WriteFailed() const;
    bool ReadInFrame(Port &port, Frame &frame, uint8_t *data, size_t count);
    int DropOversizedRest(Port &port, Frame &frame);
    void ClearFailure();
    void Fail(LinkFailureKind kind, int error, const char *what, size_t bytes = 0);
    // Records a failed port call.
    void FailPort(const Port &port, PortStatus status, const char *what);
    // Records a failed port call as kind, with the port's reason or errno.
    void FailAs(LinkFailureKind kind, const Port &port, const char *what);
    // Records a failed port call of CommOpen or CommSetReadTimeout and gives their code for it.
    int PortCallFailed(const Port &port, PortStatus status, const char *what);
    // True when all done of count bytes went through; records why not otherwise.
    bool Transferred(const Port &port, PortStatus status, size_t done, size_t count,
                     const char *verb);

    std::unique_ptr<Port> owned_;
    Port &own_;
    LinkState state_;
    // Declared after the ports it forwards to, so it goes first.
    std::unique_ptr<TracePort> trace_;
};

// ReceiveResponse's whole-frame deadline in ms after the poll: the reply wait, then twice the
// wire time of the reader's longest frame at baudRate (see LINK_ERR_READ in link.h).
uint32_t ResponseDeadlineMs(uint32_t replyMs, int32_t baudRate);

// The process-wide connection under the free functions of link.h, over the platform's port.
Connection &ProcessConnection();

} // namespace qlink
