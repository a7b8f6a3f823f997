// One reader behind the PC/SC driver: its own link connection, its three slots and its options,
// every call under the reader's own mutex (the resource manager calls from one thread per slot
// and from its clients' threads).
#pragma once

#include "ifd/pcsc.h"
#include "ifd/slots.h"
#include "link/connection.h"
#include "link/ports.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qifd {

enum SlotNumber : int { kSlotIcc = 0, kSlotSam = 1, kSlotContactless = 2, kSlotCount = 3 };

// Control codes of IFDHControl (SCardControl): card movement on request only.
inline constexpr DWORD kControlEntryIc = SCARD_CTL_CODE(3601); // draw a card in to the IC position
inline constexpr DWORD kControlEjectFront = SCARD_CTL_CODE(3602); // eject to the front gate
inline constexpr DWORD kControlEjectRear = SCARD_CTL_CODE(3603);  // eject to the rear gate

enum class Eject { None, Front, Rear };

// DEVICENAME of reader.conf: the serial port (a device, or a network port rfc2217://HOST:PORT
// or socket://HOST:PORT; an IPv6 host in brackets, or - as reader.conf takes no brackets unquoted -
// without them and its port after a dot, socket://::1.4002), then options separated by ':' -
//   baud=N       the line's rate (default 9600)
//   entry=ic     draw a card offered at the front gate in to the IC position (also at start);
//                a card the driver ejected is left in the mouth until it is taken
//   eject=front|rear   eject the card when the driver lets go of the reader (pcscd stops)
//   trace=FILE   write the line's every byte into FILE (an absolute path without ':'), as the
//                link's trace does (link/trace.h)
//   trace-max=SIZE     the trace's bound (default 100MB; the size grammar of link/trace.h)
// each at most once. A value in quotes (pcscd hands the quotes over) is taken without them.
struct Options {
    std::string path;
    int32_t baud = 9600;
    bool entryIc = false;
    Eject ejectAtClose = Eject::None;
    std::string trace;
    uint64_t traceMax = qlink::kTraceMaxDefault;
};
// The options, or nullopt with *error saying what is wrong.
std::optional<Options> ParseDeviceName(std::string_view name, std::string *error);

// Where log lines go: the resource manager's log in production, a test's list in tests.
// Priorities are those of pcscd's log (0 debug, 1 info, 2 error, 3 critical).
using LogSink = std::function<void(int priority, const std::string &line)>;

// How often a lost port is looked for (PortPresent, then the same USB serial number, then open
// and a status poll), as the console and the runner look for theirs.
inline constexpr std::chrono::milliseconds kReconnectInterval{500};
// The reader's own status polls take at most one part in kPollShare of the line's time: after a
// poll the line rests for kPollShare - 1 times the wire time the poll took, at least kPollRestMin
// (the probes a moved card calls for come once per move and are not counted).
inline constexpr int kPollShare = 11;
inline constexpr std::chrono::milliseconds kPollRestMin{5};
// The SAM is looked for at most this often while none answers (the probes of a card, its
// sensors, chip and contactless answer, run when the status poll's answer changes).
inline constexpr std::chrono::milliseconds kSlowProbeInterval{1000};

class Reader {
  public:
    // Over a port of the platform, or over port when given.
    explicit Reader(LogSink log, std::unique_ptr<qlink::Port> port = nullptr);
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // Opens the port named in deviceName and checks that the reader answers a status poll.
    RESPONSECODE open(std::string_view deviceName);
    // Ejects if the options say so, powers the slots down and closes the port.
    void close();

    RESPONSECODE power(int slot, DWORD action, std::vector<uint8_t> &atr);
    RESPONSECODE transmit(int slot, std::span<const uint8_t> apdu, std::vector<uint8_t> &response);
    // IFD_ICC_PRESENT, IFD_ICC_NOT_PRESENT, or IFD_COMMUNICATION_ERROR while the reader does not
    // answer. Once waitForChange() has started the reader's own polling, the answer of its last
    // poll, without an exchange; before, the slot is polled as the call comes.
    RESPONSECODE presence(int slot);
    RESPONSECODE control(DWORD code, std::vector<uint8_t> &out);
    // The ATR of a powered slot, empty otherwise.
    std::vector<uint8_t> atr(int slot);

    // Card events for the resource manager's polling thread of one slot: returns when the
    // slot's presence differs from what presence() last answered for it, when timeoutMs have
    // passed, when stopWaiting(slot) is called (also just before), or when the reader closes.
    // The first call starts the reader's own status polling on a thread of its own, which
    // serves the three slots with one status poll at a time.
    RESPONSECODE waitForChange(int slot, long timeoutMs);
    void stopWaiting(int slot);

    // The adapter's USB serial number where the system knows it, else the port's name.
    std::string serialNumber();

    // Test seams: the link's two long waits, and the interval between looks for a lost port.
    void setExchangeTimeouts(LinkExchangeTimeouts timeouts);
    void setReconnectInterval(std::chrono::milliseconds interval);

  private:
    struct Transport {
        char entry = '0'; // '1' while an entry waits or draws a card in
        char card = '0';  // '0' none, '1' in a mouth, '2' inside at a station, '3' held at an exit
        bool operator==(const Transport &) const = default;
    };
    // The line to the reader: answering, silent (an exchange timed out: stopped, hung), or lost
    // (the port went away; it is closed and looked for again).
    enum class Line { Up, Silent, Lost };
    using Clock = std::chrono::steady_clock;
    using States = std::array<RESPONSECODE, kSlotCount>;

    int exchange(std::string_view command, std::string &reply);
    // What a failed or successful exchange says about the line.
    void lineAfter(int result);
    void setLine(Line line);
    // Takes the line for a call of the resource manager: waits for the call or poll under way
    // while the reader answers; while it is silent, only a free line is taken, so that no call
    // queues behind an exchange that is waiting out its timeout, unless awaitAnswer: then the
    // call waits up to one ACK wait for the reader to answer again. False: fail the call.
    bool takeLine(std::unique_lock<std::mutex> &line, bool awaitAnswer = false);
    // Forgets what the slots knew of their cards: after a loss or silence the card may be
    // another one, or gone.
    void forgetCards();
    // Looks for a lost port (present, the same device) and opens it again. True when it is back.
    bool reconnect();

    // power() with the line taken.
    RESPONSECODE powerLine(int slot, DWORD action, std::vector<uint8_t> &atr);
    std::optional<Transport> transport();
    // Powers the card's slots down and moves the card with command ("C30"/"C31").
    RESPONSECODE eject(std::string_view command);
    // With the option entry=ic, arms the entry to the IC position when a card can come.
    void armEntry(const Transport &status, bool atOpen);
    // Sends the entry to the IC position: the link's result, reply the reader's answer (empty
    // after a failed exchange). An accepted entry is logged.
    int sendEntryIc(std::string &reply);
    RESPONSECODE iccPresence();
    RESPONSECODE contactlessPresence();
    RESPONSECODE slotPresence(int slot);

    // The reader's own polling (after waitForChange): one status poll for the three slots at a
    // time, the line rested between polls.
    void pollLoop();
    // One poll under the line; returns the states of the slots (nullopt: keep the last ones).
    std::optional<States> pollOnce();
    void publish(const States &states);
    void stopPolling();

    void log(int priority, const std::string &line) const;

    std::mutex mutex_; // the line and the slots; held for whole exchanges
    LogSink log_;
    qlink::Connection link_;
    Options options_;
    std::string devicePath_;       // the path options_.path stands for
    qlink::PortIdentity identity_; // what devicePath_ led to when the port last opened
    bool open_ = false;
    bool polling_ = false;           // presence polls are not logged exchange by exchange
    bool ejected_ = false;           // a card this driver ejected may still lie in a mouth
    int lastFailure_ = 0;            // the link's result of the last exchange, when it failed
    size_t wireBytes_ = 0;           // bytes both ways of the exchanges so far, for the poll's rest
    size_t moveBytes_ = 0;           // of them, the bytes of the probes a moved card called for
    Clock::time_point lastAnswer_{}; // the reader's last answer
    Clock::time_point nextLook_{};   // when a lost port is looked for next
    std::string otherSerial_;        // another device told of, so that each is told once
    std::optional<std::string> otherTerminal_; // another program's terminal told of (its links)
    std::string lastOpenFailure_; // a reopen's failure told of, so that each is told once
    std::chrono::milliseconds reconnectInterval_ = kReconnectInterval;
    std::optional<Transport> lastTransport_; // the reader's own polls: the last status
    bool atIc_ = false;                      // and whether the card was at the IC position
    bool recheck_ = true;                    // probe every slot at the next poll
    Clock::time_point nextSamProbe_{};
    ContactSlot icc_{{"C81", "C80", "C90"}};
    ContactSlot sam_{{"C85", "C84", "C91"}};
    ContactlessSlot contactless_;
    Exchange exchange_;

    // Guarded by stateMutex_ (taken after mutex_, never before it): short sections only, never an
    // exchange, so that a call that need not reach the reader never waits for one.
    std::mutex stateMutex_;
    std::condition_variable changed_;
    Line line_ = Line::Up;
    std::string serial_;   // the USB serial number at open, "" when not known
    std::string portName_; // the port as DEVICENAME names it
    States states_{};      // the slots as the last poll found them
    bool polled_ = false;  // states_ holds a poll's result
    States reported_{};    // the last answer of presence() for each slot
    std::array<bool, kSlotCount> stop_{};
    bool quit_ = true;     // not open: no polling thread, waits end at once
    bool pollNow_ = false; // the polling thread polls at once
    bool pollerStarted_ = false;
    std::chrono::milliseconds answerWait_{LinkExchangeTimeouts{}.ackMs};
    std::thread poller_;
};

} // namespace qifd
