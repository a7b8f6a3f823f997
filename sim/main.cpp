// quilmark-sim: the simulated reader on a pseudo-terminal. Prints the slave's path and serves
// until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>

#include "sim/simulator.h"
#include "sim/words.h"

namespace {

const char kUsage[] =
    "usage: quilmark-sim [options]\n"
    "Plays the card reader on a pseudo-terminal, prints the terminal's path and serves until\n"
    "SIGINT or SIGTERM.\n"
    "\n"
    "  --link PATH        also publish the terminal under this symbolic link\n"
    "  --pace BAUD        send and take every byte no faster than this line rate\n"
    "  -v, --verbose      trace every frame on standard error\n"
    "  --trace FILE       trace every frame into FILE\n"
    "  --control PATH     take control commands on this UNIX socket (one line in, one out)\n"
    "  --fault SPEC       inject a fault, as the control command \"fault SPEC\" (repeatable)\n"
    "  --tracks FILE      the magnetic card's three tracks, one line each\n"
    "  --polls N          status polls after an entry before the card is in place (default 2)\n"
    "  --auto-reinsert    hand an ejected card back at the next entry\n"
    "  -h, --help         show this text\n"
    "  --version          show the version\n";

// Status 2 marks a bad command line, apart from the 1 that main() returns for a failed start.
int Usage(const char *error) {
    std::fprintf(stderr, "quilmark-sim: %s\n%s", error, kUsage);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    // Blocked from the start, so a signal that comes early waits for sigwait below; the serving
    // thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Without this, writing to a pipe or socket whose other end has closed would kill the process;
    // with it the write fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    qsim::SimOptions options;
    std::vector<std::string> faults;
    // For tracks and polls, empty means not given; the option loop refuses empty values, so the
    // two cannot be confused.
    std::string tracks;
    std::string polls;
    bool reinsert = false;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        // Splits at the first equals sign, so --link=a=b gives the value "a=b". Options with a
        // single dash are left whole.
        if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            value = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
            hasValue = true;
        }
        // i is captured by reference, so taking the next word also makes the loop skip it. That
        // word is taken even when it begins with a dash.
        auto takeValue = [&]() -> bool {
            if (hasValue)
                return true;
            if (i + 1 >= argc)
                return false;
            value = argv[++i];
            return true;
        };
        // Acts at once, so a bad option earlier on the line is reported instead, and later ones
        // are not looked at.
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("quilmark-sim %s\n", QM_VERSION);
            return 0;
        } else if (arg == "-v" || arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--auto-reinsert") {
            reinsert = true;
        } else if (arg == "--link" || arg == "--trace" || arg == "--control" || arg == "--fault" ||
                   arg == "--tracks" || arg == "--polls" || arg == "--pace") {
            if (!takeValue() || value.empty())
                return Usage((arg + " needs a value").c_str());
            // Only --pace is left at the end of this chain, so a value that is not a number, is
            // above 4000000 or is below kMinPaceBaud falls to the last branch and ends the
            // program.
            if (arg == "--link")
                options.linkPath = value;
            else if (arg == "--trace")
                options.traceFile = value;
            else if (arg == "--control")
                options.controlPath = value;
            else if (arg == "--fault")
                faults.push_back(value);
            else if (arg == "--tracks")
                tracks = value;
            else if (arg == "--polls")
                polls = value;
            else if (auto baud = qsim::ParseUint(value, 4000000);
                     baud && *baud >= qsim::kMinPaceBaud)
                options.paceBaud = *baud;
            else
                return Usage("--pace takes a baud rate from 50 to 4000000");
        } else {
            return Usage(("unknown option " + arg).c_str());
        }
    }

    // From here on options become lines of the control language. The reinsert line is sent either
    // way, and faults keep their command-line order: --fault "badbcc always" becomes "fault badbcc
    // always". The polls, tracks and fault texts are not checked here.
    options.startupControl.push_back(reinsert ? "reinsert on" : "reinsert off");
    if (!polls.empty())
        options.startupControl.push_back("polls " + polls);
    if (!tracks.empty())
        options.startupControl.push_back("mag tracks " + tracks);
    for (const std::string &fault : faults)
        options.startupControl.push_back("fault " + fault);

    options.controllingTerminal = true; // SIGHUP, when it comes, ends the program as SIGTERM does
    qsim::Simulator simulator(options);
    std::string error;
    if (!simulator.start(&error)) {
        std::fprintf(stderr, "quilmark-sim: %s\n", error.c_str());
        return 1;
    }
    // Printed only after a successful start, so a script can wait for this line. stdout is
    // normally fully buffered on a pipe, and without the flush the path would sit in the buffer
    // while main() sleeps in sigwait().
    std::printf("%s\n", simulator.slavePath().c_str());
    std::fflush(stdout);

    int signal = 0;
    // Takes the signal synchronously, so stop() runs as ordinary code and not inside a signal
    // handler.
    sigwait(&signals, &signal);
    simulator.stop();
    return 0;
}
