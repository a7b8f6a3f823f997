// Texts between the system's wide calls and the programs' UTF-8 on Windows, for the files here
// and the link's ports. Windows only.
#pragma once

#include <string>
#include <string_view>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace files::win32 {

// The system's text for an error code (FormatMessage), in UTF-8 without the trailing line break;
// "system error N" when the system has none.
std::string ErrorText(DWORD error);

// UTF-8 to the system's UTF-16 and back, for names given to and taken from the wide calls. Wide
// fails on bytes that are no UTF-8 and on a NUL inside the name; Utf8 replaces what it cannot
// convert.
bool Wide(std::string_view utf8, std::wstring *wide);
std::string Utf8(std::wstring_view wide);

} // namespace files::win32
