/*
 * Turns an attribute tag into a freshly built byte buffer, or nullopt for a tag it doesn't know.
 * The version number is packed from text on each query, and no state is kept between calls.
 */
#include "ifd/attributes.h"
#include "ifd/slots.h"

#include <charconv>
#include <cstring>

namespace qifd {

namespace {

std::vector<uint8_t> Text(std::string_view text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

std::vector<uint8_t> Number(uint32_t value) {
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

} // namespace

uint32_t IfdVersion(std::string_view version) {
    uint32_t parts[3] = {};
    const char *at = version.data();
    const char *const end = version.data() + version.size();
    for (int i = 0; i < 3; ++i) {
        const auto [next, ec] = std::from_chars(at, end, parts[i]);
        // Unsigned parsing takes no sign or leading space, and a part beyond 32 bits sets ec.
        if (ec != std::errc() || next == at)
            return 0;
        at = next;
        if (i < 2) {
            if (at == end || *at != '.')
                return 0;
            ++at;
        }
    }
    if (at != end || parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF)
        return 0;
    return parts[0] << 24 | parts[1] << 16 | parts[2];
}

std::optional<std::vector<uint8_t>> VendorAttribute(DWORD tag, std::string_view serialNumber) {
    switch (tag) {
    case SCARD_ATTR_VENDOR_NAME:
        return Text(kVendorName);
    case SCARD_ATTR_VENDOR_IFD_TYPE:
        return Text(kReaderType);
    case SCARD_ATTR_VENDOR_IFD_VERSION:
        // A version text that doesn't parse is still answered, as four zero bytes.
        return Number(IfdVersion(QM_VERSION));
    case SCARD_ATTR_VENDOR_IFD_SERIAL_NO:
        return Text(serialNumber);
    case SCARD_ATTR_MAXINPUT:
        return Number(static_cast<uint32_t>(kMaxCommand));
    default:
        return std::nullopt;
    }
}

} // namespace qifd
