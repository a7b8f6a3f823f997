// The reader link: one serial port, process-wide, and the framed, polled protocol of the reader.
//
// Command frame (host to reader):  STX text ETX BCC CR
// ACK reply (reader to host):      ACK CR
// ENQ poll (host to reader):       ENQ CR
// Response frame (reader to host): STX text ETX BCC CR
// BCC is the XOR of every text byte and the ETX (STX and CR excluded), starting from 0.
//
// Result codes. Every function returns one of these; none throws or shows anything.
//
//    0  LINK_OK           CommOpen, CommSetReadTimeout: the port calls succeeded.
//                         SendCommand: the reader answered ACK CR. CommClose: always.
//   >0                    ReceiveResponse: a valid response; the value is the reply text's length.
//   -1  LINK_ERR_PORT     CommOpen: the port could not be opened (missing, held by someone else,
//                         not permitted) or configured (not a serial port, a baud rate of 0 or
//                         less, or one the driver refuses). CommSetReadTimeout: no port open.
//   -2  LINK_ERR_READ     SendCommand, ReceiveResponse: a read failed, or delivered fewer bytes
//                         than asked before its timeout. A line that hangs up (device unplugged,
//                         the other end of a pseudo-terminal closed) fails the read at once.
//                         ReceiveResponse also: the whole response did not arrive by its
//                         deadline, however its bytes trickle in. The deadline is the reply
//                         wait (5 s) plus twice the wire time, at 10 bits a byte and the baud
//                         rate CommOpen was given, of the longest frame the reader sends
//                         (LINK_MAX_REPLY text bytes, STX, ETX, BCC and CR): 7.2 s at 9600 baud,
//                         5.2 s at 115200; the per-byte waits apply inside it. A frame still
//                         coming at the deadline is cut off there and the received input purged.
//                         Also: a stop request (qlink::Cancel, LinkSetCancel) ended the wait
//                         (LinkLastFailure: Cancelled); nothing more is sent or read.
//   -3  LINK_ERR_WRITE    SendCommand, ReceiveResponse: a write failed or wrote fewer bytes than
//                         asked (also: no port open; SendCommand given a null text with a
//                         length); in ReceiveResponse also: the byte after the BCC was not CR,
//                         or the reply text was empty.
//   -4  LINK_ERR_FRAME    SendCommand: the two bytes read were not ACK CR.
//                         ReceiveResponse: the first byte read was not STX; nothing more is read.
//   -5  LINK_ERR_BCC      ReceiveResponse: BCC mismatch (checked before the CR).
//   -6  LINK_ERR_OVERFLOW ReceiveResponse: the reply text and its NUL do not fit the caller's
//                         capacity. The buffer holds the first capacity - 1 text bytes and a NUL;
//                         the rest of the frame is read on and dropped up to its ETX and then
//                         its BCC and CR, so the line is clean for the next exchange. Returned
//                         however that reading ends: a stream without an ETX is given up at the
//                         frame's deadline (see -2) or after LINK_MAX_DISCARD bytes.
//   -7  LINK_ERR_TOO_LONG SendCommand: the command text is longer than LINK_MAX_COMMAND bytes;
//                         nothing was sent (no purge, no write).
//
// Beside the code, LinkLastFailure() tells why the last call failed (see there).
//
// After any failure the port stays open; the purges at the start of the next exchange drop
// whatever the failed one left on the line. After a failure the reply buffer may hold part of a
// reply and need not be terminated (except for -6, see above).
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

enum : int {
    LINK_OK = 0,
    LINK_ERR_PORT = -1,
    LINK_ERR_READ = -2,
    LINK_ERR_WRITE = -3,
    LINK_ERR_FRAME = -4,
    LINK_ERR_BCC = -5,
    LINK_ERR_OVERFLOW = -6,
    LINK_ERR_TOO_LONG = -7,
};

enum : unsigned char {
    LINK_STX = 0x02,
    LINK_ETX = 0x03,
    LINK_ENQ = 0x05,
    LINK_ACK = 0x06,
    LINK_CR = 0x0D,
    LINK_NAK = 0x15,
};

// The command frame is built in one buffer of 1032 bytes: STX, text, ETX, BCC, CR.
constexpr size_t LINK_FRAME_BUFFER = 1032;
constexpr size_t LINK_MAX_COMMAND = LINK_FRAME_BUFFER - 4;
// How many bytes an oversized response may still send before ReceiveResponse gives up on it.
constexpr size_t LINK_MAX_DISCARD = 65536;
// The longest reply text the reader sends, with room to spare: an APDU's answer of 256 data bytes
// and its status word as 516 hex digits after the five characters of the reply's head is 521
// bytes. ReceiveResponse's whole-frame deadline is reckoned from it.
constexpr size_t LINK_MAX_REPLY = 1024;
// Room for the longest device path CommPortPath writes, its NUL included: the system's path
// limit (PATH_MAX where there is one, else MAX_PATH as on Windows).
#ifdef PATH_MAX
constexpr size_t LINK_PORT_PATH_BUFFER = PATH_MAX;
#else
constexpr size_t LINK_PORT_PATH_BUFFER = 260;
#endif

// Opens the port exclusively and configures it (8N1, raw, no flow control, DTR and RTS raised,
// the baud rate given), with the timeouts of the open line: 100 ms between bytes, 1 ms per byte
// plus 100 ms for a read, 100 ms per byte plus 100 ms for a write. A port still open is closed
// first. A failure after the open leaves the port open; the next CommClose releases it.
int CommOpen(const char *devicePath, int32_t baudRate);
// Closes the port if one is open. Always 0.
int CommClose();
// Sets the total-read-timeout constant (ms) of the open port; the other timeouts stay.
int CommSetReadTimeout(uint32_t milliseconds);
// Sends one command frame and waits for ACK CR.
int SendCommand(uint32_t length, const char *text);
// Polls with ENQ CR and reads one response frame into buffer (capacity bytes, NUL included), one
// byte per read, never storing past capacity (a null buffer counts as capacity 0). On success
// the buffer holds the reply text followed by a NUL; the text may hold NUL bytes, so the
// result, not the first NUL, marks its end.
int ReceiveResponse(char *buffer, size_t capacity);

template <size_t N> inline int ReceiveResponse(char (&buffer)[N]) {
    return ReceiveResponse(buffer, N);
}

// Maps a port name as the operator types it to the platform's device path. On Linux "COMn"
// (n from 1) names /dev/ttyS(n-1), and a name holding a '/' is a device path used as typed;
// any other name is used as a path relative to /dev. On Windows a name is put in the device
// namespace ("COM3" is \\.\COM3), and one that already starts with \\.\ is used as typed. A
// network port's name ("rfc2217://HOST:PORT", "socket://HOST:PORT") is used as typed everywhere.
// Returns false (and writes nothing) when the path does not fit in capacity bytes or exceeds the
// platform's path limit.
bool CommPortPath(const char *portName, char *path, size_t capacity);

// Why the last call of the five above failed, kept beside the result code it returned (a
// qlink::Connection keeps its own: LastFailure()). Every call starts with None; a call that
// fails records one reason, which stays until the next call.
enum class LinkFailureKind {
    None,             // the last call succeeded
    NotFound,         // CommOpen: no such device
    PermissionDenied, // CommOpen: the user may not open it
    Busy,             // CommOpen: another process holds it
    NotSerial,        // CommOpen: it opened but is no serial port (a file, another device)
    BaudRate,         // CommOpen: the driver refused the rate or the line settings
    Gone,             // the device hung up: unplugged, or the other end of a pty closed
    TimedOut,         // nothing, or too little, arrived before the timeout
    Cancelled,        // a stop request ended the wait (LinkSetCancel)
    Other,            // anything else: no port open, a system error, a malformed reply
};

struct LinkFailure {
    LinkFailureKind kind = LinkFailureKind::None;
    int error = 0;         // the errno behind it, 0 when there was none
    size_t bytes = 0;      // TimedOut: how many bytes of the awaited ones arrived
    char text[160] = {};   // what failed, for a log line: "open: Permission denied"
    bool deadline = false; // TimedOut: a reply still coming was cut off at its frame's deadline
};

LinkFailure LinkLastFailure();
// A short English name of the kind ("permission denied").
const char *LinkFailureKindName(LinkFailureKind kind);

namespace qlink {
class Cancel;
}
// Makes the waits of the process-wide connection watch cancel (nullptr: none), see cancel.h and
// qlink::Connection::SetCancel. The caller keeps cancel alive while it is installed.
void LinkSetCancel(const qlink::Cancel *cancel);
