#include "runner/options/rack_file.h"

#include "autotest/tomlscan.h"
#include "files/read.h"
#include "files/sha256.h"
#include "link/link.h"
#include "link/port.h"
#include "link/port_address.h"
#include "runner/options/option_parsers.h"
#include "runner/options/option_table.h"
#include "runner/run/exitstatus.h"

#include "runner/options/toml_values.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace runner {

namespace {

class Parser {
  public:
    Parser(const std::string &name, Rack *rack, std::string *error)
        : name_(name), rack_(rack), error_(error) {}

    bool parse(std::string_view text) {
        // The parser recurses once a level: a deeper file is refused before it runs.
        int deepLine = 0, deepColumn = 0;
        if (autotest::TomlTooDeep(text, autotest::kMaxTomlDepth, &deepLine, &deepColumn)) {
            *error_ = name_ + ":" + std::to_string(deepLine) + ":" + std::to_string(deepColumn) +
                      ": too deeply nested (more than " + std::to_string(autotest::kMaxTomlDepth) +
                      " levels)";
            return false;
        }
        toml::parse_result parsed = toml::parse(text, name_);
        if (!parsed) {
            // What the parser quotes from the file left out: it may be part of a key.
            const toml::parse_error &e = parsed.error();
            return fail(e.source(), autotest::TomlMessageWithoutValues(e.description()));
        }
        const toml::table &top = parsed.table();
        const toml::table *defaults = nullptr;
        const toml::array *readers = nullptr;
        for (const auto &[key, node] : top) {
            if (key == "defaults") {
                defaults = node.as_table();
                if (!defaults)
                    return fail(node.source(), "defaults is a table ([defaults])");
            } else if (key == "reader") {
                readers = node.as_array();
                if (!readers || !readers->is_array_of_tables())
                    return fail(node.source(), "reader is an array of tables ([[reader]])");
            } else {
                return fail(key.source(), "unknown table or key " + KeyName(key.str()) +
                                              " (a rack file has [defaults] and [[reader]])");
            }
        }
        if (defaults && !checkKeys(*defaults, false))
            return false;
        if (!readers || readers->empty())
            return fail(top.source(), "no [[reader]] table: a rack has at least one reader");
        if (readers->size() > kMaxRackReaders)
            return fail((*readers)[kMaxRackReaders].source(),
                        "more than " + std::to_string(kMaxRackReaders) + " readers");
        for (const toml::node &node : *readers)
            if (!reader(*node.as_table(), defaults))
                return false;
        return true;
    }

  private:
    bool fail(const toml::source_region &where, const std::string &message) {
        *error_ = name_ + ":" + std::to_string(where.begin.line) + ":" +
                  std::to_string(where.begin.column) + ": " + message;
        return false;
    }

    // A secret's file as a rack file names it: from the rack file's folder, but a bare name is a
    // service's credential where the service has them (as on the command line).
    std::string FromRackFolder(const std::string &file) const {
        if (file.empty() || file.front() == '/' || name_.find('/') == std::string::npos ||
            optionparse::IsCredentialName(file))
            return file;
        return name_.substr(0, name_.rfind('/') + 1) + file;
    }

    // Every key an option's (runner/options/option_table.h) and of its type; id and port only in a
    // reader.
    bool checkKeys(const toml::table &table, bool inReader) {
        for (const auto &[key, node] : table) {
            const std::string_view k = key.str();
            const OptionSpec *spec = FindRackKey(k);
            if (!spec)
                return fail(key.source(), "unknown key " + KeyName(k));
            if (k == "id" || k == "port") {
                if (!inReader)
                    return fail(key.source(), std::string(k) + " belongs to a [[reader]], not to "
                                                               "[defaults]");
                if (!text(node, k, nullptr))
                    return false;
                continue;
            }
            if (spec->kind == OptionKind::Pair) {
                // A sequence's variables: a table of strings, each a --set NAME=VALUE.
                const toml::table *values = node.as_table();
                if (!values)
                    return fail(node.source(),
                                std::string(k) + " must be a table of the sequence's values");
                for (const auto &[name, value] : *values)
                    if (!text(value, std::string(k) + "." + std::string(name.str()), nullptr))
                        return false;
                continue;
            }
            if (!OfKind(node, spec->kind))
                return fail(node.source(), std::string(k) + " must be " + KindName(spec->kind));
            if (spec->kind == OptionKind::Text && !text(node, k, nullptr))
                return false;
        }
        return true;
    }

    // A string value that has no NUL and fits the bound of an id; false with the message.
    bool text(const toml::node &node, std::string_view key, std::string *value) {
        const toml::value<std::string> *s = node.as_string();
        if (!s)
            return fail(node.source(), std::string(key) + " must be a string");
        const std::string &v = s->get();
        if (v.find('\0') != std::string::npos)
            return fail(node.source(), std::string(key) + " holds a NUL character");
        if (v.size() > 4096)
            return fail(node.source(), std::string(key) + " is longer than 4096 bytes");
        if (value)
            *value = v;
        return true;
    }

    // A key's value through its option's parser, refused as the key.
    bool value(const OptionSpec &spec, const OptionValue &v, std::string_view key, Options &o,
               const toml::source_region &where) {
        std::string why;
        return ApplyOption(spec, v, o, key, &why) || fail(where, why);
    }

    bool reader(const toml::table &table, const toml::table *defaults) {
        if (!checkKeys(table, true))
            return false;
        const toml::node *idNode = table.get("id");
        const toml::node *portNode = table.get("port");
        if (!idNode)
            return fail(table.source(), "a [[reader]] needs an id");
        RackReader r;
        std::string port;
        text(*idNode, "id", &r.id);
        // The rule of --id: the id is shown on terminals, in logs and in the metrics.
        if (HasControlCharacter(r.id))
            return fail(idNode->source(), "id holds a control character");
        if (!portNode)
            return fail(table.source(), "reader " + r.id + " needs a port");
        text(*portNode, "port", &port);
        port = qlink::PortNameToShow(port); // a user part is refused at open, never written
        if (r.id.size() > kMaxReaderIdBytes)
            return fail(idNode->source(),
                        "id is longer than " + std::to_string(kMaxReaderIdBytes) + " bytes");
        r.folder = FolderName(r.id);
        if (r.folder.empty())
            return fail(idNode->source(), "id " + r.id +
                                              " makes no folder name (empty, '.', "
                                              "'..' or ending in '.')");
        if (port.empty())
            return fail(portNode->source(), "port is empty");
        if (std::string why; !qlink::CheckShownPortName(port, &why))
            return fail(portNode->source(), "port: " + why);

        // The reader's own keys over the defaults.
        std::map<std::string, const toml::node *> keys;
        if (defaults)
            for (const auto &[key, node] : *defaults)
                keys[std::string(key.str())] = &node;
        for (const auto &[key, node] : table)
            if (key != "id" && key != "port")
                keys[std::string(key.str())] = &node;

        // A built-in test or a sequence file (relative to the rack file's folder), the reader's
        // own over the defaults'; a sequence's values from the defaults' and the reader's set
        // tables, the reader's winning name by name.
        const auto testKey = keys.find("test");
        const auto sequenceKey = keys.find("sequence");
        const bool ownTest = table.get("test") != nullptr, ownSequence = table.get("sequence");
        const bool useSequence = sequenceKey != keys.end() && (ownSequence || !ownTest);
        if (testKey == keys.end() && sequenceKey == keys.end())
            return fail(table.source(),
                        "reader " + r.id + " needs a test or a sequence (here or in [defaults])");
        if (ownTest && ownSequence)
            return fail(table.get("sequence")->source(),
                        "test and sequence exclude each other in a reader");
        const toml::node &what = *(useSequence ? sequenceKey : testKey)->second;
        Options &o = r.options;
        o.port = port;
        if (useSequence) {
            o.sequence = what.as_string()->get();
            if (o.sequence.empty())
                return fail(what.source(), "sequence is empty");
            if (o.sequence.front() != '/' && name_.find('/') != std::string::npos)
                o.sequence = name_.substr(0, name_.rfind('/') + 1) + o.sequence;
        }
        if (!useSequence && table.get("set"))
            return fail(table.source(), "reader " + r.id + " has set values but no sequence");
        if (!useSequence && !value(*FindRackKey("test"), ValueOf(what), "test", o, what.source()))
            return false;
        // A sequence's values, each a --set NAME=VALUE, and those from files (set_file, a path
        // from the rack file's folder); a refusal points at the sequence.
        if (!useSequence && table.get("set_file"))
            return fail(table.source(), "reader " + r.id + " has set_file values but no sequence");
        for (const char *pairs : {"set", "set_file"}) {
            std::map<std::string, std::string> values;
            for (const toml::table *t : {defaults, &table})
                if (const toml::table *set =
                        t && useSequence ? t->get_as<toml::table>(pairs) : nullptr)
                    for (const auto &[name, v] : *set)
                        values[std::string(name.str())] = v.as_string()->get();
            for (auto [name, v] : values) {
                if (std::string_view(pairs) == "set_file")
                    v = FromRackFolder(v);
                const std::string pair = name + "=" + v;
                OptionValue word;
                word.text = pair.c_str();
                if (!value(*FindRackKey(pairs), word, pairs, o, what.source()))
                    return false;
            }
        }
        for (const auto &[key, node] : keys) {
            if (key == "test" || key == "sequence" || key == "set" || key == "set_file")
                continue;
            const OptionSpec &spec = *FindRackKey(key);
            OptionValue given = ValueOf(*node);
            std::string file;
            if (key == "key_file" && given.text) {
                file = FromRackFolder(given.text);
                given.text = file.c_str();
            }
            if (!value(spec, given, key, o, node->source()))
                return false;
            // An RF option given (a flag: true) beside another test or a sequence.
            if (spec.rfOnly && (spec.kind != OptionKind::Flag || node->as_boolean()->get()) &&
                (useSequence || *o.test != autotest::Test::Rf))
                return fail(node->source(), RfOnlyRefusal(key, useSequence, true));
        }

        for (const RackReader &other : rack_->readers) {
            if (other.id == r.id)
                return fail(idNode->source(), "id " + r.id + " is given twice");
            if (Lower(other.folder) == Lower(r.folder))
                return fail(idNode->source(), "ids " + other.id + " and " + r.id +
                                                  " make one folder name, " + r.folder);
            if (SamePort(other.options.port, port))
                return fail(portNode->source(),
                            "readers " + other.id + " and " + r.id + " are on one port, " + port);
        }
        rack_->readers.push_back(std::move(r));
        return true;
    }

    static std::string Lower(std::string text) {
        for (char &c : text)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    // One port by name, by the path the link opens for it (COM1 is /dev/ttyS0, ttyUSB0 is
    // /dev/ttyUSB0), by the file that path leads to (a by-id link and its tty), or by the device
    // (two device nodes of one device).
    static bool SamePort(const std::string &a, const std::string &b) {
        if (a == b)
            return true;
        const std::string pa = OpenedPath(a), pb = OpenedPath(b);
        if (pa == pb)
            return true;
        namespace fs = std::filesystem;
        std::error_code ea, eb;
        const fs::path ca = fs::canonical(fs::path(pa), ea), cb = fs::canonical(fs::path(pb), eb);
        if (!ea && !eb && ca == cb)
            return true;
#ifndef _WIN32
        struct stat sa {
        }, sb{};
        if (::stat(pa.c_str(), &sa) == 0 && ::stat(pb.c_str(), &sb) == 0 && S_ISCHR(sa.st_mode) &&
            S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev)
            return true;
#endif
        return false;
    }

    // The path the link opens for a port name (CommPortPath); on Windows, where device names
    // ignore case, in upper case.
    static std::string OpenedPath(const std::string &name) {
        char path[LINK_PORT_PATH_BUFFER];
        std::string opened = CommPortPath(name.c_str(), path, sizeof path) ? path : name;
#ifdef _WIN32
        if (!qlink::IsNetworkPortName(opened))
            for (char &c : opened)
                c = char(std::toupper(static_cast<unsigned char>(c)));
#endif
        return opened;
    }

    const std::string &name_;
    Rack *rack_;
    std::string *error_;
};

// The file's bytes, at most kMaxRackFileBytes, without following a link at its name and without
// waiting on a FIFO; false with "path: reason".
bool ReadRackFile(const std::string &path, std::string *text, std::string *error) {
    files::ReadFailure failure;
    if (files::ReadRegularFile(path, kMaxRackFileBytes, text, &failure))
        return true;
    *error = path + ": " +
             (failure.fault == files::ReadFault::TooLarge
                  ? "larger than " + std::to_string(kMaxRackFileBytes / 1024) + " KiB"
                  : failure.reason);
    return false;
}

} // namespace

std::string FolderName(std::string_view id) {
    std::string folder;
    for (const char c : id)
        folder +=
            (static_cast<unsigned char>(c) < 128 && std::isalnum(static_cast<unsigned char>(c))) ||
                    c == '.' || c == '-' || c == '_'
                ? c
                : '_';
    if (folder.empty() || folder == "." || folder == ".." || folder.back() == '.')
        return {};
    return folder;
}

bool ParseRack(std::string_view text, const std::string &name, Rack *rack, std::string *error) {
    rack->readers.clear();
    if (text.size() > kMaxRackFileBytes) {
        *error = name + ": larger than " + std::to_string(kMaxRackFileBytes / 1024) + " KiB";
        return false;
    }
    return Parser(name, rack, error).parse(text);
}

bool LoadRack(const std::string &path, Rack *rack, std::string *error) {
    std::string text;
    if (!ReadRackFile(path, &text, error) || !ParseRack(text, path, rack, error))
        return false;
    rack->sha256 = files::Sha256Hex(text); // of the bytes parsed, not read again later
    return true;
}

} // namespace runner
