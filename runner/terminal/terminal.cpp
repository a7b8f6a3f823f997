/*
 * Builds the texts the runner shows a person: complaints, the progress line and the closing
 * summary. ProgressLine only returns its text, and the console decides where and how to draw it,
 * while Complain and PrintSummary write directly. Names, paths and reasons pass through
 * PrintableText on their way out, so a line feed inside one cannot break a line.
 */
#include "runner/terminal/terminal.h"

#include "runner/run/context.h"

#include <algorithm>
#include <cstdio>

namespace runner {

namespace {

// Seconds as H:MM:SS.
std::string Clock2(double seconds) {
    // Fractions are cut, not rounded, and hours do not wrap at a day: 3725.9 gives 1:02:05 and
    // 90000 gives 25:00:00.
    const long long s = static_cast<long long>(seconds);
    char text[32];
    snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    return text;
}

} // namespace

void Complain(const std::string &message) {
    std::fprintf(stderr, "quilmark-autotest: %s\n", PrintableText(message).c_str());
}

// Splits at line feeds and escapes each piece by itself, so only the separators survive. Empty
// lines and a final line feed are kept.
std::string PrintableLines(std::string_view text) {
    std::string lines;
    for (size_t start = 0;;) {
        const size_t end = text.find('\n', start);
        // On the last line end is npos; the length is then larger than what is left, and substr
        // stops at the end of the text.
        lines += PrintableText(text.substr(start, end - start));
        if (end == std::string_view::npos)
            return lines;
        lines += '\n';
        start = end + 1;
    }
}

std::string ProgressLine(const RunStats &stats, const Progress &p) {
    const double elapsed = p.elapsedSeconds;
    // An open cycle is not yet in stats.cycles: with 4 counted and one under way the line says
    // cycle 5.
    std::string line = "cycle " + std::to_string(stats.cycles + (p.cycleOpen ? 1 : 0));
    if (p.cycles) {
        line += '/';
        line += std::to_string(p.cycles);
    }
    char text[160];
    snprintf(text, sizeof text, "  errors %llu (%.2f %%)  %.1f exch/s  elapsed %s",
             static_cast<unsigned long long>(stats.failedCycles), stats.errorRate(),
             stats.exchangesPerSecond(elapsed), Clock2(elapsed).c_str());
    line += text;
    // Negative means no estimate, and the ETA is then left out.
    double eta = -1;
    // Needs one counted cycle, or the mean would divide by zero. With 20 of 100 cycles done in 60
    // s, the mean is 3 s and the 80 left give 240 s.
    if (p.cycles && stats.cycles)
        eta = elapsed / double(stats.cycles) * double(p.cycles - stats.cycles);
    // With both bounds the nearer one counts: if --duration leaves 120 s, the 240 s above become
    // 120. Past the duration the result is negative and no ETA is shown.
    if (p.durationSeconds > 0)
        eta = eta < 0 ? p.durationSeconds - elapsed : std::min(eta, p.durationSeconds - elapsed);
    if (eta >= 0)
        line += "  ETA " + Clock2(eta);
    if (stats.disconnections)
        line += "  disconnections " + std::to_string(stats.disconnections);
    if (p.waitingFor)
        line += "  waiting for the port " + Clock2(*p.waitingFor);
    return line;
}

void PrintSummary(const RunStats &s, const RunContext &context, const Verdict &verdict) {
    std::printf("quilmark-autotest: %s: %s\n", verdict.pass ? "PASS" : "FAIL",
                PrintableText(verdict.reason).c_str());
    for (const std::string &line : HeaderLines(context))
        std::printf("%s\n", line.c_str());
    std::printf("quilmark-autotest: %s on %s at %d baud, ended by %s\n",
                PrintableText(s.test).c_str(), PrintableText(s.port).c_str(), s.baud,
                StopReasonName(s.stopReason));
    std::printf("cycles %llu, failed %llu (%.2f %%), test errors %llu, outages %llu, halts %llu, "
                "no card %llu, disconnections %llu, downtime %.1f s\n",
                static_cast<unsigned long long>(s.cycles),
                static_cast<unsigned long long>(s.failedCycles), s.errorRate(),
                static_cast<unsigned long long>(s.testErrors),
                static_cast<unsigned long long>(s.outages),
                static_cast<unsigned long long>(s.halts), static_cast<unsigned long long>(s.noCard),
                static_cast<unsigned long long>(s.disconnections), s.downtimeSeconds);
    std::printf("exchanges %llu in %.1f s (%.1f/s); cycle p50 %.1f ms, p99 %.1f ms\n",
                static_cast<unsigned long long>(s.exchanges), s.elapsedSeconds,
                s.exchangesPerSecond(s.elapsedSeconds),
                double(s.cycleDuration.percentile(0.5)) / 1000,
                double(s.cycleDuration.percentile(0.99)) / 1000);
    // The widths pad but never cut, so a long name pushes its row out of line instead of losing
    // text.
    for (const StepStats &st : s.steps) {
        std::printf("  %-10s %-16s %8llu sent %8llu positive %6llu refused %6llu failed  "
                    "p50 %.2f ms  p99 %.2f ms\n",
                    PrintableText(st.name).c_str(), PrintableText(st.command).c_str(),
                    static_cast<unsigned long long>(st.attempts),
                    static_cast<unsigned long long>(st.positive),
                    static_cast<unsigned long long>(st.negative),
                    static_cast<unsigned long long>(st.failed()),
                    double(st.latency.percentile(0.5)) / 1000,
                    double(st.latency.percentile(0.99)) / 1000);
    }
    if (s.magnetic())
        for (size_t t = 0; t < s.tracks.size(); ++t)
            std::printf("  track %zu: %llu good, %llu errors\n", t + 1,
                        static_cast<unsigned long long>(s.tracks[t].good),
                        static_cast<unsigned long long>(s.tracks[t].errors));
    // Standard output may be buffered when it is a pipe or a file; this pushes the summary out
    // before returning.
    std::fflush(stdout);
}

} // namespace runner
