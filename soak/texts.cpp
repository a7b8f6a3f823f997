/*
 * Builds the log and data-field texts the soak expects from raw reply bytes, reading them as
 * Latin-1 and cutting at a NUL where the window's text would end.
 */
#include "soak/texts.h"

namespace {

QString Latin1UpToNul(const std::string &bytes) {
    const size_t nul = bytes.find('\0');
    // Without a NUL, find gives npos and substr keeps everything.
    const std::string shown = bytes.substr(0, nul);
    return QString::fromLatin1(shown.data(), static_cast<qsizetype>(shown.size()));
}

} // namespace

QString HostOut(const std::string &command) {
    return QStringLiteral("    Host ==>  : ") + Latin1UpToNul(command);
}

QString HostIn(const Outcome &o) {
    return QStringLiteral("    Host <==  : ") + (o.result > 0 ? Latin1UpToNul(o.reply) : QString());
}

bool InPlace(const Outcome &o) {
    // The length test comes first, so that position 4 exists.
    return o.result > 4 && o.reply[4] == '2';
}

QString Pairs(const std::string &reply) {
    std::string text;
    for (size_t i = 5; i < reply.size(); ++i) {
        text += reply[i];
        // Data "ABCDE" gives "AB CD E": an odd last character gets no space.
        if ((i - 5) % 2 == 1)
            text += ' ';
    }
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

QString BlockText(const std::string &reply) {
    std::string data = reply.substr(5, 32);
    // Short data ends in a NUL, where the text is cut below: "ABC" gives "AB C".
    if (data.size() < 32)
        data += '\0';
    std::string text;
    for (size_t i = 0; i < data.size(); ++i) {
        if (i > 0 && i % 2 == 0)
            text += ' ';
        text += data[i];
    }
    text = text.substr(0, text.find('\0'));
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}
