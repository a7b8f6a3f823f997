// What a run is about beside its statistics: the reader it was on, the host, the operator, the
// command line and the versions, as the reports, the log and the summary name them. No Qt.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

struct Versions {
    std::string runner;
    std::string compiler;
};

// Which reader a run was on, as far as it is known.
struct ReaderInfo {
    std::string id;        // the operator's name for it (rack file `id`; single runs: --id, else
                           // the port as given)
    std::string port;      // the port as given (device path, by-id name or rfc2217:// URL)
    std::string device;    // the device it resolved to ("" when not a local device)
    std::string byIdPath;  // its /dev/serial/by-id name where one points at it, else ""
    std::string usbSerial; // the USB serial number where known, else ""
    std::string initReply; // the reader's reply to the init command
};

// A file a run was made from: its path as given and the SHA-256 of the bytes that were loaded
// (files/sha256.h), not of what is at the path later.
struct SourceFile {
    std::string path;
    std::string sha256; // "" when it could not be computed
};

// Whether a sequence's variable is secret, by its name; empty when no sequence is known.
using SecretTest = std::function<bool(std::string_view name)>;

// Everything about a run that is not a statistic.
struct RunContext {
    ReaderInfo reader;
    std::string host;         // gethostname
    std::string operatorName; // --operator, "" when not given
    std::string commandLine;  // argv joined (keys masked as the window masks them)
    Versions versions;        // runner and compiler versions
    std::optional<double> maxErrorRate;
    // The run had a bound (--cycles or --duration): a signal that ended it cut it short. A run
    // without one ends by a signal as planned.
    bool bounded = false;
    std::optional<SourceFile> sequenceFile; // --sequence, a rack reader's sequence
    std::optional<SourceFile> rackFile;     // --rack
    // The sequence's values given from outside (--set, a rack file's set), ShownValues.
    std::map<std::string, std::string> values;
};

// id and port as given, and what the system says about the port: the device it resolves to, its
// /dev/serial/by-id name and its USB serial number, each "" when not known
// (runner/run/reader_info.cpp).
ReaderInfo ResolveReader(const std::string &id, const std::string &port);

// The host's name, "" when the system gives none.
std::string HostName();

// argv joined with spaces, each argument quoted where the shell would need it, the values of
// --key and --key-b masked as the window masks a key, and each --set value of a variable secret
// says is secret as "***". Without secret (no sequence known) every --set value is masked: a
// value cannot be shown without knowing it is not a secret.
std::string CommandLineOf(int argc, const char *const *argv, const SecretTest &secret = {});

// The secrets argv itself holds, which every local user can read while the program runs
// (/proc/PID/cmdline): "--key", and "--set NAME" for each NAME secret says is one. Each is
// named once, for a warning that points at --key-file and --set-file.
std::vector<std::string> SecretsOnCommandLine(int argc, const char *const *argv,
                                              const SecretTest &secret);

// values as the reports show them: a secret one (or every one, without secret) as "***".
std::map<std::string, std::string> ShownValues(const std::map<std::string, std::string> &values,
                                               const SecretTest &secret);

// The lines naming the run (reader, host, operator, command line, versions) that open the log
// and the summary on standard output. Not in the CSV: its format is a header row and then one
// row per cycle, which a comment line would break for its readers. Each line is printable text
// (no control characters).
std::vector<std::string> HeaderLines(const RunContext &context);

} // namespace runner
