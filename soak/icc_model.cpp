// The ICC auto test: entry, status polls until the card is in place, power on (the answer to reset
// shown in the reply memo), power down, an idle step, the eject, then idle ticks to 106. A failed
// entry ends the cycle at -300; other failures jump to step 10.
#include "console/Unit1.h"
#include "soak/model.h"
#include "soak/texts.h"

#include <QPlainTextEdit>

namespace {

class IccModel final : public TestModel {
  public:
    explicit IccModel(const TForm1 &form) : form_(form) {}

    std::string firstCommand(int step) const override {
        static const char *const kFirst[] = {"C22", "C10", "C81", "C80", "", "C30"};
        return step >= 0 && step <= 5 ? kFirst[step] : "";
    }

    bool expect(int step, Tick &t, std::string *why) override {
        Expect &e = t.e;
        auto line = [&](const char *format, bool error) {
            e.lines << QString::asprintf(format, IccTestCount);
            e.errors += error;
        };
        switch (step) {
        case 0:
            return ExpectEntry(t, "ICC", IccTestCount, why);
        case 1:
            return ExpectPoll(t, "ICC", IccTestCount, why);
        case 2: {
            const auto o = t.exchange("C81", 512, why);
            if (!o)
                return false;
            if (o->result <= 0)
                line("+++Test ICC %d : Error3(send power on command)!", true);
            else if (o->reply[0] == 'P')
                line("...Test ICC %d : OK!", false);
            else
                line("+++Test ICC %d : Error4(icc reset data)!", true);
            if (o->result > 0 && o->reply[0] == 'P' &&
                form_.MemoRapdu->toPlainText() != Pairs(o->reply))
                *why = "MemoRapdu does not show the answer to reset";
            e.step = 3;
            return why->empty();
        }
        case 3: {
            const auto o = t.exchange("C80", 512, why);
            if (!o)
                return false;
            if (o->result <= 0) {
                line("+++Test ICC %d : Error5(send eject card command)!", true);
                e.step = 10;
            } else {
                e.step = 4;
            }
            return true;
        }
        case 4:
            e.step = 5;
            return true;
        case 5:
            return ExpectEject(t, "ICC", IccTestCount, 6, why);
        default:
            e.step = step >= 106 ? 0 : step + 1;
            return true;
        }
    }

  private:
    const TForm1 &form_;
};

} // namespace

std::unique_ptr<TestModel> MakeIccModel(const TForm1 &form) {
    return std::make_unique<IccModel>(form);
}
