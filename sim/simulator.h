// The simulated reader on a pseudo-terminal: the reader's side of the framed protocol, served
// from a thread of its own, with fault injection and a control language for tests and operators.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qsim {

// The slowest line rate pacing takes, the slowest of the standard rates.
constexpr unsigned kMinPaceBaud = 50;

struct SimOptions {
    std::string linkPath;    // also publish the slave's path under this symlink (empty: don't)
    unsigned paceBaud = 0;   // pace every byte at this rate (0: as fast as possible; else 50 up)
    std::string traceFile;   // trace every frame into this file (empty: no file)
    bool verbose = false;    // trace every frame on standard error
    std::string controlPath; // UNIX socket for one-line control commands (empty: none)
    std::vector<std::string> startupControl; // control commands run before serving starts
    // A frame or poll begun and not finished within this time is judged as it stands (a frame
    // that lacks only its CR gets a NAK; anything else is dropped).
    unsigned frameGapMs = 500;
    // Make the terminal the controlling terminal of this process's session when the process
    // leads one and has none (started by setsid), before the terminal is published: no program
    // that opens it later (Wine's server does) can then adopt it and be hung up when it closes.
    // For the program only: a process with the simulator inside gets the hang-up itself.
    bool controllingTerminal = false;
    // A control connection that sends no complete line for this long is closed, so idle clients
    // cannot hold all of the connections the socket serves at once.
    unsigned controlIdleMs = 5000;
};

// The fresh simulator has a card waiting at the front gate, status polls report it in place
// two polls after an entry, and an ejected card is handed back at the next entry ("reinsert
// on"), so endless auto tests run unattended. The control language ("help" lists it) changes
// all of this; the program quilmark-sim starts with "reinsert off" unless --auto-reinsert.
class Simulator {
  public:
    explicit Simulator(SimOptions options = {});
    ~Simulator(); // stops serving
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Opens the pseudo-terminal and starts serving on a thread of its own.
    bool start(std::string *error = nullptr);
    void stop();
    // Path of the slave side, for CommOpen.
    std::string slavePath() const;
    // Runs one control command (the same language as the control socket); thread-safe.
    std::string control(const std::string &line);
    // Command texts received in good frames, oldest first, and clearing them; thread-safe.
    std::vector<std::string> receivedCommands() const;
    void clearReceivedCommands();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace qsim
