// A port in memory: the other side's bytes are fed in, what the link writes is captured, and
// nothing ever waits. A read that asks for more than is there returns at once with a timeout, as
// if every timeout were 0. For tests of the framing and for fuzzing it (install it with
// LinkUsePort from link_testing.h).
#pragma once

#include "link/port.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qlink {

class MemoryPort final : public Port {
  public:
    // Bytes the other side sends from now on. They arrive only as reads take them, so a purge
    // of the input does not drop them: a script of replies for the exchanges to come.
    void feed(std::string_view bytes);
    void feed(const uint8_t *data, size_t size);
    // Bytes that have already arrived and wait unread, ahead of anything fed; a purge of the
    // input drops them.
    void feedArrived(std::string_view bytes);
    // Fed and arrived bytes not read yet.
    size_t pending() const;
    // Drops every fed and arrived byte not read yet.
    void clearInput();

    // Everything written since the last clearWritten().
    const std::string &written() const { return written_; }
    void clearWritten() { written_.clear(); }

    // One line per call, in order, while tracing is on (the default): "open PATH",
    // "configure BAUD", "timeouts I M C WM WC", "purge input", "purge output", "write N",
    // "read N got G", "close". Failed calls end in " -> STATUS".
    void setTracing(bool on) { tracing_ = on; }
    const std::vector<std::string> &trace() const { return trace_; }
    void clearTrace() { trace_.clear(); }

    // Failures to play: the next calls of the kind fail with status (Ok: no failure).
    void failOpen(PortStatus status) { openFailure_ = status; }
    void failConfigure(PortStatus status) { configureFailure_ = status; }
    void failWrites(PortStatus status) { writeFailure_ = status; }

    PortStatus open(const char *path) override;
    PortStatus configure(int32_t baudRate) override;
    PortStatus getTimeouts(PortTimeouts *timeouts) const override;
    PortStatus setTimeouts(const PortTimeouts &timeouts) override;
    PortStatus read(uint8_t *data, size_t count, size_t *got) override;
    PortStatus write(const uint8_t *data, size_t count, size_t *written) override;
    PortStatus purge(PurgeDirection direction) override;
    void close() override;
    bool isOpen() const override { return open_; }

  private:
    void note(std::string line, PortStatus status = PortStatus::Ok);

    bool open_ = false;
    bool tracing_ = true;
    PortTimeouts timeouts_;
    std::vector<uint8_t> arrived_; // read first; dropped by a purge of the input
    size_t arrivedRead_ = 0;
    std::vector<uint8_t> script_; // read after arrived_; never dropped
    size_t scriptRead_ = 0;
    std::string written_;
    std::vector<std::string> trace_;
    PortStatus openFailure_ = PortStatus::Ok;
    PortStatus configureFailure_ = PortStatus::Ok;
    PortStatus writeFailure_ = PortStatus::Ok;
};

} // namespace qlink
