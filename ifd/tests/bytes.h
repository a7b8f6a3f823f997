// APDUs and responses of the driver's tests, written as hex with spaces.
#pragma once

#include "ifd/apdu_map.h"

#include <string>
#include <string_view>
#include <vector>

namespace qifd::test {

inline std::vector<uint8_t> Bytes(std::string_view hex) {
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits += c;
    return HexBytes(digits, 1024).value();
}

} // namespace qifd::test
