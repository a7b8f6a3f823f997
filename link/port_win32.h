// Pieces of the Win32 port that tests reach directly: the error map, the pure helpers that fill
// a DCB with the link's line settings, and the translation of the port timeouts into
// COMMTIMEOUTS. Windows only.
#pragma once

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

// The system's text for an error code (FormatMessage), in UTF-8 without the trailing line break;
// "system error N" when the system has none.
std::string ErrorText(DWORD error);

// UTF-8 to the system's UTF-16 and back, for names given to and taken from the wide calls. Wide
// fails on bytes that are no UTF-8 and on a NUL inside the name; Utf8 replaces what it cannot
// convert.
bool Wide(std::string_view utf8, std::wstring *wide);
std::string Utf8(std::wstring_view wide);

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
