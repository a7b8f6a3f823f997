// How a run ends: each stop reason has one name, the one the report schema allows, and the exit
// status is the first that applies of 4, 130/143, 3, 1, 0.
#include "runner/run/console.h"
#include "runner/run/exitstatus.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

namespace {

using runner::StopReason;

TEST(StopReason, EveryReasonHasOneNameAndTheSchemaAllowsExactlyThese) {
    // None's "" is a snapshot's: a run under way (--snapshot).
    std::set<std::string> names;
    for (const runner::StopReasonRow &row : runner::kStopReasons) {
        EXPECT_EQ(runner::StopReasonName(row.reason), std::string(row.name));
        names.insert(row.name);
    }
    EXPECT_EQ(names.size(), std::size(runner::kStopReasons)) << "a name used twice";
    std::ifstream file(QM_REPORT_SCHEMA);
    ASSERT_TRUE(file) << QM_REPORT_SCHEMA;
    const nlohmann::json schema = nlohmann::json::parse(file);
    std::set<std::string> allowed;
    for (const auto &name : schema["properties"]["stop_reason"]["enum"])
        allowed.insert(name.get<std::string>());
    EXPECT_EQ(names, allowed);
}

TEST(ExitStatus, TheFirstThatAppliesWins) {
    const struct {
        bool written;
        int signal;
        bool connected;
        StopReason reason;
        bool errorRate;
        int status;
    } rows[] = {
        {true, 0, true, StopReason::Cycles, false, 0},
        {true, 0, true, StopReason::Duration, false, 0},
        {true, 0, true, StopReason::Cycles, true, 1},
        {true, 0, true, StopReason::StopOnError, false, 1},
        {true, 0, true, StopReason::Outage, true, 3},
        {true, 0, true, StopReason::ReconnectTimeout, false, 3},
        {true, 0, false, StopReason::Port, false, 3},
        // The start's wait for the reader cut short by --duration: it never answered.
        {true, 0, false, StopReason::Duration, false, 3},
        {true, SIGINT, true, StopReason::Signal, true, 130},
        {true, SIGTERM, true, StopReason::Outage, false, 143},
        {true, SIGTERM, false, StopReason::Signal, false, 143},
        {false, SIGINT, true, StopReason::Signal, false, 4},
        {false, 0, false, StopReason::Port, true, 4},
    };
    for (const auto &row : rows) {
        runner::RunEnd end;
        end.outputsWritten = row.written;
        end.signal = row.signal;
        end.connected = row.connected;
        end.reason = row.reason;
        end.errorRateExceeded = row.errorRate;
        EXPECT_EQ(runner::ExitStatusOf(end), row.status)
            << runner::StopReasonName(row.reason) << " signal " << row.signal;
    }
}

// The state a reader shows at its end: done when it ran to its bound or was stopped, whatever its
// verdict (over --max-error-rate it is done and fails); halted only when a failure stopped it.
TEST(EndState, HaltedOnlyWhenAFailureStoppedTheRun) {
    using runner::ReaderState;
    const struct {
        StopReason reason;
        bool connected;
        ReaderState state;
    } rows[] = {
        {StopReason::Cycles, true, ReaderState::Done},
        {StopReason::Duration, true, ReaderState::Done},
        {StopReason::Signal, true, ReaderState::Done},
        {StopReason::Signal, false, ReaderState::Done}, // stopped while it waited at start
        {StopReason::StopOnError, true, ReaderState::Halted},
        {StopReason::Outage, true, ReaderState::Halted},
        {StopReason::ReconnectTimeout, true, ReaderState::Halted},
        {StopReason::ReconnectTimeout, false, ReaderState::Halted},
        {StopReason::Port, false, ReaderState::Halted},
        {StopReason::Duration, false, ReaderState::Halted}, // it never answered
    };
    for (const auto &row : rows)
        EXPECT_EQ(runner::EndState(row.reason, row.connected), row.state)
            << runner::StopReasonName(row.reason) << (row.connected ? "" : ", never connected");
}

// A rack's status: the worst of its readers'.
TEST(ExitStatus, TheWorstOfTwoByTheOrder) {
    using runner::WorseExitStatus;
    const int order[] = {0, 1, 3, 130, 4}; // each worse than the ones before it
    for (size_t i = 0; i < std::size(order); ++i)
        for (size_t j = 0; j < std::size(order); ++j)
            EXPECT_EQ(WorseExitStatus(order[i], order[j]), order[std::max(i, j)]);
    EXPECT_EQ(WorseExitStatus(143, 130), 143) << "the first of equals stays";
    EXPECT_EQ(WorseExitStatus(3, 143), 143);
}

} // namespace
