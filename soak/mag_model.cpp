// The magnetic card auto test: entry (a failed one halts the test), status polls until the card is
// in place, the track read and the feed speed, two idle steps, the eject, then idle ticks to 106.
#include "console/Unit1.h"
#include "soak/model.h"
#include "soak/texts.h"

namespace {

// Predicts a tick from its step number and the exchanges in Tick. Only a failed entry changes the
// course of the test: after a failed track read or eject the steps go on as usual, and no
// "+++Test" line is expected.
class MagModel final : public TestModel {
  public:
    MagModel(const TForm1 &form, const std::array<std::string, 3> &trackFaults)
        : form_(form), trackFaults_(trackFaults) {}

    std::string firstCommand(int step) const override {
        static const char *const kFirst[] = {"C22", "C10", "C65", "", "", "C30"};
        return step >= 0 && step <= 5 ? kFirst[step] : "";
    }

    bool expect(int step, Tick &t, std::string *why) override {
        Expect &e = t.e;
        // The cast makes a negative step a large number, so it counts up here too instead of
        // reaching the eject in the default case. Step 6 goes to 7, and 106 goes back to 0.
        if (static_cast<unsigned>(step) > 5u) {
            e.step = step >= 106 ? 0 : step + 1;
            return true;
        }
        switch (step) {
        case 0: {
            const auto o = t.exchange("C22", 512, why);
            if (!o)
                return false;
            // Comes before the result is tested, because a failed entry still logs its numbered
            // line. The host lines follow only on success.
            t.resultLine("Continue Test MS Card Read", o->result);
            if (o->result <= 0) {
                e.halts = true;
                e.step = 0;
                return true;
            }
            e.lines << HostOut("C22") << HostIn(*o);
            e.step = 1;
            return true;
        }
        case 1: {
            const auto o = t.exchange("C10", 512, why);
            if (!o)
                return false;
            e.lines << HostOut("C10") << HostIn(*o);
            e.step = InPlace(*o) ? 2 : 1;
            return true;
        }
        case 2: {
            const auto o = t.exchange("C65", 512, why);
            if (!o)
                return false;
            e.lines << HostOut("C65") << HostIn(*o);
            if (o->result > 0) {
                // A positive result is the length of the reply, so reply[0] exists. A reply
                // without 'P' counts an error on all three tracks; otherwise each track is judged
                // by its own fault: "ok", "blank" and some other kind give good 1, 1, 0 and errors
                // 0, 0, 1.
                for (int i = 0; i < 3; ++i) {
                    const bool bad = o->reply[0] != 'P' ||
                                     (trackFaults_[i] != "ok" && trackFaults_[i] != "blank");
                    (bad ? e.trackErrors : e.trackGood)[i] = 1;
                }
                // The second command is due only after an answered C65. Its result adds no line
                // and does not affect the next step; it only has to be there.
                if (!t.exchange("CU0", 256, why))
                    return false;
            }
            e.step = 3;
            return true;
        }
        case 3:
        case 4:
            e.step = step + 1;
            return true;
        default: {
            const auto o = t.exchange("C30", 512, why);
            if (!o)
                return false;
            e.lines << HostOut("C30") << HostIn(*o);
            e.step = 6;
            return true;
        }
        }
    }

    std::string checkWindow() const override {
        // Nothing but the reader's 43FA0000 may ever show as the speed.
        const QString speed = form_.LabelSpeed->text();
        // Read as an IEEE single, 43FA0000 is 500; "0" is accepted as well.
        if (speed != QStringLiteral("0") && speed != QStringLiteral("500"))
            return "feed speed " + speed.toStdString();
        return {};
    }

  private:
    // Both members are references, so the form and the fault array must outlive the model. Changes
    // the owner makes to the array are seen by the next expect().
    const TForm1 &form_;
    const std::array<std::string, 3> &trackFaults_;
};

} // namespace

std::unique_ptr<TestModel> MakeMagModel(const TForm1 &form,
                                        const std::array<std::string, 3> &trackFaults) {
    return std::make_unique<MagModel>(form, trackFaults);
}
