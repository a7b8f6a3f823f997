// HTTP basic authentication against bcrypt hashes (a web configuration's basic_auth_users),
// checked with the system's crypt_r. Nothing secret is kept past a check: the decoded password
// and crypt_r's work area are wiped after each one.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

struct crypt_data;

namespace runner {

// The header of a 401: the same for a missing header, an unknown user and a wrong password.
inline constexpr std::string_view kBasicChallenge =
    "WWW-Authenticate: Basic realm=\"quilmark\"\r\n";

// A user name and password longer than this in all are refused without being hashed.
inline constexpr size_t kMaxCredentials = 1024;

class BasicAuth {
  public:
    explicit BasicAuth(std::map<std::string, std::string> users = {});
    ~BasicAuth();
    BasicAuth(BasicAuth &&) noexcept;
    BasicAuth &operator=(BasicAuth &&) noexcept;

    // No users: every request is let in.
    bool empty() const { return users_.empty(); }
    // True when value, an Authorization header's value ("Basic " and base64 of USER:PASSWORD),
    // names a user whose hash the password matches. An unknown user costs the same hash.
    bool check(std::string_view value);

  private:
    std::map<std::string, std::string> users_;
    struct Wipe {
        void operator()(crypt_data *data) const;
    };
    std::unique_ptr<crypt_data, Wipe> scratch_;
};

// Strict base64 (RFC 4648, with padding) into out, at most maxBytes; false for anything else.
bool DecodeBase64(std::string_view text, size_t maxBytes, std::string *out);

} // namespace runner
