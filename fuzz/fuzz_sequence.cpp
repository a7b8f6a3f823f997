// libFuzzer target: the sequence loader on any file, and what a loaded sequence makes of any
// reply. The input is a sequence file, optionally followed by a NUL byte and reply bytes that
// every step's reply judging, captures and repeat are run on. Checked: every problem has its
// place and message; a loaded table points only at its own steps, idle ticks or a halt; a built
// command fits a frame and what is shown of it has its length; a filled line stays bounded.
#include "fuzz/fuzz_check.h"
#include "link/link.h"
#include "sequence/sequence.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

void CheckBranch(const autotest::Branch &b) {
    // A halt, a step or the idle ticks after the steps, or the idle ticks of a long wait.
    FUZZ_CHECK(b.next == autotest::kHalt || (b.next >= 0 && b.next <= autotest::kLastIdleStep) ||
               (b.next < 0 && b.next >= autotest::kLastIdleStep + 1 - sequence::kMaxIdleTicks));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const size_t nul = input.find('\0');
    const std::string_view file = input.substr(0, nul);
    const std::string reply(nul == std::string_view::npos ? std::string_view("P1002")
                                                          : input.substr(nul + 1));

    std::vector<sequence::Diagnostic> problems;
    const std::unique_ptr<sequence::Sequence> s =
        sequence::LoadText(file, "f.toml", {{"key", "FFFFFFFFFFFF"}}, &problems);
    FUZZ_CHECK((s == nullptr) == !problems.empty());
    FUZZ_CHECK(problems.size() <= 100);
    for (const sequence::Diagnostic &d : problems) {
        FUZZ_CHECK(!d.message.empty());
        FUZZ_CHECK(d.line >= 0 && d.column >= 0);
    }
    if (!s)
        return 0;

    const autotest::Table &table = s->table();
    FUZZ_CHECK(!table.steps.empty() && table.steps.size() <= sequence::kMaxSteps);
    FUZZ_CHECK(table.program == s.get());
    // The engine's reply buffer bounds every reply it judges.
    const int length = int(std::min(reply.size(), autotest::kReplyBytes - 1));
    std::unique_ptr<char[]> bytes(new char[size_t(length) + 1]);
    std::memcpy(bytes.get(), reply.data(), size_t(length));
    bytes[size_t(length)] = '\0';
    for (const autotest::Step &step : table.steps) {
        FUZZ_CHECK(step.number == int(&step - table.steps.data()));
        CheckBranch(step.positive);
        CheckBranch(step.negative);
        CheckBranch(step.failed);
        if (step.command == autotest::Command::Fixed)
            FUZZ_CHECK(step.text && std::strlen(step.text) < 256);
        if (step.command == autotest::Command::Program) {
            std::string_view command, shown;
            if (s->build(step, 7, &command, &shown)) {
                FUZZ_CHECK(!command.empty() && command.size() <= LINK_MAX_COMMAND);
                FUZZ_CHECK(shown.empty() || shown.size() == command.size());
            }
        }
        if (step.command != autotest::Command::None && length > 0) {
            const autotest::Outcome o = s->judge(step, bytes.get(), length);
            FUZZ_CHECK(o != autotest::Outcome::Failed);
            s->take(step, bytes.get(), length);
            if (step.work & autotest::kPoll) {
                s->repeatEnds(step, bytes.get(), length);
                FUZZ_CHECK(s->repeatLimit(step) >= 1);
            }
        }
        for (const autotest::Branch *b : {&step.positive, &step.negative, &step.failed})
            if (b->line)
                FUZZ_CHECK(s->text(b->line, 7).size() <= sequence::kMaxLineBytes);
        FUZZ_CHECK(s->pauseMs(step) >= 0 && s->pauseMs(step) <= sequence::kMaxWaitMs);
    }
    return 0;
}
