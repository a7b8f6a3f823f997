/*
 * Decides whether an Authorization header's value names a known user with the right password. The
 * check strips blanks around the value, requires the basic scheme, decodes the base64, splits the
 * result at the first colon and hashes the password with crypt_r for comparison. The work area for
 * crypt_r belongs to the object and is reused from call to call, so one object must not run two
 * checks at the same time.
 */
#include "runner/metrics/basic_auth.h"

#include "runner/metrics/http.h"

#include <openssl/crypto.h>

#include <crypt.h>

#include <cstring>

namespace runner {

namespace {

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

bool DecodeBase64(std::string_view text, size_t maxBytes, std::string *out) {
    out->clear();
    // Padding can take up to two bytes off the size, hence the slack of 2; the exact limit is
    // tested at the end. For 1024 bytes, 1368 characters (1026 before padding) may go on, 1372 may
    // not.
    if (text.size() % 4 != 0 || text.size() / 4 * 3 > maxBytes + 2)
        return false;
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + size_t(k)];
            // Padding counts only in the last group, as its fourth character or as its third when
            // the fourth is padding too. Elsewhere '=' has no value and fails the decoding.
            if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
                v[k] = 0;
                ++pad;
            } else if ((v[k] = Base64Value(c)) < 0) {
                return false;
            }
        }
        // Four 6-bit values make 24 bits, high byte first: "TWE=" gives 19, 22, 4 and 0, or
        // 0x4D6100, whose first two bytes are "Ma".
        const unsigned bits =
            unsigned(v[0]) << 18 | unsigned(v[1]) << 12 | unsigned(v[2]) << 6 | unsigned(v[3]);
        out->push_back(char(bits >> 16));
        if (pad < 2)
            out->push_back(char(bits >> 8 & 0xff));
        if (pad < 1)
            out->push_back(char(bits & 0xff));
    }
    return out->size() <= maxBytes;
}

void BasicAuth::Wipe::operator()(crypt_data *data) const {
    OPENSSL_cleanse(data, sizeof *data);
    delete data;
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {
    // Without users check returns before it needs the work area, so none is allocated. It starts
    // zeroed, as crypt_r requires before its first use.
    if (!users_.empty())
        scratch_.reset(new crypt_data{});
}

BasicAuth::~BasicAuth() = default;
BasicAuth::BasicAuth(BasicAuth &&) noexcept = default;
BasicAuth &BasicAuth::operator=(BasicAuth &&) noexcept = default;

bool BasicAuth::check(std::string_view value) {
    if (users_.empty())
        return true;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    const size_t space = value.find(' ');
    if (space == std::string_view::npos || !EqualsNoCase(value.substr(0, space), "basic"))
        return false;
    std::string credentials;
    if (!DecodeBase64(value.substr(space + 1), kMaxCredentials, &credentials))
        return false;
    const size_t colon = credentials.find(':');
    bool ok = false;
    // A NUL would end the password early for crypt_r, which reads a C string. Splitting at the
    // first colon lets a password contain colons.
    if (colon != std::string::npos && credentials.find('\0') == std::string::npos) {
        const auto user = users_.find(credentials.substr(0, colon));
        // An unknown user's password is hashed against a known user's hash all the same, so
        // that the time of the reply does not tell which names exist.
        const std::string &hash = user != users_.end() ? user->second : users_.begin()->second;
        credentials[colon] = '\0';
        const char *result = crypt_r(credentials.c_str() + colon + 1, hash.c_str(), scratch_.get());
        // The length is compared first so that CRYPTO_memcmp never reads past a shorter result,
        // such as crypt_r's failure string. The last test refuses an unknown name even when its
        // password fits the borrowed hash.
        ok = result && std::strlen(result) == hash.size() &&
             CRYPTO_memcmp(result, hash.data(), hash.size()) == 0 && user != users_.end();
        OPENSSL_cleanse(scratch_.get(), sizeof *scratch_);
    }
    OPENSSL_cleanse(credentials.data(), credentials.size());
    return ok;
}

} // namespace runner
