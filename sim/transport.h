// The card transport of the simulated reader (entry, eject, park, status poll), its path
// sensors, and the set-up commands.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sim/base/station.h"

namespace qsim {

// Where the card is, front to rear.
enum class CardPosition {
    None,      // no card at or in the reader
    FrontGate, // in the front mouth, not held (ejected, parked with C50, or offered for entry)
    FrontHeld, // held at the front exit (C51)
    Inside,    // in the middle of the reader (C52; where a magnetic entry ends)
    Ic,        // at the IC card operating position (C53; where an IC entry ends)
    RearHeld,  // held at the rear exit (C54)
    RearGate,  // in the rear mouth, not held (C31, C55)
};

std::string_view PositionName(CardPosition position);
std::optional<CardPosition> ParsePosition(std::string_view name);

// The sensor bytes at reply positions 3 and 4 of "C<1" for a card at a position.
struct SensorBytes {
    uint8_t path;  // bits 0-4 PT1-PT5 (0: card seen), 5 UT2 (1: seen), 6 UT1 (0: seen), 7 set
    uint8_t other; // bit 1 ST1 (1: IC contacts landed); '0' or '2' in ASCII
};
SensorBytes SensorsFor(CardPosition position);

// The transport's state. Entry commands arm the entry; a card offered at the front gate is then
// drawn in, and the status poll reports it in place after a set number of polls. Any command
// other than a status query lets a card that is still travelling arrive first.
class Transport {
  public:
    static constexpr uint32_t kDefaultPolls = 2;
    static constexpr uint32_t kMaxPolls = 1000000;

    bool cardInReader() const;
    CardPosition position() const { return position_; }
    bool offered() const { return offered_; }
    bool travelling() const {
        return entry_ != Entry::None && position_ == CardPosition::FrontGate && offered_;
    }

    // Called for every command before it is carried out.
    void beforeCommand(std::string_view command);
    // The reply for a transport command ("C10", "C11", "C20", "C22", "C30", "C31", "C50".."C55"),
    // or nullopt for any other text.
    std::optional<std::string> handle(std::string_view command);
    // Words of the control language: "card insert|remove|at POS", "polls N", "reinsert on|off".
    std::optional<std::string> control(std::span<const std::string> words);
    std::string describe() const;
    // Called whenever the card leaves the reader (ejected, parked in a mouth, or removed).
    void setCardLeftListener(std::function<void()> listener) { cardLeft_ = std::move(listener); }

    void setAutoReinsert(bool on) { autoReinsert_ = on; }
    bool autoReinsert() const { return autoReinsert_; }
    void setPolls(uint32_t polls) { polls_ = polls; }

  private:
    enum class Entry { None, Magnetic, Ic };

    char cardStatus() const;
    void arrive();
    void moveTo(CardPosition position);
    void startEntry(Entry entry);

    CardPosition position_ = CardPosition::FrontGate;
    bool offered_ = true; // a card in the front mouth is pushed in and will go in on entry
    Entry entry_ = Entry::None;
    uint32_t pollsLeft_ = 0;
    uint32_t polls_ = kDefaultPolls;
    bool autoReinsert_ = true;
    std::function<void()> cardLeft_;
};

class TransportStation : public Station {
  public:
    explicit TransportStation(Transport &transport) : transport_(transport) {}
    std::string_view name() const override { return "transport"; }
    std::optional<std::string> handle(std::string_view command, const StationContext &) override {
        return transport_.handle(command);
    }
    std::optional<std::string> control(std::span<const std::string> words) override {
        return transport_.control(words);
    }
    std::string describe() const override { return transport_.describe(); }

  private:
    Transport &transport_;
};

// "C<1": the path sensors, derived from the card's position unless forced to raw values.
class SensorStation : public Station {
  public:
    explicit SensorStation(const Transport &transport) : transport_(transport) {}
    std::string_view name() const override { return "sensors"; }
    std::optional<std::string> handle(std::string_view command, const StationContext &) override;
    // "raw HH HH" forces the two bytes; "auto" derives them from the card position again.
    std::optional<std::string> control(std::span<const std::string> words) override;
    std::string describe() const override;

  private:
    const Transport &transport_;
    std::optional<SensorBytes> forced_;
};

// "C0...": the initialisation and other set-up commands, all answered positively.
class SetupStation : public Station {
  public:
    std::string_view name() const override { return "setup"; }
    std::optional<std::string> handle(std::string_view command, const StationContext &) override;
};

} // namespace qsim
