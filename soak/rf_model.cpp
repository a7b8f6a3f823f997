// The RF auto test: entry, status polls until the card is in place, the chain power on, request,
// anticollision, select, load key, authenticate, read block 4, power off (each with its line, the
// chain framed by start and end lines), an idle step, the eject, then idle ticks to 106.
#include "console/Unit1.h"
#include "soak/model.h"
#include "soak/texts.h"

#include <QComboBox>
#include <QLineEdit>
#include <cstring>

namespace {

// Predicts the RF test, carrying the card serial from step to step: step 4 takes it from the
// reply, steps 5 and 7 send it back, and checkWindow() holds the console's copy against it. It
// stays across cycles until reset().
class RfModel final : public TestModel {
  public:
    explicit RfModel(const TForm1 &form) : form_(form) {}

    std::string firstCommand(int step) const override {
        // For steps 5 to 8 these are only the opening characters of what chainCommand() builds, so
        // they can be compared only as a prefix.
        static const char *const kFirst[] = {"C22", "C10", "C881", "CQ152", "CQ293", "CQ393",
                                             "CQ5", "CQ7", "CQ8",  "C880",  "",      "C30"};
        return step >= 0 && step <= 11 ? kFirst[step] : "";
    }

    bool expect(int step, Tick &t, std::string *why) override;

    std::string checkWindow() const override {
        // Compares raw bytes, since a serial may contain zeros that would end a string comparison
        // early.
        if (std::memcmp(RfCardSerial, serial_, sizeof serial_) != 0)
            return "RfCardSerial holds bytes the reader did not send";
        return {};
    }

    void reset() override { std::memset(serial_, 0, sizeof serial_); }

  private:
    // The command a chain step (2 to 9) sends. The key is the one the window's key field holds,
    // written as the operator sees it (pairs of digits apart).
    std::string chainCommand(int step) const {
        // The explicit length keeps zero bytes: until step 4 has stored a serial, step 5 sends
        // CQ393 followed by eight of them.
        const std::string serial(serial_, sizeof serial_);
        switch (step) {
        case 2:
            return "C881";
        case 3:
            return "CQ152";
        case 4:
            return "CQ293";
        case 5:
            return "CQ393" + serial;
        case 6:
            // currentText() returns a copy, so taking out the spaces leaves the field as it is;
            // "A1 B2" is sent as "A1B2".
            return "CQ5" +
                   form_.LoadKeyHexComb->currentText().remove(QLatin1Char(' ')).toStdString();
        case 7:
            return "CQ76004" + serial;
        case 8:
            return "CQ80401";
        default:
            return "C880";
        }
    }

    const TForm1 &form_;
    char serial_[8] = {}; // what RfCardSerial must hold
};

bool RfModel::expect(int step, Tick &t, std::string *why) {
    Expect &e = t.e;
    const QString n = QString::number(RfTestCount);
    switch (step) {
    case 0:
        return ExpectEntry(t, "RF", RfTestCount, why);
    case 1:
        return ExpectPoll(t, "RF", RfTestCount, why);
    case 10:
        e.step = 11;
        return true;
    case 11:
        return ExpectEject(t, "RF", RfTestCount, 12, why);
    default:
        break;
    }
    // Covers the idle steps and the negative ones after a failed entry: -300 goes to -299 and so
    // on up to 0, while 106 wraps to 0.
    if (step < 2 || step > 9) {
        e.step = step + 1 > 106 ? 0 : step + 1;
        return true;
    }

    static const char *const kNames[] = {"",         "",         "POWER ON", "Request",
                                         "Anticall", "Select",   "Load Key", "Authentication",
                                         "Read",     "POWER OFF"};
    auto padded = [](const char *name) {
        QString text = QStringLiteral("【") + QString::fromUtf8(name) + QStringLiteral("】");
        // The width counts QString characters, not UTF-8 bytes, so each bracket is one: "Read"
        // makes 6 and gets 11 hyphens, "Authentication" makes 16 and gets one.
        while (text.size() < 17)
            text += QLatin1Char('-');
        return text;
    };
    const auto o = t.exchange(chainCommand(step), 512, why);
    if (!o)
        return false;
    // The serial is taken from offset 5 of any answered step 4, whether or not the reply begins
    // with 'P'. A short reply replaces only the bytes it has: 9 characters change the first four
    // and leave the rest from before.
    if (step == 4 && o->result > 0)
        for (size_t i = 0; i < 8 && 5 + i < o->reply.size(); ++i)
            serial_[i] = o->reply[5 + i];
    // Due before the result line and even when power on fails, unlike the end line, which needs an
    // answered power off.
    if (step == 2)
        e.lines << QStringLiteral("-----------【RF Command Start】 No.%1 -----------").arg(n);
    const QString name = QString::fromUtf8(kNames[step]);
    if (o->result <= 0) {
        if (step == 9)
            e.lines << QStringLiteral("+++Test RF %1 : Error5(send 【POWER OFF】 command)!").arg(n);
        else if (step == 2)
            e.lines << QStringLiteral("+++Test RF %1 : Error3(send power on command)!").arg(n);
        else
            e.lines
                << QStringLiteral("+++Test RF %1 : Error3(send 【%2】 on command)!").arg(n, name);
        e.errors = 1;
    } else if (o->reply[0] == 'P') {
        e.lines << QStringLiteral("...Test RF %1No.%2 : OK!").arg(padded(kNames[step]), n);
        // Only the read step fills the data field, and only a 'P' reply carries a block to compare
        // it with.
        if (step == 8 && form_.DataEdit->text() != BlockText(o->reply))
            *why = "DataEdit does not show the block the reader sent";
    } else {
        e.lines << QStringLiteral("+++Test RF %1No.%2 : Error4(RF reset data)!")
                       .arg(padded(kNames[step]), n);
        e.errors = 1;
    }
    if (step == 9 && o->result > 0)
        e.lines << QStringLiteral("-----------【RF Command End】 No.%1 -----------").arg(n);
    // A failed chain step does not jump to the eject: the chain runs on, and each later step can
    // add its own error.
    e.step = step + 1;
    // A wrong data field also fails the tick here, although the prediction in e is complete by
    // then.
    return why->empty();
}

} // namespace

std::unique_ptr<TestModel> MakeRfModel(const TForm1 &form) {
    return std::make_unique<RfModel>(form);
}
