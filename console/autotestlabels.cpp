/*
 * Formats an auto test's counters as label text; 1 error in 8 cycles gives "Count: 1/8" and, with
 * a decimal point, "Error: 12.5%".
 */
#include "console/autotestlabels.h"

#include "console/vcl.h"

QString AutoTestCountText(int errors, int cycles) {
    return QStringLiteral("Count: %1/%2").arg(errors).arg(cycles);
}

QString AutoTestErrorText(int errors, int cycles) {
    const QString rate =
        cycles == 0
            ? QStringLiteral("0")
            : FloatToStr(static_cast<long double>(errors) * 100 / static_cast<long double>(cycles));
    return QStringLiteral("Error: ") + rate + QLatin1Char('%');
}
