// Where a reader's run is: the state the terminal shows, the reports and the summary carry and
// the metrics export (quilmark_reader_state). No Qt.
#pragma once

namespace runner {

enum class ReaderState {
    Connecting,   // opening the port and sending the init command
    Running,      // cycles under way
    Reconnecting, // waiting for the port after an outage, or for the init command's answer
    Halted,       // ended by a failure: the port, the link, --stop-on-error
    Done,         // ended by its bound or a stop request
};
inline constexpr ReaderState kReaderStates[] = {ReaderState::Connecting, ReaderState::Running,
                                                ReaderState::Reconnecting, ReaderState::Halted,
                                                ReaderState::Done};
const char *ReaderStateName(ReaderState state);

// The run has ended: its figures and verdict are final. Before, they are provisional.
inline bool Ended(ReaderState state) {
    return state == ReaderState::Halted || state == ReaderState::Done;
}

} // namespace runner
