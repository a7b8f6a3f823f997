// --web-config: the HTTP listener's TLS and basic authentication, from a file in the format the
// exporters' --web.config.file takes (YAML), so a lab gives the runner the file it already has:
//
//   tls_server_config:
//     cert_file: server.crt           # relative paths are from the file's folder
//     key_file: server.key
//     client_ca_file: ca.crt          # with client_auth_type
//     client_auth_type: RequireAndVerifyClientCert
//     min_version: TLS12              # or TLS13
//   basic_auth_users:
//     prometheus: $2y$10$...          # bcrypt
//
// Unknown keys are refused with their line. Pure: nothing is printed here, warnings are handed
// back.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace runner {

// The exporter toolkit's names, in the order of how much they ask of a client.
enum class ClientAuth {
    NoClientCert,
    RequestClientCert,
    RequireAnyClientCert,
    VerifyClientCertIfGiven,
    RequireAndVerifyClientCert,
};

struct TlsServerSettings {
    std::string certFile, keyFile, clientCaFile; // absolute, or relative to the current folder
    ClientAuth clientAuth = ClientAuth::NoClientCert;
    bool tls13Only = false; // min_version: TLS13 (TLS12 otherwise)
};

struct WebConfig {
    std::optional<TlsServerSettings> tls;
    std::map<std::string, std::string> users; // basic_auth_users: name to bcrypt hash
};

// The file is read as a regular file of at most this many bytes.
inline constexpr size_t kMaxWebConfigBytes = 64 * 1024;

// Reads the file at path. False with "PATH: reason" or "PATH:LINE: reason" in error. A warning
// for each thing that works but should not be so (hashes in a file others may read) is added to
// warnings.
bool LoadWebConfig(const std::string &path, WebConfig *config, std::string *error,
                   std::vector<std::string> *warnings);

// A bcrypt hash as crypt(3) takes it: $2a$, $2b$ or $2y$, a cost from 4 to kMaxBcryptCost, 53
// characters of its base64.
bool ValidBcryptHash(const std::string &hash);
// Above it every scrape would spend more than a second on the hash.
inline constexpr int kMaxBcryptCost = 14;

} // namespace runner
