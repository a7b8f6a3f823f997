// The two labels an auto test updates after every tick: the counts and the error rate.
#pragma once

#include <QString>

// "Count: <errors>/<cycles>" (errors first).
QString AutoTestCountText(int errors, int cycles);

// "Error: <rate>%" with the rate errors * 100 / cycles worked out in long double and shown in the
// general number format (at most 15 significant digits, the locale's decimal separator). With no
// cycles counted (the counters were cleared while a cycle ran) the rate reads "0", never a
// division by zero.
QString AutoTestErrorText(int errors, int cycles);
