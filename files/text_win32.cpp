/*
 * Converts between UTF-8 and the system's UTF-16 by asking the system for the length first and
 * converting into a string of that size. The error lookup passes its trimmed wide text through the
 * same conversion.
 */
#include "files/text_win32.h"

#include <climits>

namespace files::win32 {

std::string ErrorText(DWORD error) {
    wchar_t text[512] = {};
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               error, 0, text, sizeof text / sizeof text[0], nullptr);
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' '))
        --n;
    // Checked after the trim, so a text of nothing but blanks and line breaks also falls back to
    // the number.
    if (n == 0)
        return "system error " + std::to_string(error);
    return Utf8(std::wstring_view(text, n));
}

bool Wide(std::string_view utf8, std::wstring *wide) {
    wide->clear();
    if (utf8.empty())
        return true;
    // A wide call taking a NUL-terminated name would stop at an inner NUL and act on a shorter
    // name.
    if (utf8.find('\0') != std::string_view::npos || utf8.size() > INT_MAX)
        return false;
    const int size = static_cast<int>(utf8.size());
    const int n =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (n <= 0)
        return false;
    wide->resize(static_cast<size_t>(n));
    return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide->data(),
                                 n) == n;
}

std::string Utf8(std::wstring_view wide) {
    // One UTF-16 unit becomes at most three UTF-8 bytes, so the length below still fits an int.
    if (wide.empty() || wide.size() > INT_MAX / 3)
        return {};
    const int size = static_cast<int>(wide.size());
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string text(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), n, nullptr, nullptr);
    return text;
}

} // namespace files::win32
