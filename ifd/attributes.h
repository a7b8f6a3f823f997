// What the driver says of the reader through SCardGetAttrib beside the ATR: the maker, the model,
// the driver's version, the serial number and the longest command APDU. None of them needs the
// reader, so they are answered also while it is busy or silent.
#pragma once

#include "ifd/pcsc.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qifd {

inline constexpr std::string_view kVendorName = "Varnel";
inline constexpr std::string_view kReaderType = "Quilmark";

// The version in the form of SCARD_ATTR_VENDOR_IFD_VERSION, 0xMMmmbbbb: major, minor and the
// patch level as the build number, from "major.minor.patch". 0 for any other text or a part too
// large for its field.
uint32_t IfdVersion(std::string_view version);

// The value of a vendor attribute: a text with its terminating NUL, or a 32-bit number in the
// machine's byte order. serialNumber is the adapter's USB serial number, else the port's name.
// nullopt for a tag that is not one of them.
std::optional<std::vector<uint8_t>> VendorAttribute(DWORD tag, std::string_view serialNumber);

} // namespace qifd
