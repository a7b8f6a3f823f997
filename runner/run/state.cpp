// The names of a reader's states, as the reports, the summary and the metrics write them.
#include "runner/run/state.h"

namespace runner {

const char *ReaderStateName(ReaderState state) {
    switch (state) {
    case ReaderState::Connecting:
        return "connecting";
    case ReaderState::Running:
        return "running";
    case ReaderState::Reconnecting:
        return "reconnecting";
    case ReaderState::Halted:
        return "halted";
    case ReaderState::Done:
        return "done";
    }
    return "";
}

} // namespace runner
