// The run's verdict and the lines that name a run (reader, host, operator, command line,
// versions) at the top of its log and CSV.
#include "protocol/mifare.h"
#include "runner/report_text.h"
#include "runner/reports.h"

#include <csignal>

namespace runner {

namespace {

// A rate as the reports show it: two decimals.
std::string Percent(double rate) {
    return Fixed(rate, 2) + " %";
}

// A limit as the operator gave it: no trailing zeros ("5 %", "0.5 %").
std::string Limit(double rate) {
    std::string text = Fixed(rate, 6);
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.')
        text.pop_back();
    return text + " %";
}

// An argument as a POSIX shell would read it back: as it is when it holds only characters no
// shell treats specially, else in single quotes.
std::string ShellQuoted(const std::string &arg) {
    bool plain = !arg.empty();
    for (const char c : arg) {
        const auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || std::string_view("-_./:=@%+,").find(c) != std::string_view::npos))
            plain = false;
    }
    if (plain)
        return arg;
    std::string quoted = "'";
    for (const char c : arg)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

Verdict VerdictOf(const RunStats &stats, const RunContext &context, bool connected) {
    const std::string rate = "error rate " + Percent(stats.errorRate());
    if (!connected)
        return {
            false,
            std::string("no connection to the reader: ") +
                (stats.stopReason == StopReason::None ? "port" : StopReasonName(stats.stopReason))};
    switch (StopReasonOf(stats.stopReason).status) {
    case kExitPort:
        return {false, std::string("stopped: ") + StopReasonName(stats.stopReason)};
    case kExitErrors:
        return {false, "stopped: stop-on-error after " + std::to_string(stats.failedCycles) +
                           " failed of " + std::to_string(stats.cycles) + " cycles"};
    default:
        break;
    }
    if (stats.stopReason == StopReason::Signal && context.bounded)
        return {false, std::string("stopped by ") +
                           (stats.signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                           " before the planned end, after " + std::to_string(stats.cycles) +
                           " cycles (" + rate + ")"};
    if (context.maxErrorRate) {
        if (stats.errorRate() > *context.maxErrorRate)
            return {false, rate + " over the limit of " + Limit(*context.maxErrorRate) + " (" +
                               std::to_string(stats.failedCycles) + " of " +
                               std::to_string(stats.cycles) + " cycles failed)"};
        return {true, rate + " within " + Limit(*context.maxErrorRate)};
    }
    return {true, rate + " (no limit given)"};
}

std::string CommandLineOf(int argc, const char *const *argv) {
    // The key as the window's log shows it: the command's letters, then a star per digit.
    const std::string masked = mifare::kLoadKeyLogText + 3;
    std::string line;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i] ? argv[i] : "";
        if (i > 0 && std::string_view(argv[i - 1] ? argv[i - 1] : "") == "--key")
            arg = masked;
        else if (arg.rfind("--key=", 0) == 0)
            arg = "--key=" + masked;
        if (!line.empty())
            line += ' ';
        line += ShellQuoted(arg);
    }
    return line;
}

std::vector<std::string> HeaderLines(const RunContext &c) {
    const ReaderInfo &r = c.reader;
    std::string reader = "reader " + r.id + " on " + r.port;
    if (!r.device.empty() && r.device != r.port)
        reader += " (" + r.device + ")";
    if (!r.byIdPath.empty() && r.byIdPath != r.port)
        reader += ", by-id " + r.byIdPath;
    if (!r.usbSerial.empty())
        reader += ", USB serial " + r.usbSerial;
    std::vector<std::string> lines = {
        reader,
        "host " + c.host + (c.operatorName.empty() ? "" : ", operator " + c.operatorName),
        "command line " + c.commandLine,
        "quilmark-autotest " + c.versions.runner + ", " + c.versions.compiler,
    };
    for (std::string &line : lines)
        line = PrintableText(line);
    return lines;
}

} // namespace runner
