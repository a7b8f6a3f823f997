// Pieces of the Win32 port that tests reach directly: the error map, the pure helpers that fill
// a DCB with the link's line settings, and the translation of the port timeouts into
// COMMTIMEOUTS. Windows only.
#pragma once

#include "files/text_win32.h"
#include "link/port.h"

#include <string>
#include <string_view>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace qlink::win32 {

// What a failed call's GetLastError() means for the port. At open, "access denied" is a port
// that someone else holds (COM ports have no permissions of their own); on an open port the same
// code is what a removed USB adapter answers. Callers read the code right after the failed call.
enum class Step { Open, Use };
PortStatus StatusFromError(DWORD error, Step step);

// The errno nearest a failed call's GetLastError(), as the C runtime maps them; EIO for codes
// without a near one.
int ErrnoFromError(DWORD error);

// The system's text for an error code, and UTF-8 to UTF-16 and back (files/text_win32.h).
using files::win32::ErrorText;
using files::win32::Utf8;
using files::win32::Wide;

// 8 data bits, no parity, 1 stop bit, binary, DTR and RTS raised, no flow control of any kind,
// no character replacement, no abort on error; baudRate as given. Everything else stays.
void SetLinkLine(DCB &dcb, DWORD baudRate);
// True when every setting SetLinkLine makes (the rate included) is in effect in actual.
bool LinkLineInEffect(const DCB &actual, DWORD baudRate);

// The port's timeouts as the driver takes them. The two differ where a field is 0: the port
// layer's total of 0 means "take what has arrived and return", the driver's means "no total
// limit", so a read without a total limit becomes an immediate one, and a write without one
// gets 1 ms (it still tries once).
COMMTIMEOUTS ToCommTimeouts(const PortTimeouts &timeouts);

} // namespace qlink::win32
