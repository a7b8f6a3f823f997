// What quilmark-autotest needs of the system beyond files, one file per platform
// (platform_posix.cpp, platform_win32.cpp): stop requests from outside, the check for a terminal
// that can show the progress line, and a pause that such a request ends.
#pragma once

namespace qlink {
class Cancel;
}

namespace runner::platform {

// From now on a stop request ends the run: SIGINT and SIGTERM on POSIX; on Windows Ctrl+C (as
// SIGINT), and Ctrl+Break, closing the console window, logging off and shutting down (as
// SIGTERM). It also requests StopCancel(), so a link wait watching it ends at once.
void CatchStopRequests();
// The link's stop request that a stop request sets (install it with Connection::SetCancel). It
// lives until the process ends.
const qlink::Cancel *StopCancel();
// 0 until a stop request came, then SIGINT or SIGTERM as above.
int StopSignal();
// True when standard error is a terminal that takes the progress line's control sequences.
bool ProgressTerminal();
// Waits ms milliseconds, or until a stop request comes.
void Pause(int ms);

} // namespace runner::platform
