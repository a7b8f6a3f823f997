// After an outage, the headless runner waits for the reader's port to come back under the same
// name and connects again, never to another device: the USB serial number behind the name must
// be the one seen at start (where both are known). The lines it writes say what happened. No Qt;
// what the system knows of the port comes from link/ports.h.
#pragma once

#include "ports.h"

#include <functional>
#include <string>

namespace runner {

// How long to look between two looks for the port: at most twice a second.
constexpr int kReconnectPollMs = 500;
// kReconnectPollMs, or a shorter interval from the environment variable QM_RECONNECT_POLL_MS
// (1 to 500; tests use it so that they need not wait half a second a look).
int ReconnectPollMs();

struct ReconnectOptions {
    bool on = true;
    double timeoutSeconds = 0; // 0: no limit
    std::string timeoutText;   // the limit as the user wrote it, for the log line
    int pollMs = ReconnectPollMs();
};

enum class WaitEnd {
    Back,     // the port is there again and the reader answered the init command
    TimedOut, // not back within the limit
    Stopped,  // stop() said so: a signal, or the run's time is up
};

struct PortReturn {
    std::string name;          // the port as the user gave it, for the lines
    std::string path;          // the device path it stands for
    std::string serialAtStart; // the USB serial number behind path at start, "" when not known
    ReconnectOptions options;
    std::function<bool()> stop;        // true: end the wait now
    std::function<void(int ms)> pause; // sleeps, waking early for a signal
    std::function<bool()> connect;     // opens and inits as at start; true when it answered
    std::function<void(const std::string &line)> log;
    // The USB serial number behind a path now; tests put in another device.
    std::function<std::string(const std::string &path)> serialAt = qlink::UsbSerialAt;
};

// Looks for the port every options.pollMs from now on: when a serial device is there under the
// same path and it is not another device, connect() is tried; a failed try is tried again at the
// next look. Writes one line for each other device seen (once, until yet another one comes),
// and one when the limit runs out.
WaitEnd WaitForReturn(const PortReturn &port);

// The line that the link to name was lost in a cycle, and why (gone: the port went away, else
// failedInRow exchanges failed in a row), and whether the runner waits for it.
std::string LossLine(const std::string &name, unsigned long long cycle, bool gone, int failedInRow,
                     bool waiting);
// The line that the reader on name did not answer the init command at start, and that the runner
// waits for it as after an outage.
std::string InitWaitLine(const std::string &name);

} // namespace runner
