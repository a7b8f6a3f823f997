// One model per auto test: which command a step sends first, and what a tick at a step must have
// produced (exchanges, log lines, counts, the next step). The models are written from the auto
// tests' step tables, apart from the console's code, so that the soak is an oracle for it.
#pragma once

#include "soak/outcome.h"

#include <QStringList>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TForm1;

// What a tick must have done.
struct Expect {
    QStringList lines;
    std::optional<int> step;           // the step after the tick
    std::vector<std::string> commands; // the command texts sent, in order
    int errors = 0;                    // ICC/RF error count added
    int cycles = 0;                    // ICC/RF cycle count added
    int trackGood[3] = {};             // magnetic: good reads added
    int trackErrors[3] = {};           // magnetic: errors added
    bool halts = false;                // the timer stays off
};

// The exchanges one tick made, handed to a model one by one as it expects them.
class Tick {
  public:
    Tick(const std::vector<Exchange> &exchanges, const std::vector<std::vector<Fault>> &faults,
         int messageNo, uint32_t linkWaitMs)
        : exchanges_(exchanges), faults_(faults), messageNo_(messageNo), linkWaitMs_(linkWaitMs) {}

    // The next exchange, which must have sent command; its outcome, or nullopt (with why).
    std::optional<Outcome> exchange(const std::string &command, size_t capacity, std::string *why);
    // The empty line and the numbered result line an exchange of the window's adds.
    void resultLine(const char *label, int result);
    // The number the next result line must carry.
    int messageNo() const { return messageNo_; }

    Expect e;

  private:
    const std::vector<Exchange> &exchanges_;
    const std::vector<std::vector<Fault>> &faults_;
    size_t next_ = 0;
    int messageNo_;
    uint32_t linkWaitMs_;
};

// The entry (step 0), the status poll (step 1) and the eject that the ICC and RF tests share: what
// they send, the lines a failure writes ("+++Test NAME count : Error1/Error2/Error6..."), the
// errors and the next step (after the eject: step 10 on a failure, else next). False (with why)
// when the exchanges cannot have come from the step.
bool ExpectEntry(Tick &t, const char *name, int count, std::string *why);
bool ExpectPoll(Tick &t, const char *name, int count, std::string *why);
bool ExpectEject(Tick &t, const char *name, int count, int next, std::string *why);

class TestModel {
  public:
    virtual ~TestModel() = default;
    // The command a working step sends first, or "" for a step without one.
    virtual std::string firstCommand(int step) const = 0;
    // Fills tick.e with what a tick at step must have done; false (with why) when the exchanges
    // cannot have come from the step.
    virtual bool expect(int step, Tick &tick, std::string *why) = 0;
    // What the window holds beyond the log and the counts; "" when it fits, else what differs.
    virtual std::string checkWindow() const { return {}; }
    // A new run of the test.
    virtual void reset() {}
};

// trackFaults: the fault set on each track for the next read ("ok", "blank", or a fault kind).
std::unique_ptr<TestModel> MakeMagModel(const TForm1 &form,
                                        const std::array<std::string, 3> &trackFaults);
std::unique_ptr<TestModel> MakeIccModel(const TForm1 &form);
std::unique_ptr<TestModel> MakeRfModel(const TForm1 &form);
