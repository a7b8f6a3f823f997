/*
 * Looks up fixed command texts by position, and builds a reader command by decoding typed hex to
 * bytes and encoding them again, which evens out case and separators.
 */
#include "protocol/apdutext.h"

#include "link/hexcodec.h"

#include <cstdint>

namespace apdu {

// A row's position is the index TemplateText() takes, so moving a row changes what an index means.
const Template kTemplates[kTemplateCount] = {
    {"Get challenge (产生随机数)", "00 84 00 00 08"},
    {"Get Response (取响应)", "00 C0 00 00"},
    {"External authentication (外部认证)", "00 82 00 00"},
    {"Internal authentication (内部认证)", "00 88 00 00"},
    {"Select (选择)", "00 A4"},
    {"Read Binary (读二进制)", "00 B0"},
    {"Read record (读记录)", "00 B2"},
    {"Update Binary (修改二进制)", "00 D6"},
    {"Update record (修改记录)", "00 DC"},
    {"Verify (校验)", "00 20 00 00"},
    {"Application block (应用锁定)", "84 1E 00 00"},
    {"Appliction unblock (应用解锁)", "84 18 00 00"},
    {"Card block (卡片锁定)", "84 16 00 00"},
    {"PIN change (个人密码修改)", "84 24 00 00"},
    {"PIN unblock (个人密码解锁)", "84 24 00 01"},
};

const char *TemplateText(int index) {
    if (index < 0 || index >= kTemplateCount)
        return nullptr;
    return kTemplates[index].text;
}

// With prefix "C90", the text "00 a4" gives "C9000A4".
std::string CommandText(std::string_view prefix, const char *hexText) {
    uint8_t bytes[HEX_MAX_BYTES];
    const int count = HexTextToBytes(hexText, bytes);
    // Returns an empty string rather than the bare prefix, so a caller can tell that there is
    // nothing to send.
    if (count <= 0)
        return {};
    char digits[2 * HEX_MAX_BYTES + 1];
    BytesToHexText(bytes, static_cast<size_t>(count), digits);
    std::string command(prefix);
    command.append(digits, 2 * static_cast<size_t>(count));
    return command;
}

} // namespace apdu
