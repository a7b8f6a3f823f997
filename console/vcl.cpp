/*
 * Converts between numbers and the text an operator sees, and shows the errors that end a handler.
 * StrToInt reads blanks, sign, prefix and digits in one pass and throws at the first thing that
 * does not fit. FloatToStr lets snprintf round, then lays out the digits itself. ShowErrorBox
 * consults one process-wide hook before it falls back to a message box.
 */
#include "console/vcl.h"
#include "console/vcl_testing.h"

#include <QApplication>
#include <QLocale>
#include <QMessageBox>
#include <QWidget>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A function-local static is built on first use, so the hook can be set even during static
// initialisation.
ErrorBoxHook &errorBoxHook() {
    static ErrorBoxHook hook;
    return hook;
}

// Being noreturn, it can end the digit chain in StrToInt without digit being given a value there.
[[noreturn]] void throwNotInteger(const QString &text) {
    throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
}

} // namespace

int StrToInt(const QString &text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == QLatin1Char(' '))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    int base = 10;
    // The prefix comes after the sign, so "-$10" is -16. A lone "0" fails the i + 1 < n test and
    // stays decimal.
    if (i < n && text[i] == QLatin1Char('$')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == QLatin1Char('0') &&
               (text[i + 1] == QLatin1Char('x') || text[i + 1] == QLatin1Char('X'))) {
        base = 16;
        i += 2;
    }
    // Catches texts with no digits at all, such as "", "+", "$" and "0x", which would otherwise
    // come out as 0.
    if (i == n)
        throwNotInteger(text);
    // The magnitude may reach 2^31 for the most negative value.
    const long long limit = negative ? 2147483648LL : 2147483647LL;
    long long value = 0;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            throwNotInteger(text);
        // Checking after each digit keeps value at or below 2^31 before the next step, so even
        // times 16 plus 15 fits a long long, however long the text.
        value = value * base + digit;
        if (value > limit)
            throwNotInteger(text);
    }
    return static_cast<int>(negative ? -value : value);
}

QString IntToStr(long long value) {
    return QString::number(value);
}

QString FloatToStr(long double value) {
    if (std::isnan(value))
        return QStringLiteral("NAN");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
    // Negative zero compares equal to 0 as well, so it never shows a sign.
    if (value == 0)
        return QStringLiteral("0");

    // Fifteen significant digits, correctly rounded: "-d.dddddddddddddde+XX".
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14Le", value);
    const char *p = buf;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    std::string digits;
    // Keeps digits alone, so whatever decimal separator the C locale printed is dropped.
    for (; *p && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9')
            digits += *p;
    // Read after rounding, so a value that rounds up to the next power of ten gets the exponent
    // that matches its digits.
    const int exponent = *p == 'e' ? std::atoi(p + 1) : 0; // value = d.ddd x 10^exponent
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();

    const QString point = QLocale().decimalPoint();
    QString out = negative ? QStringLiteral("-") : QString();
    // Exponent 14 means 15 integer digits, as many as were kept; a larger one would need filler
    // zeros that look like known digits.
    if (exponent > 14 || exponent < -4) {
        out += QLatin1Char(digits[0]);
        if (digits.size() > 1)
            out += point + QString::fromLatin1(digits.data() + 1, digits.size() - 1);
        out += QLatin1Char('E') + QString::number(exponent);
        return out;
    }
    if (exponent >= 0) {
        // 200 has digits "2" and exponent 2, so three integer digits are due and two zeros are
        // added. 12.5 has digits "125" and exponent 1, so the point goes after "12".
        const size_t intDigits = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= intDigits) {
            out += QString::fromLatin1(digits.data(), digits.size());
            out += QString(intDigits - digits.size(), QLatin1Char('0'));
        } else {
            out += QString::fromLatin1(digits.data(), intDigits);
            out +=
                point + QString::fromLatin1(digits.data() + intDigits, digits.size() - intDigits);
        }
        return out;
    }
    // For 0.00012345 the exponent is -4, which puts three zeros between the point and "12345".
    out += QLatin1Char('0') + point + QString(-exponent - 1, QLatin1Char('0')) +
           QString::fromLatin1(digits.data(), digits.size());
    return out;
}

void SetErrorBoxHook(ErrorBoxHook hook) {
    errorBoxHook() = std::move(hook);
}

ErrorBoxHook GetErrorBoxHook() {
    return errorBoxHook();
}

void ShowErrorBox(const QString &text) {
    if (errorBoxHook()) {
        errorBoxHook()(text);
        return;
    }
    // Blocks until the operator closes the box; with no active window the box has no parent.
    QMessageBox::critical(QApplication::activeWindow(), QCoreApplication::applicationName(), text);
}
