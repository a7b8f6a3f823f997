// --web-config: the exporters' web configuration read with its faults named by line, basic
// authentication that answers a wrong user as a wrong password, and TLS in the server's own loop
// with certificates made here by openssl (a CA, a server certificate for 127.0.0.1 and localhost,
// a client certificate): cpp-httplib's OpenSSL client gets through, a plaintext client is
// dropped at once, a client without a certificate is refused where one is required.
#include "runner/metrics/server.h"
#include "runner/metrics/web_config.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <crypt.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A folder with a CA, a server certificate for 127.0.0.1 and localhost, and a client
// certificate, made once for every test here.
class Certificates : public ::testing::Environment {
  public:
    // Empty until SetUp fills it, so paths under it are built inside test bodies and helpers,
    // never in static initialisers.
    static std::string dir;

    void SetUp() override {
        // A client writing to a connection the server has dropped gets EPIPE, not a SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        // A writable array, because mkdtemp replaces the XXXXXX in place with the name it created.
        char folder[] = "/tmp/qm-web-config-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir = folder;
        // -nodes leaves the private keys unencrypted, so server and client can load them with no
        // passphrase prompt.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
        const std::string sign = " -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
                                 "-copy_extensions copyall ";
        // The steps are joined with &&, so the first failure gives the non-zero status checked
        // below. The CA comes first because both signings read ca.crt and ca.key. umask 077 keeps
        // the keys from other users, which matters because secure() refuses a key that every user
        // may read.
        const std::string script =
            "cd " + dir + " && exec 2>openssl.log && umask 077 && " + "openssl req -x509" + ec +
            "-keyout ca.key -out ca.crt -subj /CN=quilmark-test-ca " + "-days 2 && openssl req" +
            ec + "-keyout server.key -out server.csr -subj " +
            "/CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost && " +
            "openssl x509 -req -in server.csr" + sign + "-out server.crt && " + "openssl req" + ec +
            "-keyout client.key -out client.csr -subj /CN=scraper && " +
            "openssl x509 -req -in client.csr" + sign + "-out client.crt";
        ASSERT_EQ(std::system(script.c_str()), 0) << "openssl failed, see " << dir;
    }
    // The error_code overload reports a failed removal without throwing, so cleanup cannot turn a
    // finished run into a crash.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};
std::string Certificates::dir;
// The variable exists only to make the call during static initialisation, before the tests run.
// GoogleTest takes ownership of the object and deletes it, so nothing here may.
const auto *const kCertificates = ::testing::AddGlobalTestEnvironment(new Certificates);

// The temporary stream is destroyed at the end of its statement, so the text is flushed and closed
// before the chmod. The explicit chmod gives the exact mode whatever the umask, and also when the
// file already exists, since truncating keeps the old mode.
std::string Write(const std::string &name, const std::string &text, mode_t mode = 0600) {
    const std::string path = Certificates::dir + "/" + name;
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
    return path;
}

// A bcrypt hash of password at the lowest cost, as htpasswd -B would write it.
std::string Bcrypt(const char *password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // With a null source of random bytes the library draws its own, so two calls for the same
    // password give different hashes. A test that compares hashes must keep the one it wrote.
    EXPECT_NE(crypt_gensalt_rn("$2y$", 4, nullptr, 0, salt, sizeof salt), nullptr);
    crypt_data data{};
    // crypt_r returns a pointer into data; the conversion to std::string copies the hash before
    // data goes out of scope.
    return crypt_r(password, salt, &data);
}

TEST(WebConfig, EachFaultIsRefusedWithItsLine) {
    const std::string tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
    const struct {
        std::string text;
        std::string error; // after the file's name
    } cases[] = {
        {tls + "  cipher_list: x\n", ":4: unknown key cipher_list"},
        {"basic_auth_users: {}\nweb_root: /\n", ":2: unknown key web_root"},
        {tls + "  client_auth_type: Maybe\n", ":4: client_auth_type Maybe is none of"},
        {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
         ":4: client_auth_type RequireAndVerifyClientCert needs client_ca_file"},
        {"tls_server_config:\n  cert_file: missing.crt\n  key_file: server.key\n",
         ":2: cert_file " + Certificates::dir + "/missing.crt: No such file or directory"},
        {"tls_server_config:\n  cert_file: server.crt\n", ":2: tls_server_config needs key_file"},
        {tls + "  min_version: TLS11\n", ":4: min_version TLS11 is neither TLS12 nor TLS13"},
        {"basic_auth_users:\n  alice: secret\n", ":2: the password of alice is not a bcrypt hash"},
        {"basic_auth_users:\n  alice: $2y$15$" + std::string(53, 'a') + "\n",
         ":2: the password of alice is not a bcrypt hash"},
        {tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
         ":4: cipher_suites is not supported by this program"},
        {"basic_auth_users:\n  alice: [\n", ":3: "},
        {"- a\n- b\n", ":1: a mapping of keys to values is expected here"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = Write("bad.yml", c.text);
        runner::WebConfig config;
        std::string error;
        std::vector<std::string> warnings;
        EXPECT_FALSE(runner::LoadWebConfig(path, &config, &error, &warnings));
        // Only the start is compared, since some expected texts stop early: ":3: " leaves the
        // wording of the syntax error open. An error shorter than expected still fails, because
        // substr then returns all of it.
        EXPECT_EQ(error.substr(0, path.size() + c.error.size()), path + c.error) << error;
    }
}

TEST(WebConfig, PathsAreFromItsFolderAndHashesOthersMayReadAreWarnedAbout) {
    const std::string hash = Bcrypt("right");
    const std::string text = "tls_server_config:\n  cert_file: server.crt\n  key_file: "
                             "server.key\n  client_ca_file: ca.crt\n  client_auth_type: "
                             "VerifyClientCertIfGiven\n  min_version: TLS13\nbasic_auth_users:\n"
                             "  alice: " +
                             hash + "\n";
    // 0600 is readable by the owner alone and gives no warning; 0640 adds the group and 0604
    // everyone else, and each gives exactly one. The file has TLS settings, so the warning about
    // passwords in the clear does not add to the count.
    for (const mode_t mode : {0600, 0640, 0604}) {
        runner::WebConfig config;
        std::string error;
        std::vector<std::string> warnings;
        const std::string path = Write("web.yml", text, mode);
        ASSERT_TRUE(runner::LoadWebConfig(path, &config, &error, &warnings)) << error;
        ASSERT_TRUE(config.tls);
        EXPECT_EQ(config.tls->certFile, Certificates::dir + "/server.crt");
        EXPECT_EQ(config.tls->clientAuth, runner::ClientAuth::VerifyClientCertIfGiven);
        EXPECT_TRUE(config.tls->tls13Only);
        EXPECT_EQ(config.users.at("alice"), hash);
        EXPECT_EQ(warnings.size(), mode == 0600 ? 0u : 1u) << std::oct << mode;
    }
    runner::WebConfig config;
    std::string error;
    std::vector<std::string> warnings;
    // Back to the default mode 0600 and without a TLS section, so the single warning can only be
    // the one about passwords sent unencrypted.
    const std::string path = Write("web.yml", "basic_auth_users:\n  alice: " + hash + "\n");
    ASSERT_TRUE(runner::LoadWebConfig(path, &config, &error, &warnings)) << error;
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("in the clear"), std::string::npos) << warnings[0];
}

// The reply to a raw request, until the server closes, within 5 s.
std::string Ask(int port, const std::string &request) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        // Waiting in slices of 100 ms lets the loop look at the deadline even when the server
        // stays silent.
        pollfd p{fd, POLLIN, 0};
        char buffer[4096];
        ssize_t n = 0;
        // recv runs only when poll reports something, so after a quiet slice n is still 0 and the
        // append below adds nothing. A result of 0 (closed by the server) or below (an error such
        // as a reset) ends the loop with what has arrived so far.
        if (poll(&p, 1, 100) > 0 && (n = recv(fd, buffer, sizeof buffer, 0)) <= 0)
            break;
        out.append(buffer, size_t(std::max<ssize_t>(n, 0)));
    }
    close(fd);
    return out;
}

// Each three bytes become 24 bits and then four digits, with = for each byte missing from the last
// group. "alice" splits into "ali", giving YWxp, and "ce", giving Y2U=.
std::string Base64(const std::string &bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast matters for bytes above 0x7F: where char is signed they would be sign-extended
        // and spoil the higher bits.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 2]);
        // v has at most 24 bits, so this shift leaves 0 to 63 and needs no mask, unlike the digits
        // after it.
        out += kDigits[v >> 18];
        out += kDigits[v >> 12 & 63];
        out += i + 1 < bytes.size() ? kDigits[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
    }
    return out;
}

// Returns a complete header line with its CRLF, so calls can be concatenated to send the header
// twice; the blank line that ends the head is left to the caller.
std::string Basic(const std::string &credentials) {
    return "Authorization: Basic " + Base64(credentials) + "\r\n";
}

TEST(WebConfig, BasicAuthLetsInTheRightPasswordAloneAndAnswersEveryOtherAlike) {
    runner::MetricsServer server([] { return std::string("m 1\n"); });
    std::string error;
    ASSERT_TRUE(
        server.secure({{}, {{"alice", Bcrypt("right")}, {"bob", Bcrypt("other")}}}, &error));
    // secure() comes before start(), so the first connection already meets the password check.
    // Port 0 lets the system choose a free port, which port() then reports.
    ASSERT_TRUE(server.start({"127.0.0.1", 0}, &error)) << error;
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
    const std::string unauthorized = "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n"
                                     "Content-Length: 0\r\nWWW-Authenticate: Basic "
                                     "realm=\"quilmark\"\r\n\r\n";
    // The accepted variants differ in the case of header name and scheme and in spacing. Among the
    // refusals, a 2000-character value is still answered as a wrong password, while 9000
    // characters exceed the head's limit and give 431. A repeated header is a 400 even when both
    // copies are right.
    const struct {
        std::string headers;
        std::string reply; // its first line, or the whole of a 401
    } cases[] = {
        {Basic("alice:right"), "HTTP/1.1 200 OK"},
        {"authorization:   basic " + Base64("alice:right") + " \r\n", "HTTP/1.1 200 OK"},
        {Basic("alice:wrong"), unauthorized},
        {Basic("alice:other"), unauthorized}, // bob's password
        {Basic("carol:right"), unauthorized},
        {Basic("alice:right\n"), unauthorized},
        {Basic("alice"), unauthorized},
        {"", unauthorized},
        {"Authorization: Bearer abc\r\n", unauthorized},
        {"Authorization: Basic YWxpY2U6cmlnaHQ\r\n", unauthorized}, // unpadded
        {"Authorization: Basic " + std::string(2000, 'A') + "\r\n", unauthorized},
        {Basic("alice:right") + Basic("alice:right"), "HTTP/1.1 400 Bad Request"},
        {"Authorization: Basic " + std::string(9000, 'A') + "\r\n", "HTTP/1.1 431 "},
    };
    for (const auto &c : cases) {
        // Cut to 80 characters, as the longest header here has over 9000.
        SCOPED_TRACE(c.headers.substr(0, 80));
        const std::string reply = Ask(server.port(), get + c.headers + "\r\n");
        EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply);
        // A 401 is compared whole, so no extra byte can tell a caller whether the user exists.
        if (c.reply == unauthorized) {
            EXPECT_EQ(reply, unauthorized);
        }
    }
    httplib::Client client("127.0.0.1", server.port());
    client.set_basic_auth("bob", "other");
    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(metrics->body, "m 1\n");
}

// Settings for the TLS tests: the certificate files made in SetUp plus one user, alice, so a
// request needs her password as well as a working handshake.
runner::WebConfig Tls(runner::ClientAuth auth) {
    runner::TlsServerSettings tls;
    tls.certFile = Certificates::dir + "/server.crt";
    tls.keyFile = Certificates::dir + "/server.key";
    // The CA is named only when client certificates are asked for; RequireAndVerifyClientCert is
    // refused without one when read from a file.
    if (auth != runner::ClientAuth::NoClientCert)
        tls.clientCaFile = Certificates::dir + "/ca.crt";
    tls.clientAuth = auth;
    return {tls, {{"alice", Bcrypt("right")}}};
}

TEST(WebConfig, TlsServesTheTrustingClientAndDropsAPlaintextOneAtOnce) {
    runner::MetricsServer server([] { return std::string("m 1\n"); });
    std::string error;
    ASSERT_TRUE(server.secure(Tls(runner::ClientAuth::NoClientCert), &error)) << error;
    ASSERT_TRUE(server.start({"127.0.0.1", 0}, &error)) << error;
    httplib::SSLClient client("127.0.0.1", server.port());
    // The server certificate is signed by the test's own CA, which no system store knows, so
    // verification succeeds only with this file.
    client.set_ca_cert_path((Certificates::dir + "/ca.crt").c_str());
    client.enable_server_certificate_verification(true);
    client.set_basic_auth("alice", "right");
    auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics) << httplib::to_string(metrics.error());
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(metrics->body, "m 1\n");
    // A head larger than one read: the rest TLS took off the socket is read without waiting
    // for the socket (which has nothing more to say).
    const auto start = Clock::now();
    // The padding has to stay below the size at which the server answers 431, as it does for the
    // 9000-character header in the basic authentication test.
    metrics = client.Get("/metrics", {{"X-Pad", std::string(7000, 'p')}});
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    client.set_basic_auth("alice", "wrong");
    metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 401);
    // Plain HTTP on the TLS port: no reply, and the connection closed long before the
    // request's deadline (3 s).
    const auto plainStart = Clock::now();
    // Ask may return bytes of a TLS alert, so the check is for the absence of an HTTP reply and
    // not for an empty string.
    EXPECT_EQ(Ask(server.port(), "GET /metrics HTTP/1.1\r\n\r\n").find("HTTP/1.1"),
              std::string::npos);
    // Had the server held the connection until the request's deadline, Ask would have taken about
    // 3 s.
    EXPECT_LT(Clock::now() - plainStart, std::chrono::seconds(1));
    // A client that does not trust the server's CA gets nothing either.
    httplib::SSLClient stranger("127.0.0.1", server.port());
    stranger.enable_server_certificate_verification(true);
    // An empty CA file, so this client trusts no issuer and its handshake must fail.
    stranger.set_ca_cert_path("/dev/null");
    EXPECT_FALSE(stranger.Get("/metrics"));
}

TEST(WebConfig, ARequiredClientCertificateIsChecked) {
    runner::MetricsServer server([] { return std::string("m 1\n"); });
    std::string error;
    ASSERT_TRUE(server.secure(Tls(runner::ClientAuth::RequireAndVerifyClientCert), &error))
        << error;
    ASSERT_TRUE(server.start({"127.0.0.1", 0}, &error)) << error;
    const std::string dir = Certificates::dir;
    httplib::SSLClient without("127.0.0.1", server.port());
    without.set_ca_cert_path((dir + "/ca.crt").c_str());
    without.enable_server_certificate_verification(true);
    // The right password is sent, so the missing certificate is the only reason left for a
    // refusal.
    without.set_basic_auth("alice", "right");
    const auto refused = without.Get("/metrics");
    // Both outcomes count as refused. In TLS 1.3 the client can finish its side of the handshake
    // before the server rejects the missing certificate, so where the failure shows up is not
    // fixed.
    EXPECT_TRUE(!refused || refused->status != 200);
    httplib::SSLClient with("127.0.0.1", server.port(), dir + "/client.crt", dir + "/client.key");
    with.set_ca_cert_path((dir + "/ca.crt").c_str());
    with.enable_server_certificate_verification(true);
    with.set_basic_auth("alice", "right");
    const auto metrics = with.Get("/metrics");
    ASSERT_TRUE(metrics) << httplib::to_string(metrics.error());
    EXPECT_EQ(metrics->status, 200);
}

TEST(WebConfig, AKeyEveryUserMayReadIsRefused) {
    const std::string key = Certificates::dir + "/server.key";
    // This key file is shared with the other TLS tests, so the test must end with a mode that
    // secure() accepts.
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    // Never started: the key's mode is checked in secure() itself, before any port is opened.
    runner::MetricsServer server([] { return std::string(); });
    std::string error;
    EXPECT_FALSE(server.secure(Tls(runner::ClientAuth::NoClientCert), &error));
    EXPECT_EQ(error,
              key + ": a private key every user may read is refused (chmod o-r " + key + ")");
    // Group read access is allowed; only the bit for other users counts. The same server object is
    // then secured successfully after its refused attempt.
    ASSERT_EQ(chmod(key.c_str(), 0640), 0);
    EXPECT_TRUE(server.secure(Tls(runner::ClientAuth::NoClientCert), &error)) << error;
}

} // namespace
