// The Debug page (a free command of "C" and the typed text) and Clear Message.
#include "console/Unit1.h"

#include "link/link.h"

#include <cstring>

void TForm1::setupDebugPage() {
    OnClick(ButtonDebug, &TForm1::ButtonDebugClick);
    OnClick(Button3, &TForm1::Button3Click);
}

void TForm1::Button3Click() {
    ++MessageNo;
    Memo1->clear();
}

void TForm1::ButtonDebugClick() {
    static const char label[] = "Send Test Command & Recv Echo";
    // "C", at most 254 typed characters and a NUL fill the 256-byte command buffer.
    constexpr qsizetype kMaxTyped = 254;
    const QString typed = ComboBoxDebug->currentText();
    if (typed.size() > kMaxTyped) {
        LogResult(label, LINK_ERR_TOO_LONG);
        return;
    }
    char cmd[256] = {};
    cmd[0] = 'C';
    for (qsizetype i = 0; i < typed.size(); ++i) {
        const char16_t c = typed[i].unicode();
        if (c > 0xFF) { // the line carries single bytes only
            LogExchange("Data Error", "Input Error!");
            return;
        }
        cmd[i + 1] = static_cast<char>(c);
    }
    char reply[256];
    Exchange(cmd, static_cast<uint32_t>(typed.size() + 1), label, reply, sizeof reply);
}
