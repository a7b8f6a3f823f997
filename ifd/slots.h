// The three card slots of one reader as the driver sees them: what each power action, APDU and
// presence probe sends to the reader and what its replies become. A slot talks to the reader
// only through an Exchange, so it runs the same over the serial link, over a test's simulator
// and in the fuzz target. The caller serialises the calls of one reader.
#pragma once

#include "ifd/apdu_map.h"
#include "ifd/pcsc.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qifd {

// Sends one command text and stores the reply text; returns the link's result (the reply's
// length, or a negative link code).
using Exchange = std::function<int(std::string_view command, std::string &reply)>;

// The longest response APDU a slot hands back: 256 data bytes and the status word.
inline constexpr size_t kMaxResponse = 258;
// The longest command APDU the reader takes: a short APDU of header, Lc, 255 data bytes and Le.
inline constexpr size_t kMaxCommand = 261;

// The contact IC card slot or the security module slot.
class ContactSlot {
  public:
    struct Commands {
        std::string_view powerOn;   // "C81" / "C85"
        std::string_view powerDown; // "C80" / "C84"
        std::string_view apdu;      // "C90" / "C91"
    };
    explicit ContactSlot(Commands commands) : commands_(commands) {}

    // Power on: the ATR from the reply. A refusal is IFD_ERROR_POWER_ACTION, and *refusal says
    // its code (60 no chip, 61 mute ...) when given; after 60 the next presence probes again.
    RESPONSECODE powerUp(const Exchange &exchange, int *refusal = nullptr);
    RESPONSECODE powerDown(const Exchange &exchange);
    // One APDU to the powered card; response gets the response APDU (data and status word).
    RESPONSECODE transmit(const Exchange &exchange, std::span<const uint8_t> apdu,
                          std::vector<uint8_t> &response);
    // Whether the chip answers, for an unpowered slot: power on, then off again. IFD_ICC_PRESENT
    // also for a mute chip (the application then finds it unresponsive), IFD_ICC_NOT_PRESENT
    // when the reader finds no chip.
    RESPONSECODE probe(const Exchange &exchange);
    // Whether a card with a chip is in the slot: present while powered or once a chip has
    // answered, else probed (and the answer kept until the card leaves).
    RESPONSECODE presence(const Exchange &exchange);
    // The card left: it is no longer powered, and a card that comes next is probed again.
    void lost();

    bool powered() const { return powered_; }
    // Present without a probe: powered, or a chip answered since the card arrived.
    bool known() const { return powered_ || chip_; }
    const std::vector<uint8_t> &atr() const { return atr_; }

  private:
    void unpower();

    Commands commands_;
    bool powered_ = false;
    bool chip_ = false; // a chip answered since the card arrived
    std::vector<uint8_t> atr_;
};

// The contactless station with its Mifare Classic card, served with the pseudo-APDUs of class FF.
class ContactlessSlot {
  public:
    // Field on, request, anticollision and select: the card is active and its UID known; the ATR
    // is ContactlessAtr().
    RESPONSECODE powerUp(const Exchange &exchange);
    // Field off: the card loses its state.
    RESPONSECODE powerDown(const Exchange &exchange);
    // One pseudo-APDU; response gets the data, if any, and the status word. Only a failed
    // exchange with the reader is an error.
    RESPONSECODE transmit(const Exchange &exchange, std::span<const uint8_t> apdu,
                          std::vector<uint8_t> &response);
    // Whether a card answers a request, for an unpowered slot: the field is switched on for the
    // request and off again.
    RESPONSECODE probe(const Exchange &exchange);
    void lost();

    bool powered() const { return powered_; }
    std::vector<uint8_t> atr() const;

  private:
    using Uid = std::array<uint8_t, 4>;

    // Request, anticollision and select; the UID found. LINK_OK, or the reader's refusal code, or a
    // negative link result.
    int activate(const Exchange &exchange, Uid *uid);
    // One command to the selected card, its reply text kept in text (reply's data points into
    // it): nullopt when the reader carried it out, else the status word of its refusal, or (with
    // *link set) of a failed exchange.
    std::optional<StatusWord> cardCommand(const Exchange &exchange, const std::string &command,
                                          std::string &text, Reply *reply, int *link);
    StatusWord authenticate(const Exchange &exchange, const Authenticate &auth, int *link);
    StatusWord read(const Exchange &exchange, const ReadBlock &read, std::vector<uint8_t> &data,
                    int *link);
    StatusWord update(const Exchange &exchange, const UpdateBlock &update, int *link);

    bool powered_ = false;
    bool active_ = false; // selected and not dropped by an error since
    Uid uid_{};
    std::array<std::optional<std::array<uint8_t, 6>>, kKeySlots> keys_{};
};

} // namespace qifd
