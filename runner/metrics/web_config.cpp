/*
 * Reads the YAML web configuration into a WebConfig: the TLS settings and the users with their
 * bcrypt hashes. LoadWebConfig reads and parses the file, then Reader walks the tree, one method
 * per kind of node, and stops at the first problem with a "FILE:LINE: reason" message. Unknown,
 * unsupported and repeated keys are errors, so a typing mistake can't silently switch a setting
 * off. Findings that don't prevent a start go to warnings. Certificates and keys are only checked
 * for existence here; their contents are read when the TLS context is made.
 */
#include "runner/metrics/web_config.h"

#include "files/read.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

#include <sys/stat.h>

namespace runner {

namespace {

// What the exporter toolkit takes and this program does not (yet): named as such, not as unknown.
constexpr std::string_view kNotTaken[] = {"http_server_config",          "cipher_suites",
                                          "curve_preferences",           "max_version",
                                          "prefer_server_cipher_suites", "client_allowed_sans"};

// Holds a reference to the path and the caller's error pointer, so it must not outlive the
// LoadWebConfig call that creates it.
struct Reader {
    const std::string &path;
    std::string folder; // where relative paths start: the file's own folder, with its '/'
    std::string *error;

    // Marks count lines from 0, so a node on the third line (mark 2) is reported as ":3:". The
    // result is always false, which lets callers write return fail(...).
    bool fail(const YAML::Node &at, const std::string &why) {
        *error = path + ":" + std::to_string(at.Mark().line + 1) + ": " + why;
        return false;
    }

    // The mapping's keys, each once and each one of known; the keys in order with their nodes.
    bool keys(const YAML::Node &map, std::initializer_list<std::string_view> known,
              std::vector<std::pair<std::string, YAML::Node>> *out) {
        // A key with nothing after it is null and not a map, so an empty tls_server_config is
        // refused here.
        if (!map.IsMap())
            return fail(map, "a mapping of keys to values is expected here");
        std::set<std::string> seen;
        for (const auto &entry : map) {
            if (!entry.first.IsScalar())
                return fail(entry.first, "a key is a plain word");
            const std::string key = entry.first.Scalar();
            // Tested before the known keys, so that a setting the exporter toolkit has gets the
            // more helpful message.
            if (std::find(std::begin(kNotTaken), std::end(kNotTaken), key) != std::end(kNotTaken))
                return fail(entry.first, key + " is not supported by this program");
            if (std::find(known.begin(), known.end(), key) == known.end())
                return fail(entry.first, "unknown key " + key);
            if (!seen.insert(key).second)
                return fail(entry.first, key + " given twice");
            out->emplace_back(key, entry.second);
        }
        return true;
    }

    // Refuses a missing value (null), an empty string, a list and a mapping alike, so on success
    // out is never empty.
    bool text(const YAML::Node &value, const std::string &key, std::string *out) {
        if (!value.IsScalar() || value.Scalar().empty())
            return fail(value, key + " needs a value");
        *out = value.Scalar();
        return true;
    }

    bool file(const YAML::Node &value, const std::string &key, std::string *out) {
        if (!text(value, key, out))
            return false;
        // Looking at the first character needs the non-empty string that text() ensures. With the
        // configuration in /etc/runner/web.yml, "tls/cert.pem" becomes "/etc/runner/tls/cert.pem".
        if (out->front() != '/')
            out->insert(0, folder);
        // Finds a missing file while the line that names it is still known; later steps could only
        // name the file.
        struct stat st {};
        if (stat(out->c_str(), &st) != 0)
            return fail(value, key + " " + *out + ": " + std::strerror(errno));
        return true;
    }

    bool tls(const YAML::Node &node, TlsServerSettings *t) {
        std::vector<std::pair<std::string, YAML::Node>> entries;
        if (!keys(node,
                  {"cert_file", "key_file", "client_ca_file", "client_auth_type", "min_version"},
                  &entries))
            return false;
        std::string authName;
        // Points into entries, which must not grow after the loop has begun. It stays null without
        // a client_auth_type, so the default in TlsServerSettings must not be a type that
        // verifies, as the check below dereferences it.
        const YAML::Node *authAt = nullptr;
        for (auto &[key, value] : entries) {
            if (key == "cert_file" && !file(value, key, &t->certFile))
                return false;
            if (key == "key_file" && !file(value, key, &t->keyFile))
                return false;
            if (key == "client_ca_file" && !file(value, key, &t->clientCaFile))
                return false;
            if (key == "client_auth_type") {
                static constexpr std::pair<std::string_view, ClientAuth> kNames[] = {
                    {"NoClientCert", ClientAuth::NoClientCert},
                    {"RequestClientCert", ClientAuth::RequestClientCert},
                    {"RequireAnyClientCert", ClientAuth::RequireAnyClientCert},
                    {"VerifyClientCertIfGiven", ClientAuth::VerifyClientCertIfGiven},
                    {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerifyClientCert}};
                if (!text(value, key, &authName))
                    return false;
                // Names must match exactly, including their case.
                const auto *found =
                    std::find_if(std::begin(kNames), std::end(kNames),
                                 [&](const auto &n) { return n.first == authName; });
                if (found == std::end(kNames))
                    return fail(value, "client_auth_type " + authName +
                                           " is none of NoClientCert, RequestClientCert, "
                                           "RequireAnyClientCert, VerifyClientCertIfGiven, "
                                           "RequireAndVerifyClientCert");
                t->clientAuth = found->second;
                authAt = &value;
            }
            if (key == "min_version") {
                std::string v;
                if (!text(value, key, &v))
                    return false;
                if (v != "TLS12" && v != "TLS13")
                    return fail(value, "min_version " + v +
                                           " is neither TLS12 nor TLS13 (older "
                                           "versions are not offered)");
                t->tls13Only = v == "TLS13";
            }
        }
        // The keys may come in any order, so rules that involve two of them are checked only after
        // the loop.
        if (t->certFile.empty() || t->keyFile.empty())
            return fail(node, std::string("tls_server_config needs ") +
                                  (t->certFile.empty() ? "cert_file" : "key_file"));
        // Both verifying types need CAs to check against. The opposite check below refuses CAs
        // that would have no effect because no certificate is asked for; the two types that accept
        // any certificate may have a CA file or not.
        const bool verifies = t->clientAuth == ClientAuth::VerifyClientCertIfGiven ||
                              t->clientAuth == ClientAuth::RequireAndVerifyClientCert;
        if (verifies && t->clientCaFile.empty())
            return fail(*authAt, "client_auth_type " + authName + " needs client_ca_file");
        if (!t->clientCaFile.empty() && t->clientAuth == ClientAuth::NoClientCert)
            return fail(node, "client_ca_file is given without a client_auth_type that asks for "
                              "a client certificate");
        return true;
    }

    bool users(const YAML::Node &node, std::map<std::string, std::string> *out) {
        // basic_auth_users with nothing under it counts as an empty list of users, not as an
        // error.
        if (node.IsNull())
            return true;
        if (!node.IsMap())
            return fail(node, "basic_auth_users is a mapping of user names to bcrypt hashes");
        for (const auto &entry : node) {
            // Basic authentication sends "name:password" and splits it at the first colon, so a
            // name with a colon could never log in.
            if (!entry.first.IsScalar() || entry.first.Scalar().empty() ||
                entry.first.Scalar().find(':') != std::string::npos)
                return fail(entry.first, "a user name is a word without ':'");
            const std::string name = entry.first.Scalar();
            // The message names the user and leaves the rejected value out, which may be a
            // password typed in place of its hash.
            if (!entry.second.IsScalar() || !ValidBcryptHash(entry.second.Scalar()))
                return fail(entry.second,
                            "the password of " + name +
                                " is not a bcrypt hash ($2y$, $2b$ or $2a$, cost 4 to " +
                                std::to_string(kMaxBcryptCost) + ")");
            if (!out->emplace(name, entry.second.Scalar()).second)
                return fail(entry.first, "user " + name + " given twice");
        }
        return true;
    }
};

} // namespace

// Checks the form alone: "$2b$12$" takes 7 characters, followed by 22 of salt and 31 of hash, 60
// in all. The length is tested first because the fixed positions after it depend on it.
bool ValidBcryptHash(const std::string &hash) {
    static constexpr std::string_view kAlphabet =
        "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' ||
        (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$' || hash[6] != '$')
        return false;
    if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9')
        return false;
    // Two digits, so '1' and '2' give 12. Each step up doubles the work of checking a password,
    // hence the upper limit.
    const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > kMaxBcryptCost)
        return false;
    return hash.find_first_not_of(kAlphabet, 7) == std::string::npos;
}

bool LoadWebConfig(const std::string &path, WebConfig *config, std::string *error,
                   std::vector<std::string> *warnings) {
    std::string contents;
    files::ReadFailure failure;
    if (!files::ReadRegularFile(path, kMaxWebConfigBytes, &contents, &failure)) {
        *error = path + ": " + failure.reason;
        return false;
    }
    // The folder keeps its slash: "conf/web.yml" gives "conf/". A bare "web.yml" gives an empty
    // folder, and relative paths then start at the working directory.
    const size_t slash = path.rfind('/');
    Reader r{path, slash == std::string::npos ? std::string() : path.substr(0, slash + 1), error};
    YAML::Node root;
    // yaml-cpp reports problems by throwing, both while parsing and while nodes are read, so both
    // stages have a handler that turns the exception into an error text.
    try {
        root = YAML::Load(contents);
    } catch (const YAML::Exception &e) {
        *error = path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg;
        return false;
    }
    // Filled on the side and moved to config only at the end, so a failed load leaves the caller's
    // configuration as it was.
    WebConfig c;
    // An empty file is valid and gives a configuration without TLS and without users.
    if (!root.IsNull()) {
        std::vector<std::pair<std::string, YAML::Node>> entries;
        try {
            if (!r.keys(root, {"tls_server_config", "basic_auth_users"}, &entries))
                return false;
            for (auto &[key, value] : entries) {
                if (key == "tls_server_config" && !r.tls(value, &c.tls.emplace()))
                    return false;
                if (key == "basic_auth_users" && !r.users(value, &c.users))
                    return false;
            }
        } catch (const YAML::Exception &e) {
            *error = path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg;
            return false;
        }
    }
    struct stat st {};
    // Only a warning, unlike the private key's check, and only if there are hashes to protect.
    // Group access counts here too; if lstat fails, the warning is skipped.
    if (!c.users.empty() && lstat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)))
        warnings->push_back(path + ": holds password hashes and others may read it (chmod go-r " +
                            path + ")");
    if (!c.users.empty() && !c.tls)
        warnings->push_back(path + ": basic_auth_users without tls_server_config: the passwords "
                                   "cross the network in the clear");
    *config = std::move(c);
    return true;
}

} // namespace runner
