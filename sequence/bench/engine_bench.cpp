// The engine's own cost per exchange for a built-in test and for its sequence file, without a
// reader or a line: the ICC and the RF test, each from its table and from its file, over the link's
// in-memory port, which answers every command at once from a script of replies (card in place at
// the first poll), so what is timed is the engine, the link's framing and, for the file, its
// program (commands, judging, lines).
//
//   engine_bench [cycles, default 200000] [rounds, default 5]
//
// Rounds of each alternate; the best processor time per exchange of each and their difference
// are printed. Build in Release for figures.
#include "autotest/engine.h"
#include "link/connection.h"
#include "link/link.h"
#include "link/port_memory.h"
#include "link/tests/frames.h"
#include "sequence/sequence.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

class Quiet final : public autotest::Sink, public autotest::Inputs {
  public:
    uint64_t exchanges = 0;
    void testLine(std::string_view) override {}
    void resultLine(const char *, int) override {}
    void hostLines(const char *, size_t, const char *, size_t) override {}
    void replyMemo(std::string_view) override {}
    void dataField(std::string_view) override {}
    void feedSpeed(float) override {}
    void counts(int, int) override {}
    void wait() override {}
    void exchanged(const autotest::ExchangeRecord &) override { ++exchanges; }
    std::string keyText() override { return "7A 3C 95 E1 D0 4B"; }
    int blockNumber() override { return 4; }
    bool keyB() override { return false; }
    void readTracks(const char *, int) override {}
};

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A test's replies for one cycle, all positive, the card in place at the first poll.
struct Script {
    const char *name;
    autotest::Test test;
    const char *file;
    std::vector<const char *> replies;
};

const Script kScripts[] = {
    // Entry, poll, power on (an answer to reset), power down, eject.
    {"ICC",
     autotest::Test::Icc,
     QM_SEQUENCE_DIR "/builtin/icc.toml",
     {"P2200", "P1002", "P81003B59110080", "P8000", "P3000"}},
    // Entry, poll, the Mifare chain (the serial captured and sent twice, the key masked), eject.
    {"RF",
     autotest::Test::Rf,
     QM_SEQUENCE_DIR "/builtin/rf.toml",
     {"P2200", "P1002", "P8800", "PQ1000400", "PQ2001A2B3C4D", "PQ30008", "PQ500", "PQ700",
      "PQ800000102030405060708090A0B0C0D0E0F", "P8800", "P3000"}},
};

std::string CycleScript(const Script &script) {
    std::string s;
    for (const char *reply : script.replies)
        s += linktest::kAck + linktest::Frame(reply);
    return s;
}

// Microseconds of processor time per exchange over cycles of table.
double Run(const autotest::Table &table, const Script &s, long cycles, uint64_t *exchanges) {
    qlink::MemoryPort port;
    port.setTracing(false);
    qlink::Connection link(port);
    if (link.CommOpen("mem", 9600) != LINK_OK)
        return -1;
    int step = 0, counted = 0, errors = 0;
    char serial[8] = {};
    Quiet quiet;
    autotest::Engine engine(table, {step, counted, errors, serial}, quiet, quiet, link);
    const std::string script = CycleScript(s);
    const double start = CpuSeconds();
    for (long c = 0; c < cycles; ++c) {
        port.feed(script);
        // The cycle's steps and its idle ticks, back to the first step.
        do
            engine.tick();
        while (step != 0);
        port.clearWritten();
    }
    const double seconds = CpuSeconds() - start;
    *exchanges = quiet.exchanges;
    if (errors != 0 || quiet.exchanges != uint64_t(cycles) * s.replies.size()) {
        std::fprintf(stderr, "engine_bench: the run went wrong (%d errors, %llu exchanges)\n",
                     errors, static_cast<unsigned long long>(quiet.exchanges));
        return -1;
    }
    return seconds * 1e6 / double(quiet.exchanges);
}

} // namespace

int main(int argc, char **argv) {
    const long cycles = argc > 1 ? std::atol(argv[1]) : 200000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (cycles <= 0 || rounds <= 0) {
        std::fprintf(stderr, "engine_bench: usage: engine_bench [cycles] [rounds]\n");
        return 2;
    }
    for (const Script &s : kScripts) {
        std::vector<sequence::Diagnostic> problems;
        const auto file = sequence::Load(s.file, {}, &problems);
        if (!file) {
            for (const auto &p : problems)
                std::fprintf(stderr, "%s\n", p.text().c_str());
            return 1;
        }
        double best[2] = {1e9, 1e9};
        uint64_t exchanges = 0;
        for (int r = 0; r < rounds; ++r) {
            const double builtin = Run(autotest::TableOf(s.test), s, cycles, &exchanges);
            const double sequence = Run(file->table(), s, cycles, &exchanges);
            if (builtin < 0 || sequence < 0)
                return 1;
            best[0] = std::min(best[0], builtin);
            best[1] = std::min(best[1], sequence);
        }
        std::printf("%s test over the memory port, %llu exchanges a run, best of %d runs: built-in "
                    "%.3f us, from its file %.3f us processor time per exchange (%+.1f %%)\n",
                    s.name, static_cast<unsigned long long>(exchanges), rounds, best[0], best[1],
                    (best[1] / best[0] - 1) * 100);
    }
    return 0;
}
