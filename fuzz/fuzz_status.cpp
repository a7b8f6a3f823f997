// libFuzzer target: the status poll's card status character and the sensor bits of "C<1" on any
// reply of any length, the reply in an exact-size block.
#include "fuzz/fuzz_check.h"
#include "protocol/sensors.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    std::unique_ptr<char[]> reply(new char[size ? size : 1]);
    std::memcpy(reply.get(), data, size);
    for (size_t cut = 0; cut <= size && cut <= 8; ++cut) {
        const int length = static_cast<int>(cut);
        FUZZ_CHECK(sensors::CardInPlace(reply.get(), length) == (cut > 4 && reply[4] == '2'));

        std::array<bool, sensors::kSensorCount> checked;
        checked.fill(true);
        const bool ok = sensors::DecodeSensorReply(reply.get(), length, checked);
        FUZZ_CHECK(ok == (cut >= 5));
        if (!ok) {
            for (bool box : checked)
                FUZZ_CHECK(box); // left alone
            continue;
        }
        const auto path = static_cast<uint8_t>(reply[3]);
        const auto other = static_cast<uint8_t>(reply[4]);
        for (size_t bit = 0; bit < 5; ++bit)
            FUZZ_CHECK(checked[sensors::PT1 + bit] == !(path & (1u << bit)));
        FUZZ_CHECK(checked[sensors::UT2] == bool(path & 0x20));
        FUZZ_CHECK(checked[sensors::UT1] == !(path & 0x40));
        FUZZ_CHECK(checked[sensors::ST1] == bool(other & 0x02));
    }
    FUZZ_CHECK(!sensors::CardInPlace(nullptr, static_cast<int>(size)));
    return 0;
}
