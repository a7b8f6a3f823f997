// quilmark-autotest on Windows: a console control handler in place of signals, an event that
// ends a pause at a stop request, the link's stop request set with it, and a console check in
// place of isatty().
#include "runner/run/platform.h"

#include "link/cancel.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <io.h>

#include <windows.h>

namespace runner::platform {

namespace {

std::atomic<int> gSignal{0};
HANDLE gStopEvent = nullptr; // manual reset: set from the first stop request on
// Made before the handler is installed and never destroyed: the handler may run while the
// process ends.
qlink::Cancel *gCancel = nullptr;

// Runs on a thread of its own that the system starts for each console event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
        gSignal = SIGINT;
        break;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        gSignal = SIGTERM;
        break;
    default:
        return FALSE;
    }
    gCancel->request();
    ::SetEvent(gStopEvent);
    // After these three the system ends the process as soon as the handler returns (and after a
    // few seconds at the latest): hold it here while the main thread writes the reports; the
    // process ends when main returns.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        ::Sleep(INFINITE);
    return TRUE;
}

} // namespace

const qlink::Cancel *StopCancel() {
    return gCancel;
}

void CatchStopRequests() {
    if (gCancel == nullptr)
        gCancel = new qlink::Cancel;
    if (gStopEvent == nullptr)
        gStopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (gStopEvent != nullptr)
        ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int StopSignal() {
    return gSignal;
}

bool ProgressTerminal() {
    // _isatty() is true for NUL and any other character device too; only a console has a mode.
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (!_isatty(_fileno(stderr)) || err == nullptr || err == INVALID_HANDLE_VALUE ||
        !::GetConsoleMode(err, &mode))
        return false;
    // The line is redrawn with "\r\033[K": a console before Windows 10 cannot take it.
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
           ::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

void Pause(int ms) {
    if (ms <= 0 || gSignal)
        return;
    if (gStopEvent != nullptr)
        ::WaitForSingleObject(gStopEvent, static_cast<DWORD>(ms));
    else
        ::Sleep(static_cast<DWORD>(ms));
}

} // namespace runner::platform
