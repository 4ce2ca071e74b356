// TLS 1.2 for the test game client (and for fake servers written in tests):
// a self-signed certificate made with the openssl command, and one wolfSSL
// session on a socket that stays open after the session ends, so that a
// connection can go on in plain TCP after a completed TLS close.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

struct WOLFSSL;
struct WOLFSSL_CTX;

// PEM files of a fresh self-signed certificate and its private key.
struct TestCertificate {
    std::string cert;
    std::string key;
};
// Writes cert.pem and key.pem into folder with `openssl req -x509`; none when
// the command fails. Keys are made at test time and never committed.
std::optional<TestCertificate> make_test_certificate(const std::string& folder);
// The same with an RSA key of the given size (rsa_cert.pem, rsa_key.pem): a
// large one takes seconds to make, and its handshakes are the costly kind.
std::optional<TestCertificate> make_test_rsa_certificate(const std::string& folder, int bits);

// wolfSSL keeps a per-thread cache of ECC points; a thread other than the
// main one that used TLS calls this before it ends, or the cache leaks.
void tls_release_thread_cache();

// What one step of a session did.
enum class TlsStatus {
    Done,       // the step completed (bytes moved, handshake or close finished)
    WantRead,   // call again once the socket is readable
    WantWrite,  // call again once the socket is writable
    Closed,     // the peer's close_notify arrived
    Gone,       // the connection ended without a TLS close
    Failed,
};

struct TlsResult {
    TlsStatus status;
    size_t bytes = 0;  // bytes read or written when Done
};

class TlsSession {
public:
    // A client session; the peer's certificate is checked against ca_file,
    // or not at all when it is empty. None when wolfSSL refuses the setup.
    static std::unique_ptr<TlsSession> client(int fd, const std::string& ca_file = "");
    // A server session with the given PEM certificate and key.
    static std::unique_ptr<TlsSession> server(int fd, const std::string& cert, const std::string& key);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // One step of the handshake (connect or accept).
    TlsStatus handshake();
    TlsResult read(char* buffer, size_t capacity);
    TlsResult write(const char* bytes, size_t count);
    // One step of the two-sided close: Done once both close_notify alerts
    // were exchanged; WantRead while the peer's is still missing. The socket
    // is left open: what follows on it is plain TCP.
    TlsStatus shutdown();
    // wolfSSL's text of the last error, for test messages.
    std::string error_text() const;

private:
    TlsSession() = default;
    static std::unique_ptr<TlsSession> make(int fd, bool is_server);
    // Creates the connection object once the context is set up; false when
    // that fails.
    bool start_ssl();
    TlsStatus status_of(int result);

    struct CtxFree { void operator()(WOLFSSL_CTX* ctx) const; };
    struct SslFree { void operator()(WOLFSSL* ssl) const; };

    int fd_ = -1;
    bool is_server_ = false;
    int last_error_ = 0;
    std::unique_ptr<WOLFSSL_CTX, CtxFree> ctx_;
    std::unique_ptr<WOLFSSL, SslFree> ssl_;
    bool library_ready_ = false;
};

// The first flight of a TLS 1.2 client (its ClientHello), recorded once: a
// peer that sends these bytes makes the server take its costly first
// handshake step without doing any cryptography itself. Empty when wolfSSL
// refuses.
std::string canned_client_hello();

// One guest arriving at the game server over TLS: the Greeting in plain, then
// the client side of the handshake a step at a time. The socket does not
// block, so that many arrivals can be driven from one thread while the server
// takes its time.
struct TlsArrival {
    int fd = -1;
    std::string greeting;
    std::unique_ptr<TlsSession> tls;
    bool finished = false;  // handshake done, or the connection ended
    bool completed = false;

    explicit TlsArrival(int port);
    ~TlsArrival();
    TlsArrival(const TlsArrival&) = delete;
    TlsArrival& operator=(const TlsArrival&) = delete;
    void step();
};
