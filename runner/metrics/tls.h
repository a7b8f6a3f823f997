// The listener's TLS (OpenSSL): the context a web configuration's tls_server_config makes, and
// each connection's bytes, through TLS or straight to its non-blocking socket. The handshake is
// done by the first reads, so it runs in the server's poll loop under the request's deadline.
#pragma once

#include "runner/metrics/web_config.h"

#include <memory>
#include <string>

#include <sys/types.h>

struct ssl_st;
struct ssl_ctx_st;

namespace runner {

// Certificates and keys are read as regular files of at most this size.
inline constexpr size_t kMaxPemBytes = 1024 * 1024;

class TlsContext {
  public:
    // The certificate (with its chain), the key (refused when others may read it, or when it
    // does not belong to the certificate), the client CAs and the client_auth_type. nullptr with
    // "FILE: reason" in error.
    static std::unique_ptr<TlsContext> Make(const TlsServerSettings &settings, std::string *error);
    ~TlsContext();
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;

    ssl_ctx_st *context() const { return context_; }

  private:
    explicit TlsContext(ssl_ctx_st *context) : context_(context) {}
    ssl_ctx_st *context_;
};

// One connection's byte stream. read and write answer as recv and send do: bytes, 0 when the
// peer closed (read), or -1 with errno, EAGAIN when the stream waits for events(); a TLS failure
// (a client that speaks no TLS, a refused certificate) is -1 with EPROTO.
class Stream {
  public:
    // TLS over fd from now on. False when OpenSSL has no memory for it.
    bool secure(const TlsContext &tls, int fd);
    ssize_t read(int fd, char *buffer, size_t size);
    ssize_t write(int fd, const char *data, size_t size);
    // The poll events to wait for: wanted, unless TLS waits for the other direction.
    short events(short wanted) const { return wait_ ? wait_ : wanted; }
    // Bytes TLS has taken off the socket and not yet handed to read.
    bool pending() const;
    // Tells a TLS peer the reply is whole (close_notify), without waiting for its answer.
    void closeNotify();

  private:
    ssize_t failed(int result, bool writing);
    struct Free {
        void operator()(ssl_st *ssl) const;
    };
    std::unique_ptr<ssl_st, Free> ssl_;
    short wait_ = 0;
};

} // namespace runner
