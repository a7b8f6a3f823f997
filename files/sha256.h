// The SHA-256 of bytes in memory, as the reports name the files a run was made from. Linux:
// OpenSSL's libcrypto (sha256_openssl.cpp); Windows: the system's CNG (sha256_win32.cpp).
#pragma once

#include <string>
#include <string_view>

namespace files {

// The 64 lower-case hex digits of bytes' SHA-256; "" when the system could not compute it.
std::string Sha256Hex(std::string_view bytes);

} // namespace files
