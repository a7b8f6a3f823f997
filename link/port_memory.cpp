/*
 * Plays a serial port from two byte buffers, taking arrived_ before script_, and records calls and
 * written bytes for later inspection. Each buffer has a read index: bytes before it are spent, and
 * a read moves the index instead of erasing. Opening and closing leave both buffers alone, so
 * replies can be fed before the port is opened. Planted failures stay in force until they are set
 * again.
 */
#include "link/port_memory.h"

#include <algorithm>
#include <cstring>

namespace qlink {

void MemoryPort::feed(std::string_view bytes) {
    feed(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

void MemoryPort::feed(const uint8_t *data, size_t size) {
    if (size == 0)
        return;
    // The storage is reused only once all of it has been read. With 3 of 5 bytes read, new bytes
    // go behind the 2 unread ones and the index stays at 3.
    if (scriptRead_ == script_.size()) {
        script_.clear();
        scriptRead_ = 0;
    }
    script_.insert(script_.end(), data, data + size);
}

void MemoryPort::feedArrived(std::string_view bytes) {
    if (arrivedRead_ == arrived_.size()) {
        arrived_.clear();
        arrivedRead_ = 0;
    }
    arrived_.insert(arrived_.end(), bytes.begin(), bytes.end());
}

// Counts unread bytes only: 3 arrived with 1 of them read, plus 5 in the script, gives 7.
size_t MemoryPort::pending() const {
    return (arrived_.size() - arrivedRead_) + (script_.size() - scriptRead_);
}

void MemoryPort::clearInput() {
    arrived_.clear();
    arrivedRead_ = 0;
    script_.clear();
    scriptRead_ = 0;
}

void MemoryPort::note(std::string line, PortStatus status) {
    if (!tracing_)
        return;
    if (status != PortStatus::Ok) {
        line += " -> ";
        line += PortStatusName(status);
    }
    trace_.push_back(std::move(line));
}

PortStatus MemoryPort::open(const char *path) {
    // Opening an open port closes it first, so the trace shows "close" before "open PATH", and a
    // failed open leaves the port closed.
    close();
    const PortStatus status = openFailure_;
    note(std::string("open ") + (path ? path : "(null)"), status);
    if (status != PortStatus::Ok)
        return status;
    open_ = true;
    // Timeouts do not outlive an open: they have to be set again after each one.
    timeouts_ = {};
    return PortStatus::Ok;
}

PortStatus MemoryPort::configure(int32_t baudRate) {
    // A closed port outranks a planted failure, and a planted failure outranks a bad rate.
    PortStatus status = open_ ? configureFailure_ : PortStatus::NotOpen;
    if (status == PortStatus::Ok && baudRate <= 0)
        status = PortStatus::Unsupported;
    note("configure " + std::to_string(baudRate), status);
    return status;
}

PortStatus MemoryPort::getTimeouts(PortTimeouts *timeouts) const {
    if (!open_)
        return PortStatus::NotOpen;
    *timeouts = timeouts_;
    return PortStatus::Ok;
}

PortStatus MemoryPort::setTimeouts(const PortTimeouts &timeouts) {
    const PortStatus status = open_ ? PortStatus::Ok : PortStatus::NotOpen;
    // note() checks this too; checking here spares building the string when nothing is recorded.
    if (tracing_) {
        note("timeouts " + std::to_string(timeouts.readIntervalMs) + " " +
                 std::to_string(timeouts.readTotalMultiplierMs) + " " +
                 std::to_string(timeouts.readTotalConstantMs) + " " +
                 std::to_string(timeouts.writeTotalMultiplierMs) + " " +
                 std::to_string(timeouts.writeTotalConstantMs),
             status);
    }
    if (status == PortStatus::Ok)
        timeouts_ = timeouts;
    return status;
}

PortStatus MemoryPort::read(uint8_t *data, size_t count, size_t *got) {
    *got = 0;
    PortStatus status = PortStatus::NotOpen;
    if (open_) {
        // One read can span both buffers. Asked for 10 with 3 arrived and 20 in the script, it
        // takes 3 and 7 and returns Ok; with only 2 in the script it gets 5 and returns Timeout,
        // and those 5 are consumed all the same.
        const size_t fromArrived = std::min(count, arrived_.size() - arrivedRead_);
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (fromArrived != 0)
            std::memcpy(data, arrived_.data() + arrivedRead_, fromArrived);
        arrivedRead_ += fromArrived;
        const size_t fromScript = std::min(count - fromArrived, script_.size() - scriptRead_);
        if (fromScript != 0)
            std::memcpy(data + fromArrived, script_.data() + scriptRead_, fromScript);
        scriptRead_ += fromScript;
        *got = fromArrived + fromScript;
        status = *got == count ? PortStatus::Ok : PortStatus::Timeout;
    }
    if (tracing_)
        note("read " + std::to_string(count) + " got " + std::to_string(*got), status);
    return status;
}

PortStatus MemoryPort::write(const uint8_t *data, size_t count, size_t *written) {
    *written = 0;
    const PortStatus status = open_ ? writeFailure_ : PortStatus::NotOpen;
    if (tracing_)
        note("write " + std::to_string(count), status);
    // A failed write captures nothing, and a successful one takes all of count; there are no
    // partial writes.
    if (status != PortStatus::Ok)
        return status;
    written_.append(reinterpret_cast<const char *>(data), count);
    *written = count;
    return PortStatus::Ok;
}

PortStatus MemoryPort::purge(PurgeDirection direction) {
    const PortStatus status = open_ ? PortStatus::Ok : PortStatus::NotOpen;
    note(direction == PurgeDirection::Input ? "purge input" : "purge output", status);
    // Purging the output is only traced: written_ keeps what was written, as those bytes count as
    // sent.
    if (status == PortStatus::Ok && direction == PurgeDirection::Input) {
        arrived_.clear();
        arrivedRead_ = 0;
    }
    return status;
}

void MemoryPort::close() {
    // Closing a closed port leaves no trace line, so the close() inside a first open() does not
    // show.
    if (!open_)
        return;
    note("close");
    open_ = false;
}

} // namespace qlink
