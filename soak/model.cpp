#include "model.h"

#include "link.h"
#include "texts.h"

std::optional<Outcome> Tick::exchange(const std::string &command, size_t capacity,
                                      std::string *why) {
    e.commands.push_back(command);
    if (next_ >= exchanges_.size()) {
        *why = "the tick sent fewer commands than " + command;
        return std::nullopt;
    }
    const size_t i = next_++;
    auto o = ExpectedOutcome(faults_[i], capacity, linkWaitMs_, exchanges_[i], why);
    if (o && o->result > 0 && o->reply.find(static_cast<char>(LINK_ETX)) != std::string::npos)
        *why = "reply with an ETX";
    return o;
}

void Tick::resultLine(const char *label, int result) {
    e.lines << QString();
    e.lines << QString::number(messageNo_++) + QStringLiteral(": ") + label +
                   (result < 0 ? QStringLiteral(" (Error  ")
                               : QStringLiteral(" (OK, ReturnLen =   ")) +
                   QString::number(result) + QLatin1Char(')');
}

bool ExpectEntry(Tick &t, const char *name, int count, std::string *why) {
    Expect &e = t.e;
    e.cycles = 1;
    const auto o = t.exchange("C22", 512, why);
    if (!o)
        return false;
    if (o->result <= 0) {
        e.lines << QStringLiteral("+++Test %1 %2 : Error1(Send entry card command)!")
                       .arg(QLatin1String(name))
                       .arg(count);
        e.errors = 1;
        e.step = -300;
    } else {
        e.step = 1;
    }
    return true;
}

bool ExpectPoll(Tick &t, const char *name, int count, std::string *why) {
    Expect &e = t.e;
    const auto o = t.exchange("C10", 512, why);
    if (!o)
        return false;
    if (o->result <= 0) {
        e.lines << QStringLiteral("+++Test %1 %2 : Error2(Request card status)!")
                       .arg(QLatin1String(name))
                       .arg(count);
        e.errors = 1;
        e.step = 10;
    } else {
        e.step = InPlace(*o) ? 2 : 1;
    }
    return true;
}

bool ExpectEject(Tick &t, const char *name, int count, int next, std::string *why) {
    Expect &e = t.e;
    const auto o = t.exchange("C30", 512, why);
    if (!o)
        return false;
    if (o->result <= 0) {
        e.lines << QStringLiteral("+++Test %1 %2 : Error6(send eject card command)!")
                       .arg(QLatin1String(name))
                       .arg(count);
        e.errors = 1;
        e.step = 10;
    } else {
        e.step = next;
    }
    return true;
}
