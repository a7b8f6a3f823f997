// The log lines of the RF auto test, by step and outcome, as QString (the auto-test engine holds
// them).
#pragma once

#include "autotest/engine.h"

#include <QString>

using RfOutcome = autotest::Outcome;

// The line the test writes for a step's outcome, filled with the cycle number; empty when that
// outcome of that step writes no line.
QString RfStepLine(int step, RfOutcome outcome, int cycle);
// The lines that frame the RF commands of one cycle.
QString RfStartLine(int cycle);
QString RfEndLine(int cycle);
