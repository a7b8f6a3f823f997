// Appends ten million Host lines to the message log and prints the time per line of the first
// and of the last million, and the bytes per line (the store's own allocation and the growth of
// the process's resident set).
#include "console/messagelog.h"

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * 4096;
}

} // namespace

int main(int argc, char *argv[]) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    constexpr long kLines = 10'000'000;
    constexpr long kMillion = 1'000'000;

    MessageLog log;
    log.resize(617, 209);
    const size_t rssBefore = residentBytes();
    const QString prefixes[2] = {QStringLiteral("    Host ==>  : "),
                                 QStringLiteral("    Host <==  : ")};
    const QString texts[2] = {QStringLiteral("C0032403000000"),
                              QStringLiteral("P0000SIM-READER-1.0")};

    double firstUs = 0, lastUs = 0;
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < kLines; ++i) {
        log.append(prefixes[i & 1] + texts[i & 1]);
        if ((i + 1) % kMillion == 0) {
            const auto now = std::chrono::steady_clock::now();
            const double us = std::chrono::duration<double, std::micro>(now - start).count();
            if (i + 1 == kMillion)
                firstUs = us / kMillion;
            if (i + 1 == kLines)
                lastUs = us / kMillion;
            start = now;
        }
    }
    QApplication::processEvents(); // the coalesced view update and one repaint
    const size_t rssAfter = residentBytes();

    std::printf("lines                     %ld\n", kLines);
    std::printf("first million             %.3f us/line\n", firstUs);
    std::printf("last million              %.3f us/line (%.2f x first)\n", lastUs,
                lastUs / firstUs);
    std::printf("store bytes per line      %.1f (allocated by the line store)\n",
                double(log.store().allocatedBytes()) / kLines);
    std::printf("RSS growth per line       %.1f (resident set, whole process)\n",
                double(rssAfter - rssBefore) / kLines);
    return 0;
}
