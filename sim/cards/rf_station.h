// The contactless station: the RF field, the Mifare commands of the reader, the reader's key
// register and key memory, and one Mifare Classic 1K card.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "sim/cards/cards.h"
#include "sim/cards/mifare_classic.h"

namespace qsim::cards {

class RfStation : public Station {
  public:
    static constexpr size_t kKeySlots = 16;

    RfStation();

    std::string_view name() const override { return "rf"; }
    std::optional<std::string> handle(std::string_view command,
                                      const StationContext &context) override;
    // card none|present, load PATH, save PATH, keymem N HEX12, auth-fail once|always|off,
    // default
    std::optional<std::string> control(std::span<const std::string> words) override;
    std::string describe() const override;
    void cardRemoved() override;

  private:
    enum class AuthFault { Off, Once, Always };

    std::string field(std::string_view command);
    std::string mifare(std::string_view command, const StationContext &context);
    std::string reply(std::string_view command, MifareClassic::Result result,
                      std::string_view data = {});

    MifareClassic card_;
    bool cardPresent_ = true;
    bool fieldOn_ = false;
    std::optional<MifareClassic::Key> keyRegister_;
    std::array<MifareClassic::Key, kKeySlots> keyMemory_{};
    AuthFault authFault_ = AuthFault::Off;
};

} // namespace qsim::cards
