// One reader behind the PC/SC driver: its own link connection, its three slots and its options,
// every call under the reader's own mutex (the resource manager calls from one thread per slot
// and from its clients' threads).
#pragma once

#include "connection.h"
#include "pcsc.h"
#include "slots.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qifd {

enum SlotNumber : int { kSlotIcc = 0, kSlotSam = 1, kSlotContactless = 2, kSlotCount = 3 };

// Control codes of IFDHControl (SCardControl): card movement on request only.
inline constexpr DWORD kControlEntryIc = SCARD_CTL_CODE(3601); // draw a card in to the IC position
inline constexpr DWORD kControlEjectFront = SCARD_CTL_CODE(3602); // eject to the front gate
inline constexpr DWORD kControlEjectRear = SCARD_CTL_CODE(3603);  // eject to the rear gate

enum class Eject { None, Front, Rear };

// DEVICENAME of reader.conf: the serial port, then options separated by ':' -
//   baud=N       the line's rate (default 9600)
//   entry=ic     draw a card offered at the front gate in to the IC position (also at start);
//                a card the driver ejected is left in the mouth until it is taken
//   eject=front|rear   eject the card when the driver lets go of the reader (pcscd stops)
// each at most once.
struct Options {
    std::string path;
    int32_t baud = 9600;
    bool entryIc = false;
    Eject ejectAtClose = Eject::None;
};
// The options, or nullopt with *error saying what is wrong.
std::optional<Options> ParseDeviceName(std::string_view name, std::string *error);

// Where log lines go: the resource manager's log in production, a test's list in tests.
// Priorities are those of pcscd's log (0 debug, 1 info, 2 error, 3 critical).
using LogSink = std::function<void(int priority, const std::string &line)>;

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
    RESPONSECODE presence(int slot);
    RESPONSECODE control(DWORD code, std::vector<uint8_t> &out);
    // The ATR of a powered slot, empty otherwise.
    std::vector<uint8_t> atr(int slot);

    // Test seam: the link's two long waits.
    void setExchangeTimeouts(LinkExchangeTimeouts timeouts);

  private:
    struct Transport {
        char entry = '0'; // '1' while an entry waits or draws a card in
        char card = '0';  // '0' none, '1' in a mouth, '2' inside at a station, '3' held at an exit
    };

    int exchange(std::string_view command, std::string &reply);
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
    void log(int priority, const std::string &line) const;

    std::mutex mutex_;
    LogSink log_;
    qlink::Connection link_;
    Options options_;
    bool open_ = false;
    bool polling_ = false; // presence polls are not logged exchange by exchange
    bool ejected_ = false; // a card this driver ejected may still lie in a mouth
    int lastFailure_ = 0;  // the link's result of the last exchange, when it failed
    ContactSlot icc_{{"C81", "C80", "C90"}};
    ContactSlot sam_{{"C85", "C84", "C91"}};
    ContactlessSlot contactless_;
    Exchange exchange_;
};

} // namespace qifd
