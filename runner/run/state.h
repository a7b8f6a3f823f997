// Where a reader's run is: the state the terminal shows, the reports and the summary carry and
// the metrics export (quilmark_reader_state). No Qt.
#pragma once

#include "runner/run/exitstatus.h"

namespace runner {

enum class ReaderState {
    Connecting,   // opening the port and sending the init command
    Running,      // cycles under way
    Reconnecting, // waiting for the port after an outage, or for the init command's answer
    Halted,       // stopped by a failure: the port, the link, --stop-on-error
    Done,         // ended by its bound or a stop request, whatever its verdict
};
inline constexpr ReaderState kReaderStates[] = {ReaderState::Connecting, ReaderState::Running,
                                                ReaderState::Reconnecting, ReaderState::Halted,
                                                ReaderState::Done};
const char *ReaderStateName(ReaderState state);

// The run has ended: its figures and verdict are final. Before, they are provisional.
inline bool Ended(ReaderState state) {
    return state == ReaderState::Halted || state == ReaderState::Done;
}

// The state a run ends in: halted when a halt ended it (the port or the link, --stop-on-error, no
// connection at start), done when it ran to its bound or a stop request ended it, whatever its
// verdict (a run over --max-error-rate that ran its time is done, and fails).
constexpr ReaderState EndState(StopReason reason, bool connected) {
    if (reason == StopReason::Signal)
        return ReaderState::Done;
    if (!connected || StopReasonOf(reason).status != kExitOk)
        return ReaderState::Halted;
    return ReaderState::Done;
}

} // namespace runner
