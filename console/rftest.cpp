/*
 * Fetches the log lines from the auto-test engine with the test fixed to Rf and converts them from
 * UTF-8 to QString; an empty line stays empty.
 */
#include "console/rftest.h"

namespace {

QString fromUtf8(const std::string &text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

QString RfStepLine(int step, RfOutcome outcome, int cycle) {
    return fromUtf8(autotest::StepLine(autotest::Test::Rf, step, outcome, cycle));
}

QString RfStartLine(int cycle) {
    return fromUtf8(autotest::StartLine(autotest::Test::Rf, cycle));
}

QString RfEndLine(int cycle) {
    return fromUtf8(autotest::EndLine(autotest::Test::Rf, cycle));
}
