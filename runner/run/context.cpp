// The command line as the reports show it, and the lines that name a run (reader, host,
// operator, command line, versions) at the top of its log.
#include "runner/run/context.h"
#include "link/port.h"
#include "protocol/mifare.h"
#include "runner/terminal/printable.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace runner {

namespace {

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

std::string CommandLineOf(int argc, const char *const *argv, const SecretTest &secret) {
    // The key as the window's log shows it: the command's letters, then a star per digit.
    const std::string masked = mifare::kLoadKeyLogText + 3;
    std::string line;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i] ? argv[i] : "";
        if (i > 0 && std::string_view(argv[i - 1] ? argv[i - 1] : "") == "--key")
            arg = masked;
        else if (arg.rfind("--key=", 0) == 0)
            arg = "--key=" + masked;
        else if (i > 0 && std::string_view(argv[i - 1] ? argv[i - 1] : "") == "--set" &&
                 arg.find('=') != std::string::npos &&
                 (!secret || secret(std::string_view(arg).substr(0, arg.find('=')))))
            // A secret value (or any, when which are secret is not known): only the name shown.
            arg = arg.substr(0, arg.find('=') + 1) + "***";
        else if (arg.rfind("--port=", 0) == 0)
            arg = "--port=" + qlink::PortNameToShow(std::string_view(arg).substr(7));
        else
            arg = qlink::PortNameToShow(arg); // a network port's user part: a password, maybe
        if (!line.empty())
            line += ' ';
        line += ShellQuoted(arg);
    }
    return line;
}

std::map<std::string, std::string> ShownValues(const std::map<std::string, std::string> &values,
                                               const SecretTest &secret) {
    std::map<std::string, std::string> shown;
    for (const auto &[name, value] : values)
        shown[name] = !secret || secret(name) ? "***" : value;
    return shown;
}

std::vector<std::string> SecretsOnCommandLine(int argc, const char *const *argv,
                                              const SecretTest &secret) {
    std::vector<std::string> found;
    auto add = [&found](std::string what) {
        if (std::find(found.begin(), found.end(), what) == found.end())
            found.push_back(std::move(what));
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] ? argv[i] : "";
        const std::string_view before = argv[i - 1] ? argv[i - 1] : "";
        if (arg.rfind("--key=", 0) == 0 || before == "--key")
            add("--key");
        else if (before == "--set" && arg.find('=') != std::string_view::npos && secret &&
                 secret(arg.substr(0, arg.find('='))))
            add("--set " + std::string(arg.substr(0, arg.find('='))));
    }
    return found;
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
    for (const auto &[what, file] :
         {std::pair{"rack file ", &c.rackFile}, std::pair{"sequence ", &c.sequenceFile}})
        if (*file)
            lines.push_back(what + (*file)->path + ", SHA-256 " +
                            ((*file)->sha256.empty() ? "unknown" : (*file)->sha256));
    if (!c.values.empty()) {
        std::string values = "values";
        for (const auto &[name, value] : c.values)
            values += " " + name + "=" + value;
        lines.push_back(values);
    }
    for (std::string &line : lines)
        line = PrintableText(line);
    return lines;
}

} // namespace runner
