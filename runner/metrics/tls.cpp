/*
 * Sets up OpenSSL for the metrics listener and carries each connection's bytes. TlsContext::Make
 * loads the certificate, then the key, then the client CAs into one SSL_CTX, and a failure in any
 * of them gives nullptr with the reason. A Stream is plain until secure() puts TLS over its
 * descriptor; after that, read and write translate OpenSSL's results into the return values and
 * errno of a non-blocking socket. What TLS waits for is kept in wait_, which events() hands to the
 * poll loop. OpenSSL's error queue is shared by all calls on a thread, so the code empties it
 * around its calls.
 */
#include "runner/metrics/tls.h"

#include "files/read.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace runner {

namespace {

// OpenSSL's reason for the last failure, and its queue emptied.
std::string OpenSslReason() {
    // An empty queue means OpenSSL named no cause, so a general reason is given instead.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        return "not in PEM form";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};

// The file's PEM text in a memory BIO; the text itself is wiped when it holds a key.
std::unique_ptr<BIO, BioFree> ReadPem(const std::string &path, bool secret, std::string *error) {
    std::string contents;
    files::ReadFailure failure;
    if (!files::ReadRegularFile(path, kMaxPemBytes, &contents, &failure)) {
        *error = path + ": " + failure.reason;
        return nullptr;
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // The BIO gets its own copy of the bytes, which is why contents can be wiped below while the
    // BIO is still to be read. The size fits an int because the file is capped at kMaxPemBytes.
    if (!bio || BIO_write(bio.get(), contents.data(), int(contents.size())) != int(contents.size()))
        bio.reset();
    if (secret)
        OPENSSL_cleanse(contents.data(), contents.size());
    if (!bio)
        *error = path + ": out of memory";
    return bio;
}

// No passphrase is asked for: a key under one is refused instead of prompting on the terminal.
int NoPassphrase(char *, int, int, void *) {
    // OpenSSL takes a negative length as a failed callback, so reading an encrypted key ends in an
    // error.
    return -1;
}

// RequestClientCert and RequireAnyClientCert take whatever certificate comes.
int AcceptAny(int, X509_STORE_CTX *) {
    return 1;
}

// The order in the file matters: the first certificate is taken as the server's own, and those
// after it are sent along as its chain.
bool UseCertificate(SSL_CTX *ctx, const std::string &path, std::string *error) {
    const auto bio = ReadPem(path, false, error);
    if (!bio)
        return false;
    X509 *leaf = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
    if (!leaf || SSL_CTX_use_certificate(ctx, leaf) != 1) {
        X509_free(leaf);
        *error = path + ": no certificate (" + OpenSslReason() + ")";
        return false;
    }
    // Ownership differs between the two calls: SSL_CTX_use_certificate takes its own reference, so
    // the leaf is freed here, while SSL_CTX_add0_chain_cert takes over the certificate, which is
    // freed only when the call fails.
    X509_free(leaf);
    // The rest of the file is the chain up to the CA.
    while (X509 *next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
            X509_free(next);
            *error = path + ": " + OpenSslReason();
            return false;
        }
    ERR_clear_error(); // the end of the file
    return true;
}

bool UseKey(SSL_CTX *ctx, const std::string &path, std::string *error) {
    struct stat st {};
    // Looks only at the read bit for others; a key readable by its group is accepted. If lstat
    // fails, ReadPem below runs into the problem and reports it.
    if (lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH)) {
        *error = path + ": a private key every user may read is refused (chmod o-r " + path + ")";
        return false;
    }
    const auto bio = ReadPem(path, true, error);
    if (!bio)
        return false;
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr);
    const bool used = key && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    if (!used) {
        *error = path + ": no private key without a passphrase (" + OpenSslReason() + ")";
        return false;
    }
    // Compares with the certificate already in ctx, so UseCertificate has to run before this
    // function.
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        *error = path + ": the key does not belong to the certificate";
        return false;
    }
    return true;
}

bool UseClientCas(SSL_CTX *ctx, const std::string &path, std::string *error) {
    const auto bio = ReadPem(path, false, error);
    if (!bio)
        return false;
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    int count = 0;
    while (X509 *ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        // Each CA goes to two places: the store that client certificates are verified against, and
        // the list of CA names sent to the client so that it can pick a matching certificate.
        // Neither call takes over our reference, so it is freed either way.
        const bool added = X509_STORE_add_cert(store, ca) == 1 && SSL_CTX_add_client_CA(ctx, ca);
        X509_free(ca);
        if (!added) {
            *error = path + ": " + OpenSslReason();
            return false;
        }
        ++count;
    }
    ERR_clear_error();
    // A file without certificates is refused at startup; with it, no client certificate could be
    // verified later.
    if (count == 0) {
        *error = path + ": holds no certificate";
        return false;
    }
    return true;
}

} // namespace

std::unique_ptr<TlsContext> TlsContext::Make(const TlsServerSettings &settings,
                                             std::string *error) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        *error = "TLS: " + OpenSslReason();
        return nullptr;
    }
    // From here tls owns ctx, so each early return below frees it.
    std::unique_ptr<TlsContext> tls(new TlsContext(ctx));
    SSL_CTX_set_min_proto_version(ctx, settings.tls13Only ? TLS1_3_VERSION : TLS1_2_VERSION);
    // The reply is written from where the last write stopped, as the plain socket's is.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // With SSL_OP_IGNORE_UNEXPECTED_EOF, a client that closes its socket without close_notify
    // reads as an ordinary end (0) and not as a protocol error.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    static constexpr unsigned char kSessionContext[] = "quilmark-metrics";
    // OpenSSL needs this context to resume sessions when client certificates are asked for;
    // without it such resumptions fail. The -1 leaves out the string's terminating zero.
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    if (!UseCertificate(ctx, settings.certFile, error) || !UseKey(ctx, settings.keyFile, error))
        return nullptr;
    if (!settings.clientCaFile.empty() && !UseClientCas(ctx, settings.clientCaFile, error))
        return nullptr;
    // SSL_VERIFY_PEER asks for a certificate, and SSL_VERIFY_FAIL_IF_NO_PEER_CERT refuses a client
    // that sends none. AcceptAny overrides the outcome of verification, while nullptr leaves
    // OpenSSL's own verdict in force.
    switch (settings.clientAuth) {
    case ClientAuth::NoClientCert:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        break;
    case ClientAuth::RequestClientCert:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAny);
        break;
    case ClientAuth::RequireAnyClientCert:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAny);
        break;
    case ClientAuth::VerifyClientCertIfGiven:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        break;
    case ClientAuth::RequireAndVerifyClientCert:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        break;
    }
    return tls;
}

TlsContext::~TlsContext() {
    // Drops only this object's reference: each SSL made from the context holds its own, so open
    // streams may outlive it.
    SSL_CTX_free(context_);
}

void Stream::Free::operator()(ssl_st *ssl) const {
    SSL_free(ssl);
}

// Only prepares the server side; no bytes move until the first read or write. The descriptor stays
// the caller's to close, as SSL_set_fd does not take it over.
bool Stream::secure(const TlsContext &tls, int fd) {
    ssl_.reset(SSL_new(tls.context()));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd) != 1) {
        ERR_clear_error();
        return false;
    }
    SSL_set_accept_state(ssl_.get());
    return true;
}

ssize_t Stream::read(int fd, char *buffer, size_t size) {
    if (!ssl_)
        return recv(fd, buffer, size, 0);
    wait_ = 0;
    // SSL_get_error also looks at the thread's error queue, so an error left by another connection
    // would make this one appear broken.
    ERR_clear_error();
    const int n = SSL_read(ssl_.get(), buffer, int(size));
    return n > 0 ? n : failed(n, false);
}

ssize_t Stream::write(int fd, const char *data, size_t size) {
    if (!ssl_)
        return ::send(fd, data, size, MSG_NOSIGNAL);
    wait_ = 0;
    ERR_clear_error();
    // The cap keeps the length within an int. A shorter write is fine, since the caller goes on
    // from the count returned.
    const int n = SSL_write(ssl_.get(), data, int(std::min<size_t>(size, 1 << 30)));
    return n > 0 ? n : failed(n, true);
}

ssize_t Stream::failed(int result, bool writing) {
    switch (SSL_get_error(ssl_.get(), result)) {
    // The direction may differ from the call's: a write can need incoming bytes first, for
    // instance during the handshake. events() then returns POLLIN even if the caller wanted
    // POLLOUT.
    case SSL_ERROR_WANT_READ:
        wait_ = POLLIN;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        wait_ = POLLOUT;
        errno = EAGAIN;
        return -1;
    // The peer's close_notify is a normal end for a reader, like recv's 0. For a writer it falls
    // through and becomes EPIPE.
    case SSL_ERROR_ZERO_RETURN:
        if (!writing)
            return 0;
        [[fallthrough]];
    default:
        ERR_clear_error();
        errno = writing ? EPIPE : EPROTO;
        return -1;
    }
}

// poll can't see these bytes, because they have already left the socket. A caller that polls while
// this is true could wait for input it already has.
bool Stream::pending() const {
    return ssl_ && SSL_pending(ssl_.get()) > 0;
}

void Stream::closeNotify() {
    if (ssl_) {
        // A single SSL_shutdown call sends our close_notify and does not wait for the peer's. Its
        // result doesn't matter, but errors it queues must not reach the next connection's calls.
        ERR_clear_error();
        (void)SSL_shutdown(ssl_.get());
        ERR_clear_error();
    }
}

} // namespace runner
