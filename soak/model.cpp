/*
 * Checks the exchanges of one tick in the order a model asks for them, and holds the entry, poll
 * and eject steps used by more than one model. Each call to Tick::exchange() uses up one
 * recording, so a model must ask in sending order. The prediction gathers in Tick::e; a false
 * return means that no outcome could be worked out.
 */
#include "soak/model.h"

#include "link/link.h"
#include "soak/texts.h"

std::optional<Outcome> Tick::exchange(const std::string &command, size_t capacity,
                                      std::string *why) {
    // Noted before the count is checked, so the list also names a command that turns out to be
    // missing.
    e.commands.push_back(command);
    if (next_ >= exchanges_.size()) {
        *why = "the tick sent fewer commands than " + command;
        return std::nullopt;
    }
    // One index serves both lists: faults_ needs an entry, even an empty one, for each exchange.
    const size_t i = next_++;
    auto o = ExpectedOutcome(faults_[i], capacity, linkWaitMs_, exchanges_[i], why);
    if (o && o->result > 0 && o->reply.find(static_cast<char>(LINK_ETX)) != std::string::npos)
        *why = "reply with an ETX";
    return o;
}

void Tick::resultLine(const char *label, int result) {
    // Two lines are due, the first one empty. With number 7, a result of -2 ends in "(Error  -2)"
    // and 12 in "(OK, ReturnLen =   12)"; 0 takes the OK form too.
    e.lines << QString();
    e.lines << QString::number(messageNo_++) + QStringLiteral(": ") + label +
                   (result < 0 ? QStringLiteral(" (Error  ")
                               : QStringLiteral(" (OK, ReturnLen =   ")) +
                   QString::number(result) + QLatin1Char(')');
}

namespace {

// What a failed exchange of a shared step adds: "+++Test NAME count : ERROR!", an error, and
// failStep as the next step.
void Failed(Expect &e, const char *name, int count, const char *error, int failStep) {
    // Passing the three texts in one arg() call fills them in a single pass, so a percent sign
    // inside one is not taken for a place marker.
    e.lines << QStringLiteral("+++Test %1 %2 : %3!")
                   .arg(QLatin1String(name), QString::number(count), QLatin1String(error));
    e.errors = 1;
    e.step = failStep;
}

} // namespace

bool ExpectEntry(Tick &t, const char *name, int count, std::string *why) {
    // Set before the exchange is looked at: a failed entry counts as a cycle too.
    t.e.cycles = 1;
    const auto o = t.exchange("C22", 512, why);
    if (!o)
        return false;
    if (o->result <= 0)
        Failed(t.e, name, count, "Error1(Send entry card command)", -300);
    else
        t.e.step = 1;
    return true;
}

bool ExpectPoll(Tick &t, const char *name, int count, std::string *why) {
    const auto o = t.exchange("C10", 512, why);
    if (!o)
        return false;
    if (o->result <= 0)
        Failed(t.e, name, count, "Error2(Request card status)", 10);
    else
        t.e.step = InPlace(*o) ? 2 : 1;
    return true;
}

bool ExpectEject(Tick &t, const char *name, int count, int next, std::string *why) {
    const auto o = t.exchange("C30", 512, why);
    if (!o)
        return false;
    if (o->result <= 0)
        Failed(t.e, name, count, "Error6(send eject card command)", 10);
    else
        t.e.step = next;
    return true;
}
