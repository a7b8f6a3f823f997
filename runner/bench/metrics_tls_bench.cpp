// The time of one scrape of the runner's own server as Prometheus makes it (a new connection
// each, as the server closes after every reply), plain HTTP against TLS and TLS with basic
// authentication at bcrypt costs 4 and 10:
//
//   metrics_tls_bench [scrapes, default 200]
//
// Certificates are made with openssl in a temporary folder (a CA and a P-256 server certificate
// for 127.0.0.1). It prints the median, 95th percentile and mean of each, in milliseconds, for a
// 20 KB text (about 16 readers). Build in release for figures.
#include "runner/metrics/server.h"

#include <httplib.h>

#include <crypt.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string Bcrypt(const char *password, int cost) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_gensalt_rn("$2y$", cost, nullptr, 0, salt, sizeof salt);
    crypt_data data{};
    return crypt_r(password, salt, &data);
}

} // namespace

int main(int argc, char **argv) {
    const int scrapes = argc > 1 ? std::atoi(argv[1]) : 200;
    if (scrapes <= 0) {
        std::fprintf(stderr, "usage: metrics_tls_bench [scrapes]\n");
        return 2;
    }
    char folder[] = "/tmp/qm-tls-bench-XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    const std::string dir = folder;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    const std::string script =
        "cd " + dir + " && exec 2>/dev/null && umask 077 && openssl req -x509" + ec +
        "-keyout ca.key -out ca.crt -subj /CN=ca -days 2 && openssl req" + ec +
        "-keyout s.key -out s.csr -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 && "
        "openssl x509 -req -in s.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
        "-copy_extensions copyall -out s.crt";
    if (std::system(script.c_str()) != 0) {
        std::fprintf(stderr, "openssl failed\n");
        return 1;
    }
    runner::TlsServerSettings tls;
    tls.certFile = dir + "/s.crt";
    tls.keyFile = dir + "/s.key";
    const std::string text(20000, 'm');
    const struct {
        const char *name;
        bool tls;
        int cost; // 0: no basic authentication
    } cases[] = {{"plain HTTP", false, 0},
                 {"HTTP, basic auth cost 10", false, 10},
                 {"TLS", true, 0},
                 {"TLS, basic auth cost 4", true, 4},
                 {"TLS, basic auth cost 10", true, 10}};
    std::printf("%-26s %12s %12s %12s   (%d scrapes each)\n", "scrape", "median (ms)", "p95 (ms)",
                "mean (ms)", scrapes);
    for (const auto &c : cases) {
        runner::MetricsServer server([&] { return text; });
        runner::WebConfig config;
        if (c.tls)
            config.tls = tls;
        if (c.cost)
            config.users["prometheus"] = Bcrypt("secret", c.cost);
        std::string error;
        if (!server.secure(config, &error) || !server.start({"127.0.0.1", 0}, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        std::vector<double> ms;
        for (int i = 0; i < scrapes; ++i) {
            std::unique_ptr<httplib::ClientImpl> client;
            if (c.tls) {
                auto ssl = std::make_unique<httplib::SSLClient>("127.0.0.1", server.port());
                ssl->set_ca_cert_path((dir + "/ca.crt").c_str());
                ssl->enable_server_certificate_verification(true);
                client = std::move(ssl);
            } else {
                client = std::make_unique<httplib::ClientImpl>("127.0.0.1", server.port());
            }
            if (c.cost)
                client->set_basic_auth("prometheus", "secret");
            const auto start = std::chrono::steady_clock::now();
            const auto reply = client->Get("/metrics");
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
            if (!reply || reply->status != 200 || reply->body.size() != text.size()) {
                std::fprintf(stderr, "%s: scrape %d failed\n", c.name, i);
                return 1;
            }
        }
        std::sort(ms.begin(), ms.end());
        double sum = 0;
        for (const double m : ms)
            sum += m;
        std::printf("%-26s %12.3f %12.3f %12.3f\n", c.name, ms[ms.size() / 2],
                    ms[ms.size() * 95 / 100], sum / double(ms.size()));
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
