// Fault injection: rules that make the simulated reader misbehave on purpose for chosen commands
// (once, every Nth, every command, commands with a given beginning, or at random from a seed),
// with a count per kind and a log of what was injected.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qsim {

enum class FaultKind : uint8_t {
    // Instead of or around the ACK.
    NoAck,    // the frame is not answered at all
    Nak,      // NAK CR instead of ACK CR
    BadAck,   // ACK followed by a byte other than CR
    DelayAck, // the ACK comes ARG ms late
    // The response frame to the next ENQ.
    BadBcc,    // wrong block check character
    NoCr,      // nothing after the BCC
    BadCr,     // a byte other than CR after the BCC
    Cut,       // STX and the first half of the text, then silence
    Garbage,   // bytes ahead of the STX
    Empty,     // STX ETX BCC CR: no text
    Long,      // the reply padded to ARG text bytes
    DelayResp, // the response comes ARG ms late
    Slow,      // ARG ms between every two bytes of the ACK and the response
    Refuse,    // a refusal with error code ARG instead of carrying the command out
    Drip,      // the response's bytes ARG ms apart, its text padded to kMaxLong bytes: a reply
               // that trickles in for hours, until the host polls or sends again
};
constexpr size_t kFaultKindCount = static_cast<size_t>(FaultKind::Drip) + 1;

std::string_view FaultName(FaultKind kind);
std::optional<FaultKind> ParseFaultKind(std::string_view name);

// What the faults that fire for one command do to it.
struct FaultEffects {
    std::optional<FaultKind> ack;      // NoAck, Nak or BadAck
    std::optional<FaultKind> response; // BadBcc, NoCr, BadCr, Cut, Garbage, Empty or Long
    uint32_t delayAckMs = 0;
    uint32_t delayResponseMs = 0;
    uint32_t slowMs = 0;
    uint32_t dripMs = 0;
    uint32_t longLength = 0;
    std::optional<int> refuseCode;
    std::vector<FaultKind> fired; // every kind that fired, in rule order

    bool any() const { return !fired.empty(); }
};

class FaultPlan {
  public:
    static constexpr size_t kMaxRules = 64;
    static constexpr size_t kLogLimit = 1000;
    static constexpr uint32_t kMaxDelayMs = 60000;
    static constexpr uint32_t kMaxLong = 60000;

    // "fault ..." and "faults ..." of the control language; words[0] is "fault" or "faults".
    // Returns the answer line ("OK ..." or "ERR ...").
    std::string control(std::span<const std::string> words);
    // Decides the faults for one command received in a good frame, and counts and logs them.
    FaultEffects next(std::string_view command);
    // One line for "status".
    std::string describe() const;
    uint64_t count(FaultKind kind) const { return counts_[static_cast<size_t>(kind)]; }
    void clear();

  private:
    enum class Schedule { Once, Every, Always };
    struct Rule {
        FaultKind kind;
        uint32_t arg;
        Schedule schedule;
        uint32_t every;
        std::string prefix; // fires only for commands that begin with it (empty: any)
        uint64_t seen = 0;  // commands this rule has looked at
    };
    struct Random {
        uint64_t state;
        double rate;
        std::vector<FaultKind> kinds;
    };

    std::string addRule(std::span<const std::string> words);
    std::string setRandom(std::span<const std::string> words);
    static std::string describeRule(const Rule &rule);
    void apply(FaultKind kind, uint32_t arg, FaultEffects &effects);
    uint64_t nextRandom();

    std::vector<Rule> rules_;
    std::optional<Random> random_;
    uint64_t commands_ = 0;
    uint64_t counts_[kFaultKindCount] = {};
    std::deque<std::string> log_;
};

// Default argument of a kind that takes one (delays in ms, the long length, the refusal code).
uint32_t FaultDefaultArg(FaultKind kind);

} // namespace qsim
