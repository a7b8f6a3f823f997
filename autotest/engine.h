// The three auto tests (magnetic card, ICC, RF) as one engine, which also runs the tables of
// test sequences loaded from files (sequence/): each test is a table of named steps (command or
// command builder, what follows a failed exchange, a positive and a negative reply, the line each
// writes, and a second exchange where one follows, as the magnetic test's feed speed query), and
// the idle-tick rule and the counters are written once here. The engine exchanges over the reader
// connection it is given and reports through a Sink; what it needs from the operator's controls
// (key, block, key type) and the track decode come through Inputs. No Qt: the window (on the
// process-wide connection) and the headless runner (on its own) both drive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qlink {
class Connection;
}

namespace autotest {

enum class Test { Magnetic, Icc, Rf };

// "mag", "icc", "rf".
const char *TestName(Test test);
// The test a name of TestName stands for; nullopt for any other text.
std::optional<Test> TestFromName(std::string_view name);

// What came of a step's exchange.
enum class Outcome {
    Failed,   // the link gave a code <= 0: no reply
    Positive, // a reply beginning with 'P'
    Negative, // any other reply
};

// One exchange as it happened, for statistics.
struct ExchangeRecord {
    Test test;
    int step;             // the step that ran it
    const char *stepName; // the exchange's name ("entry", "poll", ... "speed" for the feed speed)
    std::string_view command;
    int result;        // the link's code: > 0 reply length, <= 0 failure
    const char *reply; // the reply text when result > 0
    uint64_t nanoseconds;
    bool second = false;    // the step's second exchange (Step::second), not its own
    std::string_view shown; // what logs and reports show of command (keys masked); empty: command
    // A sequence step's reply judged by its expectations (StepProgram::judge): positive says how.
    // Otherwise a reply is positive when it begins with 'P'.
    bool judged = false;
    bool positive = false;
    // The card's status word (four hex digits) of an APDU exchange's reply (StatusWordOf); empty
    // for any other exchange or reply.
    std::string_view statusWord = {};
};

// The card's status word of an exchange: an APDU sent to the IC card or the SAM (a command
// beginning "C90" or "C91") whose reply is the reader's positive one carrying the card's
// response ("P90", two status characters, the response data and SW1 SW2 in hex) gives its last
// four characters, SW1 SW2 as the card sent them. Empty for any other command or reply.
std::string_view StatusWordOf(std::string_view command, const char *reply, int length);
// Whether a status word fits a pattern of four hex digits, 'x' for any digit ("61xx"); either
// case.
bool StatusWordMatches(std::string_view pattern, std::string_view statusWord);

// What the tests show and write. Every text is UTF-8 unless said otherwise.
class Sink {
  public:
    virtual ~Sink() = default;
    // One of a test's own lines (error, OK, start and end lines).
    virtual void testLine(std::string_view line) = 0;
    // The numbered result line of a command exchange (the magnetic test's entry).
    virtual void resultLine(const char *label, int result) = 0;
    // The two Host lines: the command bytes up to commandMax and the reply bytes up to replyMax,
    // each up to its first NUL.
    virtual void hostLines(const char *command, size_t commandMax, const char *reply,
                           size_t replyMax) = 0;
    // The reply memo of the CPU Card page: the answer to reset's data, or empty to clear it.
    // Bytes are Latin-1 as the line carried them.
    virtual void replyMemo(std::string_view latin1) = 0;
    // The RF page's data field after a read: spaced pairs, Latin-1.
    virtual void dataField(std::string_view latin1) = 0;
    // The feed speed in mm/s that the magnetic test's speed query answered with; not called
    // when the query failed or its reply carried no speed.
    virtual void feedSpeed(float mmPerSecond) = 0;
    // The counters after a tick that ran to its end (ICC and RF tests).
    virtual void counts(int errors, int cycles) = 0;
    // The pause after a failed step.
    virtual void wait() = 0;
    // A sequence step's own pause after its exchange (its wait in milliseconds); the window runs
    // no sequence, so it has none.
    virtual void pause(int milliseconds) { (void)milliseconds; }
    // Every exchange of the tests, after it ended and before anything is written about it.
    virtual void exchanged(const ExchangeRecord &) {}
};

// What the tests read from outside the link.
class Inputs {
  public:
    virtual ~Inputs() = default;
    // The key text (hex, spaces or commas between digits); fewer than six bytes halts the RF test.
    virtual std::string keyText() = 0;
    // The block number. The window's conversion may throw; the exception leaves the tick with
    // nothing of the step sent.
    virtual int blockNumber() = 0;
    virtual bool keyB() = 0;
    // Decodes and shows the tracks of a track read reply of length bytes (the magnetic test
    // after a reply to "C65"). Nothing is sent: the feed speed query that follows is the
    // engine's (Step::second) and its answer comes through Sink::feedSpeed.
    virtual void readTracks(const char *reply, int length) = 0;
};

// The state a test advances. The window points these at its process-wide variables (the step is
// shared by all three tests), the runner at its own.
struct State {
    int &step;
    int &cycles;
    int &errors;
    char (&serial)[8];
};

// Where a branch leaves the step when the test halts: the timer stays off until Stop.
constexpr int kHalt = -2147483647 - 1;

// What follows one outcome of a step.
struct Branch {
    int next = kHalt;
    const char *line = nullptr; // with "%d" for the cycle number; null: no line
    bool error = false;         // the line counts an error
    bool wait = false;          // the pause after the line
    bool endLine = false;       // the cycle's end line after the line (and the pause)
};

// How a step builds its command. Program: the table's StepProgram builds it (a loaded sequence).
enum class Command { None, Fixed, Select, LoadKey, Auth, Read, Program };

// Extra work of a step, besides its exchange and its branch.
enum Work : unsigned {
    kNewCycle = 1u << 0,   // before: clear the reply memo, count a cycle
    kPoll = 1u << 1,       // a reply goes on only with the card in place (with a StepProgram: when
                           // StepProgram::repeatEnds says so), else the step stays
    kResultLine = 1u << 2, // the numbered result line, and the Host lines of a reply
    kHostLines = 1u << 3,  // the Host lines whatever the result (an empty reply after a failure)
    kTracks = 1u << 4,     // a reply's tracks are decoded and shown
    kAnswerToReset = 1u << 5, // a positive reply's data goes to the reply memo
    kStartLine = 1u << 6,     // the cycle's start line after the exchange, whatever its result
    kTakeSerial = 1u << 7,    // a reply's positions 5 to 12 become the card serial number
    kReadData = 1u << 8,      // a positive reply's block data goes to the data field
    kFeedSpeed = 1u << 9,     // the second exchange's reply carries the feed speed: shown
};

// A step's second exchange: a fixed command sent in the same tick right after the step's own
// exchange got a reply and everything about that reply was written and shown (Host lines, the
// tracks). Nothing is written about it, and its outcome leaves the step's branch alone.
struct SecondExchange {
    const char *name = nullptr; // its name in the exchange records
    const char *text = nullptr; // the command; null: the step has none
    size_t replyBytes = 0;      // its reply buffer, at most kReplyBytes: a longer reply fails (-6)
};

struct Step {
    int number;
    const char *name;
    Command command;
    const char *text;  // the command of a Fixed step
    unsigned work;     // Work bits
    const char *label; // the result line's label (kResultLine)
    Branch failed, positive, negative;
    SecondExchange second = {};
};

class StepProgram;

struct Table {
    Test test;                   // a loaded sequence's is Icc: its name says what it is
    std::span<const Step> steps; // steps[n].number == n, from 0 to the last working step
    bool showsCounts;            // counts() after every tick that ends
    bool resetsCountsOnStart;
    const char *startLine; // "%d" lines that frame a cycle's commands, or null
    const char *endLine;
    // A loaded sequence: its name (the reports' test name) and its program, which builds the
    // commands of Command::Program steps, judges their replies and fills their lines. Null for
    // the built-in tests, whose lines take the cycle number for "%d".
    const char *name = nullptr;
    StepProgram *program = nullptr;
    // Any failed exchange or track read with an error fails the cycle, not only a counted error
    // (the magnetic test, which counts none).
    bool anyFailureFailsCycle = false;
};

// What a loaded sequence adds to its steps: commands built from variables, replies judged by
// expectations, captured values and lines with variables. It owns everything the table points to.
class StepProgram {
  public:
    virtual ~StepProgram() = default;
    // The command of a Command::Program step in the cycle and what the log and the reports show
    // of it (empty: the command). False when it cannot be sent (too long for a frame, an APDU
    // that is not hex): the test halts.
    virtual bool build(const Step &step, int cycle, std::string_view *command,
                       std::string_view *shown) = 0;
    // The outcome of a reply of length > 0 bytes by the step's expectations.
    virtual Outcome judge(const Step &step, const char *reply, int length) = 0;
    // A reply of a repeated step (kPoll): whether it ends the repeat.
    virtual bool repeatEnds(const Step &step, const char *reply, int length) = 0;
    // The most commands a repeated step sends in a row: the limit-th reply in a row that does
    // not end the repeat goes on as negative.
    virtual int repeatLimit(const Step &step) = 0;
    // Captures of a reply into variables.
    virtual void take(const Step &step, const char *reply, int length) = 0;
    // A line of the table (a branch's line, the start and end lines) with its variables filled.
    virtual std::string text(const char *line, int cycle) = 0;
    // The pause after the step's exchange, in milliseconds (0: none).
    virtual int pauseMs(const Step &step) = 0;
    // The status words an APDU step accepts ("9000", "61xx"), in the order given; empty for a
    // step that judges its reply otherwise.
    virtual std::span<const std::string> statusWords(const Step &step) {
        (void)step;
        return {};
    }
};

const Table &TableOf(Test test);

// Values outside the working steps are idle ticks: one more, and 0 after 106.
constexpr int kLastIdleStep = 106;
// The reply buffer of every exchange of the tests.
constexpr size_t kReplyBytes = 512;

// The line a step writes for an outcome, filled with the cycle number; empty when none.
std::string StepLine(Test test, int step, Outcome outcome, int cycle);
// The lines that frame the RF commands of one cycle.
std::string StartLine(Test test, int cycle);
std::string EndLine(Test test, int cycle);

struct TickResult {
    bool halted = false; // the test stopped itself: the timer stays off
    bool idle = false;   // the tick was an idle tick
    int step = 0;        // the step value the tick ran
};

class Engine {
  public:
    // Runs test over link, which the caller keeps alive as long as the engine.
    Engine(Test test, State state, Sink &sink, Inputs &inputs, qlink::Connection &link);
    // Runs a table of its own (a loaded sequence), which the caller keeps alive as long as the
    // engine.
    Engine(const Table &table, State state, Sink &sink, Inputs &inputs, qlink::Connection &link);

    Test test() const { return table_.test; }
    const Table &table() const { return table_; }

    // The start action's own work (the RF test clears its counters); the caller then ticks.
    void start();
    // The stop action's work on the state: the step back to 0.
    void stop();
    // One timer tick: the work of the current step, or an idle tick.
    TickResult tick();

  private:
    // An exchange of the test on its connection, timed and reported to the sink: SendCommand,
    // then on 0 ReceiveResponse into reply. Returns the link's code.
    int exchange(int step, const char *stepName, const char *command, uint32_t length, char *reply,
                 size_t capacity, bool second, std::string_view shown = {},
                 Outcome *judged = nullptr);
    bool runStep(const Step &step);
    bool programBranch(const Step &step, Outcome outcome, const char *reply, int r);
    void runSecond(const Step &step);
    void line(const char *format);

    const Table &table_;
    State state_;
    Sink &sink_;
    Inputs &inputs_;
    qlink::Connection &link_;
    int repeats_ = 0; // replies in a row of the current repeated step that did not end it
};

} // namespace autotest
