#include "model.h"

#include "link.h"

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
