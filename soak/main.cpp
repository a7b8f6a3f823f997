// quilmark-soak: a shift of auto tests in a few minutes. The real window runs offscreen against
// the simulated reader in this process; each of the three auto tests (magnetic, ICC, RF) runs for
// thousands of cycles with its timer's tick called directly in a loop, while the reader misbehaves
// on purpose: seeded faults on single commands (no ACK, NAK, bad BCC, cut frames, delays shorter
// and longer than the link's waits, overlong replies, refusals), a random layer of the simulator
// on top, bad magnetic tracks, and a card that keeps the status poll waiting for a while.
//
// After every tick the soak works out, from the simulator's fault log and the bytes the link read,
// what the tick had to do: which lines the log must have gained, which counters must have moved,
// which step comes next, which command bytes must have gone out, and what the page must show of
// the reply. Any difference is reported and makes the exit status 1. It also checks that the
// message log stays within its per-line memory budget and that the process's memory stays flat.
//
//   quilmark-soak [--cycles N] [--seed S] [--tests mag,icc,rf] [--fault-rate R]
//                 [--random-rate R] [-v]
#include "console/Unit1.h"
#include "console/vcl.h"
#include "link/link.h"
#include "link/link_testing.h"
#include "sim/simulator.h"
#include "soak/soak.h"

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#ifdef QM_SOAK_ASAN
// A small quarantine, so freed blocks are reused and the resident size can level off.
extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=4:detect_leaks=0";
}
#endif

int main(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--cycles")
            options.cycles = std::strtol(value().c_str(), nullptr, 10);
        else if (arg == "--seed")
            options.seed = std::strtoull(value().c_str(), nullptr, 10);
        else if (arg == "--fault-rate")
            options.faultRate = std::strtod(value().c_str(), nullptr);
        else if (arg == "--random-rate")
            options.randomRate = std::strtod(value().c_str(), nullptr);
        else if (arg == "--tests") {
            options.tests.clear();
            std::istringstream in(value());
            std::string name;
            while (std::getline(in, name, ','))
                options.tests.push_back(name);
        } else if (arg == "-v")
            options.verbose = true;
        else {
            std::fprintf(stderr,
                         "usage: quilmark-soak [--cycles N] [--seed S] [--tests mag,icc,rf] "
                         "[--fault-rate R] [--random-rate R] [-v]\n");
            return 2;
        }
    }
    for (const std::string &t : options.tests)
        if (t != "mag" && t != "icc" && t != "rf") {
            std::fprintf(stderr, "unknown test %s (mag, icc, rf)\n", t.c_str());
            return 2;
        }
    if (options.cycles < 1 || options.faultRate < 0 || options.faultRate > 1 ||
        options.randomRate < 0 || options.randomRate > 1) {
        std::fprintf(stderr, "--cycles must be 1 or more, the rates from 0 to 1\n");
        return 2;
    }

    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The user's own settings stay out of the soak: the window starts with the built-in key.
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, settings.path());

    qsim::Simulator sim;
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    RecordingPort port;
    LinkUsePort(&port);
    LinkSetExchangeTimeouts({kLinkWaitMs, kLinkWaitMs});
    AutoTestWaitMs = 0;
    SetErrorBoxHook([](const QString &text) {
        std::fprintf(stderr, "error box: %s\n", text.toLocal8Bit().constData());
    });

    const auto begin = std::chrono::steady_clock::now();
    int status = 0;
    {
        TForm1 form({QString::fromStdString(sim.slavePath()), QStringLiteral("9600")});
        Form1 = &form;
        if (!form.ButtonDisConnect->isEnabled()) {
            std::fprintf(stderr, "could not connect to the simulator\n");
            return 1;
        }
        Soak soak(options, sim, port, form);
        for (const std::string &test : options.tests)
            soak.run(test);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        soak.report();
        std::printf("time: %.1f s, seed %" PRIu64 "\n", seconds, options.seed);
        status = soak.ok() ? 0 : 1;
        Form1 = nullptr;
    }
    CommClose();
    LinkUsePort(nullptr);
    std::printf("%s\n", status == 0 ? "soak: PASS" : "soak: FAIL");
    return status;
}
