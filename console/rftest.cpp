#include "rftest.h"

namespace {

// Formats by step, each with one %d for the cycle number; null where an outcome writes no line.
struct StepLines {
    const char *failed;
    const char *positive;
    const char *negative;
};

// In the OK and Error4 lines the bracketed name and the hyphens after it take 15 characters, so
// "No." stands in the same column in all of them.
constexpr StepLines kLines[kRfLastStep + 1] = {
    {"+++Test RF %d : Error1(Send entry card command)!", nullptr, nullptr},
    {"+++Test RF %d : Error2(Request card status)!", nullptr, nullptr},
    {"+++Test RF %d : Error3(send power on command)!", "...Test RF 【POWER ON】-------No.%d : OK!",
     "+++Test RF 【POWER ON】-------No.%d : Error4(RF reset data)!"},
    {"+++Test RF %d : Error3(send 【Request】 on command)!",
     "...Test RF 【Request】--------No.%d : OK!",
     "+++Test RF 【Request】--------No.%d : Error4(RF reset data)!"},
    {"+++Test RF %d : Error3(send 【Anticall】 on command)!",
     "...Test RF 【Anticall】-------No.%d : OK!",
     "+++Test RF 【Anticall】-------No.%d : Error4(RF reset data)!"},
    {"+++Test RF %d : Error3(send 【Select】 on command)!",
     "...Test RF 【Select】---------No.%d : OK!",
     "+++Test RF 【Select】---------No.%d : Error4(RF reset data)!"},
    {"+++Test RF %d : Error3(send 【Load Key】 on command)!",
     "...Test RF 【Load Key】-------No.%d : OK!",
     "+++Test RF 【Load Key】-------No.%d : Error4(RF reset data)!"},
    {"+++Test RF %d : Error3(send 【Authentication】 on command)!",
     "...Test RF 【Authentication】-No.%d : OK!",
     "+++Test RF 【Authentication】-No.%d : Error4(RF reset data)!"},
    {"+++Test RF %d : Error3(send 【Read】 on command)!",
     "...Test RF 【Read】-----------No.%d : OK!",
     "+++Test RF 【Read】-----------No.%d : Error4(RF reset data)!"},
    {"+++Test RF %d : Error5(send 【POWER OFF】 command)!",
     "...Test RF 【POWER OFF】------No.%d : OK!",
     "+++Test RF 【POWER OFF】------No.%d : Error4(RF reset data)!"},
    {nullptr, nullptr, nullptr},
    {"+++Test RF %d : Error6(send eject card command)!", nullptr, nullptr},
};

QString fill(const char *format, int cycle) {
    return format ? QString::asprintf(format, cycle) : QString();
}

} // namespace

QString RfStepLine(int step, RfOutcome outcome, int cycle) {
    if (step < 0 || step > kRfLastStep)
        return {};
    const StepLines &lines = kLines[step];
    switch (outcome) {
    case RfOutcome::Failed:
        return fill(lines.failed, cycle);
    case RfOutcome::Positive:
        return fill(lines.positive, cycle);
    case RfOutcome::Negative:
        return fill(lines.negative, cycle);
    }
    return {};
}

QString RfStartLine(int cycle) {
    return fill("-----------【RF Command Start】 No.%d -----------", cycle);
}

QString RfEndLine(int cycle) {
    return fill("-----------【RF Command End】 No.%d -----------", cycle);
}
