#include "cards.h"

namespace qsim {
namespace {

// Owns nothing yet: every command is passed on.
class RefusingStation : public Station {
  public:
    explicit RefusingStation(std::string_view name) : name_(name) {}
    std::string_view name() const override { return name_; }
    std::optional<std::string> handle(std::string_view, const StationContext &) override {
        return std::nullopt;
    }

  private:
    std::string_view name_;
};

} // namespace

std::unique_ptr<Station> MakeIccStation() {
    return std::make_unique<RefusingStation>("icc");
}
std::unique_ptr<Station> MakeSamStation() {
    return std::make_unique<RefusingStation>("sam");
}
std::unique_ptr<Station> MakeRfStation() {
    return std::make_unique<RefusingStation>("rf");
}

} // namespace qsim
