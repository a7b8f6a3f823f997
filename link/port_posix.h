// Pieces of the termios port that tests reach directly: the errno map, the pure helpers that fill
// a termios with the link's line settings, and the poll timeout rounding. Linux only.
#pragma once

#include "link/port.h"

#include <cstdint>
#include <termios.h>

namespace qlink::posix {

// The one place where an errno becomes a port status. Callers read errno right after the failed
// call, before anything else can change it.
PortStatus StatusFromErrno(int err);

// Each helper changes only the flags it names and leaves the rest of the termios alone.
void SetDataBits8(termios &t);
void SetNoParity(termios &t);
void SetOneStopBit(termios &t);
void SetNoFlowControl(termios &t); // no RTS/CTS, no XON/XOFF
void SetLocalReceiver(termios &t); // ignore the modem control lines, enable the receiver
void SetRawBytes(termios &t);      // no line editing, echo, signals or byte translation
// All of the above: the line as the link uses it.
void SetLinkLine(termios &t);
// True when every setting SetLinkLine makes is in effect in actual.
bool LinkLineInEffect(const termios &actual);

// The termios speed code of a standard rate; false for a rate without one (or <= 0).
bool StandardSpeed(int32_t baudRate, speed_t *code);
// True for the code of a standard rate (B0, "hang up", is none).
bool IsStandardSpeedCode(speed_t code);
// A driver may round a rate to what its clock divides to; within 2 % the line still works,
// beyond that the rate counts as refused.
bool BaudRateClose(uint32_t wanted, uint32_t actual);

// Milliseconds to hand to poll() for a wait of remainingNs: rounded up, so a wait of a few
// nanoseconds is 1 ms and never the 0 that returns at once; 0 only when no time is left.
int PollTimeoutMs(int64_t remainingNs);

// Now on CLOCK_MONOTONIC, in nanoseconds.
int64_t MonotonicNs();

enum class Wait { Ready, TimedOut, HungUp, Cancelled, Failed };

// Waits until fd is ready for events, deadlineNs (MonotonicNs) passes or cancelFd (-1: none)
// becomes readable, which a stop request makes it. Ready before HungUp: what is there is read
// first, and a hang-up then shows in the read. On Failed, *err holds the errno.
Wait WaitFor(int fd, short events, int64_t deadlineNs, int cancelFd, int *err);

} // namespace qlink::posix
