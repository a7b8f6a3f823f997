#include "autotest/engine.h"

#include "link/connection.h"
#include "protocol/mifare.h"
#include "protocol/replydata.h"
#include "protocol/sensors.h"
#include "protocol/tracks.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

namespace autotest {

namespace {

constexpr Branch To(int next) {
    return Branch{next};
}
// An error line: counts an error.
constexpr Branch Error(int next, const char *line, bool wait = false, bool endLine = false) {
    return Branch{next, line, true, wait, endLine};
}
constexpr Branch Ok(int next, const char *line, bool endLine = false) {
    return Branch{next, line, false, false, endLine};
}

// The magnetic test's feed speed query, with the read button's 256-byte reply buffer.
constexpr SecondExchange kSpeedQuery{"speed", "CU0", 256};

// Magnetic card: entry (halts on failure), status polls until the card is in place, the track
// read and, when it was answered, the feed speed query, two empty steps, front eject. Nothing
// after the entry looks at the result.
constexpr Step kMagnetic[] = {
    {0, "entry", Command::Fixed, "C22", kResultLine, "Continue Test MS Card Read", To(kHalt), To(1),
     To(1)},
    {1, "poll", Command::Fixed, "C10", kHostLines | kPoll, nullptr, To(1), To(2), To(2)},
    {2, "read", Command::Fixed, "C65", kHostLines | kTracks | kFeedSpeed, nullptr, To(3), To(3),
     To(3), kSpeedQuery},
    {3, "pause", Command::None, nullptr, 0, nullptr, To(4), To(4), To(4)},
    {4, "pause", Command::None, nullptr, 0, nullptr, To(5), To(5), To(5)},
    {5, "eject", Command::Fixed, "C30", kHostLines, nullptr, To(6), To(6), To(6)},
};

// ICC: entry, polls, power on (answer to reset), power down, a pause, front eject. Only the
// power on looks at the reply's first character.
constexpr Step kIcc[] = {
    {0, "entry", Command::Fixed, "C22", kNewCycle, nullptr,
     Error(-300, "+++Test ICC %d : Error1(Send entry card command)!"), To(1), To(1)},
    {1, "poll", Command::Fixed, "C10", kPoll, nullptr,
     Error(10, "+++Test ICC %d : Error2(Request card status)!"), To(2), To(2)},
    {2, "power-on", Command::Fixed, "C81", kAnswerToReset, nullptr,
     Error(3, "+++Test ICC %d : Error3(send power on command)!", true),
     Ok(3, "...Test ICC %d : OK!"), Error(3, "+++Test ICC %d : Error4(icc reset data)!", true)},
    {3, "power-down", Command::Fixed, "C80", 0, nullptr,
     Error(10, "+++Test ICC %d : Error5(send eject card command)!"), To(4), To(4)},
    {4, "pause", Command::None, nullptr, 0, nullptr, To(5), To(5), To(5)},
    {5, "eject", Command::Fixed, "C30", 0, nullptr,
     Error(10, "+++Test ICC %d : Error6(send eject card command)!"), To(6), To(6)},
};

// RF: entry, polls, then the Mifare chain from field on to field off, each link of it with an
// OK line or an error line and the pause, a pause step and front eject. In the OK and Error4
// lines the bracketed name and the hyphens after it take 15 characters, so "No." stands in the
// same column in all of them.
constexpr Step kRf[] = {
    {0, "entry", Command::Fixed, "C22", kNewCycle, nullptr,
     Error(-300, "+++Test RF %d : Error1(Send entry card command)!"), To(1), To(1)},
    {1, "poll", Command::Fixed, "C10", kPoll, nullptr,
     Error(10, "+++Test RF %d : Error2(Request card status)!"), To(2), To(2)},
    {2, "field-on", Command::Fixed, "C881", kStartLine, nullptr,
     Error(3, "+++Test RF %d : Error3(send power on command)!", true),
     Ok(3, "...Test RF 【POWER ON】-------No.%d : OK!"),
     Error(3, "+++Test RF 【POWER ON】-------No.%d : Error4(RF reset data)!", true)},
    {3, "request", Command::Fixed, "CQ152", 0, nullptr,
     Error(4, "+++Test RF %d : Error3(send 【Request】 on command)!", true),
     Ok(4, "...Test RF 【Request】--------No.%d : OK!"),
     Error(4, "+++Test RF 【Request】--------No.%d : Error4(RF reset data)!", true)},
    {4, "anticoll", Command::Fixed, "CQ293", kTakeSerial, nullptr,
     Error(5, "+++Test RF %d : Error3(send 【Anticall】 on command)!", true),
     Ok(5, "...Test RF 【Anticall】-------No.%d : OK!"),
     Error(5, "+++Test RF 【Anticall】-------No.%d : Error4(RF reset data)!", true)},
    {5, "select", Command::Select, nullptr, 0, nullptr,
     Error(6, "+++Test RF %d : Error3(send 【Select】 on command)!", true),
     Ok(6, "...Test RF 【Select】---------No.%d : OK!"),
     Error(6, "+++Test RF 【Select】---------No.%d : Error4(RF reset data)!", true)},
    {6, "load-key", Command::LoadKey, nullptr, 0, nullptr,
     Error(7, "+++Test RF %d : Error3(send 【Load Key】 on command)!", true),
     Ok(7, "...Test RF 【Load Key】-------No.%d : OK!"),
     Error(7, "+++Test RF 【Load Key】-------No.%d : Error4(RF reset data)!", true)},
    {7, "auth", Command::Auth, nullptr, 0, nullptr,
     Error(8, "+++Test RF %d : Error3(send 【Authentication】 on command)!", true),
     Ok(8, "...Test RF 【Authentication】-No.%d : OK!"),
     Error(8, "+++Test RF 【Authentication】-No.%d : Error4(RF reset data)!", true)},
    {8, "read", Command::Read, nullptr, kReadData, nullptr,
     Error(9, "+++Test RF %d : Error3(send 【Read】 on command)!", true),
     Ok(9, "...Test RF 【Read】-----------No.%d : OK!"),
     Error(9, "+++Test RF 【Read】-----------No.%d : Error4(RF reset data)!", true)},
    {9, "field-off", Command::Fixed, "C880", 0, nullptr,
     Error(10, "+++Test RF %d : Error5(send 【POWER OFF】 command)!"),
     Ok(10, "...Test RF 【POWER OFF】------No.%d : OK!", true),
     Error(10, "+++Test RF 【POWER OFF】------No.%d : Error4(RF reset data)!", true, true)},
    {10, "pause", Command::None, nullptr, 0, nullptr, To(11), To(11), To(11)},
    {11, "eject", Command::Fixed, "C30", 0, nullptr,
     Error(10, "+++Test RF %d : Error6(send eject card command)!"), To(12), To(12)},
};

constexpr Table kTables[] = {
    {Test::Magnetic, kMagnetic, false, false, nullptr, nullptr, nullptr, nullptr, true},
    {Test::Icc, kIcc, true, false, nullptr, nullptr},
    {Test::Rf, kRf, true, true, "-----------【RF Command Start】 No.%d -----------",
     "-----------【RF Command End】 No.%d -----------"},
};

// The table's "%d" replaced by the cycle number.
std::string Fill(const char *format, int cycle) {
    if (!format)
        return {};
    std::string text(format);
    const size_t at = text.find("%d");
    if (at != std::string::npos)
        text.replace(at, 2, std::to_string(cycle));
    return text;
}

const Branch &BranchOf(const Step &step, Outcome outcome) {
    switch (outcome) {
    case Outcome::Failed:
        return step.failed;
    case Outcome::Positive:
        return step.positive;
    case Outcome::Negative:
        break;
    }
    return step.negative;
}

mifare::Command FixedCommand(const char *text) {
    mifare::Command command;
    command.length = static_cast<uint32_t>(std::strlen(text));
    std::memcpy(command.text, text, command.length);
    return command;
}

} // namespace

const char *TestName(Test test) {
    switch (test) {
    case Test::Magnetic:
        return "mag";
    case Test::Icc:
        return "icc";
    case Test::Rf:
        break;
    }
    return "rf";
}

std::optional<Test> TestFromName(std::string_view name) {
    for (const Test test : {Test::Magnetic, Test::Icc, Test::Rf})
        if (name == TestName(test))
            return test;
    return std::nullopt;
}

std::string_view StatusWordOf(std::string_view command, const char *reply, int length) {
    if (!command.starts_with("C90") && !command.starts_with("C91"))
        return {};
    // P, the command's two characters, two status characters, then at least SW1 SW2.
    if (length < 9 || reply[0] != 'P' || reply[1] != command[1] || reply[2] != command[2])
        return {};
    const std::string_view sw(reply + length - 4, 4);
    for (const char c : sw)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return {};
    return sw;
}

bool StatusWordMatches(std::string_view pattern, std::string_view statusWord) {
    if (pattern.size() != 4 || statusWord.size() != 4)
        return false;
    for (size_t i = 0; i < 4; ++i) {
        const char p = pattern[i];
        if (p == 'x' || p == 'X')
            continue;
        if (std::toupper(static_cast<unsigned char>(p)) !=
            std::toupper(static_cast<unsigned char>(statusWord[i])))
            return false;
    }
    return true;
}

const Table &TableOf(Test test) {
    return kTables[static_cast<int>(test)];
}

std::string StepLine(Test test, int step, Outcome outcome, int cycle) {
    const Table &table = TableOf(test);
    if (step < 0 || static_cast<size_t>(step) >= table.steps.size())
        return {};
    return Fill(BranchOf(table.steps[static_cast<size_t>(step)], outcome).line, cycle);
}

std::string StartLine(Test test, int cycle) {
    return Fill(TableOf(test).startLine, cycle);
}

std::string EndLine(Test test, int cycle) {
    return Fill(TableOf(test).endLine, cycle);
}

Engine::Engine(Test test, State state, Sink &sink, Inputs &inputs, qlink::Connection &link)
    : table_(TableOf(test)), state_(state), sink_(sink), inputs_(inputs), link_(link) {}

Engine::Engine(const Table &table, State state, Sink &sink, Inputs &inputs, qlink::Connection &link)
    : table_(table), state_(state), sink_(sink), inputs_(inputs), link_(link) {}

void Engine::start() {
    if (table_.resetsCountsOnStart) {
        state_.cycles = 0;
        state_.errors = 0;
    }
}

void Engine::stop() {
    state_.step = 0;
    repeats_ = 0; // a repeat cut short starts again from nothing
}

int Engine::exchange(int step, const char *stepName, const char *command, uint32_t length,
                     char *reply, size_t capacity, bool second, std::string_view shown,
                     Outcome *judged) {
    const auto begin = std::chrono::steady_clock::now();
    int r = link_.SendCommand(length, command);
    if (r == 0)
        r = link_.ReceiveResponse(reply, capacity);
    const auto end = std::chrono::steady_clock::now();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count();
    ExchangeRecord record{table_.test,
                          step,
                          stepName,
                          std::string_view(command, length),
                          r,
                          reply,
                          static_cast<uint64_t>(ns),
                          second,
                          shown};
    if (r > 0)
        record.statusWord = StatusWordOf(record.command, reply, r);
    // A sequence's reply is judged before it is reported, so the statistics count what the
    // sequence counts as success.
    if (judged && r > 0) {
        *judged = table_.program->judge(table_.steps[static_cast<size_t>(step)], reply, r);
        record.judged = true;
        record.positive = *judged == Outcome::Positive;
    }
    sink_.exchanged(record);
    return r;
}

// The step's second exchange, and the feed speed its reply carries.
void Engine::runSecond(const Step &step) {
    const SecondExchange &second = step.second;
    char reply[kReplyBytes] = {};
    const int r = exchange(step.number, second.name, second.text,
                           static_cast<uint32_t>(std::strlen(second.text)), reply,
                           std::min(second.replyBytes, sizeof reply), true);
    float speed = 0;
    if ((step.work & kFeedSpeed) && r > 4 && tracks::DecodeSpeedReply(reply, size_t(r), &speed))
        sink_.feedSpeed(speed);
}

void Engine::line(const char *format) {
    if (table_.program)
        sink_.testLine(table_.program->text(format, state_.cycles));
    else
        sink_.testLine(Fill(format, state_.cycles));
}

TickResult Engine::tick() {
    TickResult result;
    result.step = state_.step;
    // Negative values are idle ticks too: the step is compared as an unsigned number.
    if (static_cast<unsigned>(state_.step) >= table_.steps.size()) {
        result.idle = true;
        state_.step = state_.step >= kLastIdleStep ? 0 : state_.step + 1;
    } else if (!runStep(table_.steps[static_cast<size_t>(state_.step)])) {
        result.halted = true;
        return result;
    }
    if (table_.showsCounts)
        sink_.counts(state_.errors, state_.cycles);
    return result;
}

// The step's command, its exchange, and the branch of its outcome. Returns false when the test
// halts: a key or block the command cannot carry, or a failed magnetic entry.
bool Engine::runStep(const Step &step) {
    if (step.work & kNewCycle) {
        sink_.replyMemo({});
        ++state_.cycles;
    }
    if (step.command == Command::None) {
        state_.step = step.positive.next;
        return true;
    }

    mifare::Command command;
    char field[2];
    std::string_view built, shown; // a Program step's command and what is shown of it
    switch (step.command) {
    case Command::Program:
        if (!table_.program->build(step, state_.cycles, &built, &shown)) {
            sink_.hostLines("Data Error", SIZE_MAX, "Input Error!", SIZE_MAX);
            return false;
        }
        break;
    case Command::None:
    case Command::Fixed:
        command = FixedCommand(step.text);
        break;
    case Command::Select:
        command = mifare::SelectCommand(state_.serial);
        break;
    case Command::LoadKey: {
        char key[2 * mifare::kKeyBytes + 1];
        const std::string text = inputs_.keyText();
        if (!mifare::KeyDigits(text.c_str(), key)) {
            sink_.hostLines("Data Error", SIZE_MAX, "Input Error!", SIZE_MAX);
            return false;
        }
        command = mifare::LoadKeyCommand(key);
        break;
    }
    case Command::Auth:
    case Command::Read:
        if (!mifare::BlockField(inputs_.blockNumber(), field)) {
            sink_.hostLines("Data Error", SIZE_MAX, "Input Error!", SIZE_MAX);
            return false;
        }
        command = step.command == Command::Auth
                      ? mifare::AuthCommand(inputs_.keyB(), field, state_.serial)
                      : mifare::ReadCommand(field);
        break;
    }

    const char *text = command.text;
    uint32_t length = command.length;
    if (step.command == Command::Program) {
        text = built.data();
        length = static_cast<uint32_t>(built.size());
    }
    StepProgram *const program = table_.program;
    Outcome judged = Outcome::Failed;
    char reply[kReplyBytes] = {};
    const int r = exchange(step.number, step.name, text, length, reply, sizeof reply, false, shown,
                           program ? &judged : nullptr);
    const size_t replyLength = r > 0 ? static_cast<size_t>(r) : 0;
    Outcome outcome = r <= 0            ? Outcome::Failed
                      : reply[0] == 'P' ? Outcome::Positive
                                        : Outcome::Negative;
    if (program && r > 0)
        outcome = judged;
    // What the Host lines show: a sequence's command with its secrets masked.
    const char *hostText = shown.empty() ? text : shown.data();
    const size_t hostLength = shown.empty() ? length : shown.size();

    if (step.work & kResultLine) {
        // A sequence's label may name variables: filled (secrets masked) as its lines are.
        if (program)
            sink_.resultLine(program->text(step.label, state_.cycles).c_str(), r);
        else
            sink_.resultLine(step.label, r);
        if (r > 0)
            sink_.hostLines(hostText, hostLength, reply, replyLength);
    }
    if (step.work & kHostLines)
        sink_.hostLines(hostText, hostLength, reply, replyLength);
    if ((step.work & kTracks) && r > 0)
        inputs_.readTracks(reply, r);
    if (step.second.text && r > 0)
        runSecond(step);
    // Only a reply carries a serial number; after a failed exchange the stored one stays.
    if ((step.work & kTakeSerial) && r > 0)
        mifare::TakeSerial(reply, r, state_.serial);
    if (step.work & kStartLine)
        line(table_.startLine);
    if (outcome == Outcome::Positive && (step.work & kAnswerToReset))
        sink_.replyMemo(replydata::DataText(reply, r));
    if (outcome == Outcome::Positive && (step.work & kReadData))
        sink_.dataField(mifare::ReadDataText(reply, r));
    if (program)
        return programBranch(step, outcome, reply, r);

    const Branch &branch = BranchOf(step, outcome);
    if (branch.next == kHalt)
        return false;
    if (branch.error)
        ++state_.errors;
    if (branch.line)
        line(branch.line);
    if (branch.wait)
        sink_.wait();
    if (branch.endLine)
        line(table_.endLine);
    // A poll's reply goes on only when the card is in place.
    if ((step.work & kPoll) && outcome != Outcome::Failed && !sensors::CardInPlace(reply, r))
        return true;
    state_.step = branch.next;
    return true;
}

// A sequence step's captures, its pause, its repeat and then its branch. A repeated step stays
// without a word while its replies do not end the repeat, up to its limit: it sends at most that
// many commands in a row, and the last reply that does not end it goes on as a negative one.
bool Engine::programBranch(const Step &step, Outcome outcome, const char *reply, int r) {
    StepProgram &program = *table_.program;
    if (r > 0)
        program.take(step, reply, r);
    if (const int ms = program.pauseMs(step))
        sink_.pause(ms);
    if ((step.work & kPoll) && outcome != Outcome::Failed && !program.repeatEnds(step, reply, r)) {
        if (++repeats_ < program.repeatLimit(step))
            return true;
        outcome = Outcome::Negative;
    }
    repeats_ = 0;
    const Branch &branch = BranchOf(step, outcome);
    if (branch.error)
        ++state_.errors;
    if (branch.line)
        line(branch.line);
    if (branch.next == kHalt)
        return false;
    if (branch.wait)
        sink_.wait();
    if (branch.endLine)
        line(table_.endLine);
    state_.step = branch.next;
    return true;
}

} // namespace autotest
