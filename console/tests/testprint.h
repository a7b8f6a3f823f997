// What the console's tests share to read and write the message log: the prefixes of its two Host
// lines, and readable failure messages for texts and lists of lines (one line a row).
#pragma once

#include <QString>
#include <QStringList>
#include <ostream>

inline void PrintTo(const QString &text, std::ostream *out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList &lines, std::ostream *out) {
    *out << '[';
    for (const QString &line : lines)
        *out << "\n  \"" << line.toStdString() << '"';
    *out << " ]";
}

// The starts of the lines that show the command sent and the reply received.
inline const QString kHostOut = QStringLiteral("    Host ==>  : ");
inline const QString kHostIn = QStringLiteral("    Host <==  : ");
